// ONVIF SOAP building and reading: camera replies as cameras write them (the
// fuzz corpus files, each read by every accessor), faults, signed requests,
// preset token positions, event messages, and the event state the guard reads
// from a run of messages.
#include "hostlib/camera/onvif_soap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "hostlib/camera/onvif_events.h"

using namespace onvif;

namespace {

const int64_t kT = 1714979289LL * 1000000;  // 2024-05-06T07:08:09Z

// A corpus file of tests/fuzz/corpus/<dir>, or `name` itself when no such file.
std::string Reply(const std::string& dir, const std::string& name) {
    std::ifstream in(std::string(getenv("PTZ_SOURCE_DIR")) + "/tests/fuzz/corpus/" + dir + "/" +
                     name);
    std::stringstream s;
    s << in.rdbuf();
    return in ? s.str() : name;
}

// A reply with the given body, its SOAP prefix "s", and namespace declarations.
std::string Wrap(const std::string& body, const std::string& decls = "") {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"" + decls + "><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

std::string Seconds(const std::optional<int64_t>& t) {  // within the minute
    char b[32] = "-";
    if (t) snprintf(b, sizeof b, "%g", static_cast<double>(*t % 60000000) / 1e6);
    return b;
}

// What every accessor reads from a reply, in short.
std::string Summary(const std::string& text) {
    onvif::Reply r;
    if (!r.Parse(text)) return "unparsed";
    std::string out;
    if (r.IsFault())
        out += "fault " + r.GetFault().code + "|" + r.GetFault().subcode + "|" +
               r.GetFault().reason + " ";
    if (auto t = r.SystemDateAndTimeUtc()) out += "utc=" + std::to_string(*t) + " ";
    for (const auto& [name, a] :
         {std::make_pair("services", r.Services()), std::make_pair("caps", r.Capabilities())})
        if (!(a.media + a.ptz + a.events).empty())
            out += std::string(name) + "=" + a.media + "," + a.ptz + "," + a.events + " ";
    for (const auto& p : r.Profiles())
        out += p.token + "/" + p.sourceToken + "/" + std::to_string(p.width) + "x" +
               std::to_string(p.height) + (p.ptz ? "/ptz " : " ");
    if (!r.SnapshotUri().empty()) out += "snapshot=" + r.SnapshotUri() + " ";
    const auto presets = r.Presets();
    for (const auto& [position, token] : MapPresets(presets)) {
        auto p = std::find_if(presets.begin(), presets.end(),
                              [&](const auto& p) { return p.token == token; });
        out += std::to_string(position) + "=" + token + ":" + p->name + " ";
    }
    const Reply::Subscription s = r.PullPointSubscription(), t = r.Termination();
    if (!s.address.empty()) out += "sub=" + s.address + " " + s.referenceParameters + " ";
    for (const auto* term : {&s, &t})
        if (term->termination && term->current)
            out += "term=" + Seconds(term->current) + "+" +
                   std::to_string((*term->termination - *term->current) / 1000000) + " ";
    size_t dropped = 0;
    for (const Notification& n : r.Notifications(&dropped)) {
        out += std::string(n.op == Notification::Op::kChanged       ? "\nC "
                           : n.op == Notification::Op::kInitialized ? "\nI "
                                                                    : "\nD ") +
               (n.topicNs == kNsTopics ? "tns1"
                : n.topicNs.empty()    ? "-"
                                       : n.topicNs) +
               "|" + n.topic;
        for (const auto* items : {&n.source, &n.data}) {
            out += items == &n.data ? " |" : "";
            for (const auto& i : *items) out += " " + i.first + "=" + i.second;
        }
        out += " @" + Seconds(n.utc);
    }
    return dropped ? out + " dropped=" + std::to_string(dropped) : out;
}

TEST(OnvifSoap, RepliesAsCamerasWriteThem) {
    const std::string kPtz =
        " xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\" "
        "xmlns:t=\"http://www.onvif.org/ver10/schema\"";
    const std::pair<std::string, std::string> cases[] = {
        {"capabilities_full",
         "caps=http://192.0.2.10:8000/onvif/Media,http://192.0.2.10/onvif/PTZ,http://192.0.2.10/"
         "onvif/Events "},
        {"date_time_local_only", ""},
        {"date_time_posix_tz_dst", "utc=1709251200 "},
        {"regress_month_int_min", ""},
        {"regress_year_five_digits", ""},
        {"regress_year_int_min", ""},
        {"sim_system_date_and_time", "utc=1796593337 "},
        {"fault_not_authorized", "fault SOAP-ENV:Sender|ter:NotAuthorized|Sender not Authorized "},
        {"fault_soap11", "fault soap:Client||Action not supported "},
        {"sim_fault_invalid_arg",
         "fault env:Sender|ter:InvalidArgVal|Profile has no PTZ configuration "},
        {"html_login_page", "unparsed"},
        {"header_with_addressing", ""},
        {"presets_empty", ""},
        {"presets_text_tokens_utf8",
         "-1691040053=001:\xE5\xA4\xA7\xE9\x97\xA8 -903916967=Preset_1:Gate & Yard "
         "-820614614=p571002:b "
         "-820614613=p2308:a -651603413=2147483648: 2=2:Door 2147483647=2147483647: "},
        {"sim_presets", "1=1:Home 2=2:Door 5=5:Gate 9=9:Yard "},
        {"profiles_default_namespace",
         "MainStream/VideoSource_1/2688x1520/ptz SubStream//640x360 "},
        {"sim_profiles",
         "Profile_1_main/VS_1/1920x1080/ptz Profile_1_sub/VS_1/640x360 "
         "Profile_2_main/VS_2/1280x720/ptz "},
        // Media2 is not the media service.
        {"services_media2_ipv6",
         "services=http://[fe80::1]:80/onvif/Media,http://[fe80::1]:80/onvif/PTZ,http://"
         "[fe80::1]:80/onvif/Events "},
        {"sim_capabilities",
         "caps=http://127.0.0.1:48345/onvif/media_service,http://127.0.0.1:48345/onvif/"
         "ptz_service, "},
        {"snapshot_uri_credentials_in_url",
         "snapshot=http://user:pass@192.0.2.5:8080/images/still/1 "},
        {"snapshot_uri_query_entities",
         "snapshot=http://192.0.2.20:80/cgi-bin/still.cgi?ch=1&stream=0 "},
        // Presets without a token or with one over 64 characters are left out;
        // the usual prefix bound to another namespace is no PTZ reply.
        {Wrap("<p:GetPresetsResponse><p:Preset "
              "token=\"\"/><p:Preset><t:Name>x</t:Name></p:Preset><p:Preset token=\"" +
                  std::string(65, 'x') + "\"/><p:Preset token=\"" + std::string(64, 'y') +
                  "\"/></p:GetPresetsResponse>",
              kPtz),
         "-882290566=" + std::string(64, 'y') + ": "},
        {Wrap("<p:GetPresetsResponse xmlns:p=\"urn:x\"><p:Preset "
              "token=\"1\"/></p:GetPresetsResponse>"),
         ""},
        {Wrap(""), "unparsed"},
        {"", "unparsed"},
    };
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(Summary(Reply("onvif_reply", reply)), expected) << reply;
}

// The camera's clock: only a UTC time that is one, whatever ints the fields hold.
TEST(OnvifSoap, SystemDateAndTimeIsReadOnlyWhenItIsATime) {
    const std::pair<std::string, std::optional<time_t>> cases[] = {
        {"2026 1 2 3", 1767322800},   {"1970 1 1 0", 0},
        {"1969 12 31 23", {}},        {"10000 1 1 0", {}},
        {"9999 12 31 23", {}},        {"2026 13 1 0", {}},
        {"2026 1 1 24", {}},          {"2026 0 1 0", {}},
        {"2026 1 32 0", {}},          {"-2147483648 1 1 0", {}},
        {"2026 -2147483648 1 0", {}},
    };
    for (const auto& [date, expected] : cases) {
        std::istringstream in(date);
        std::string y, mo, d, h;
        in >> y >> mo >> d >> h;
        onvif::Reply r;
        ASSERT_TRUE(r.Parse(Wrap(
            "<d:GetSystemDateAndTimeResponse><d:SystemDateAndTime><t:UTCDateTime><t:Time><t:Hour>" +
                h +
                "</t:Hour><t:Minute>0</t:Minute><t:Second>0</t:Second></t:Time><t:Date><t:Year>" +
                y + "</t:Year><t:Month>" + mo + "</t:Month><t:Day>" + d +
                "</t:Day></t:Date></t:UTCDateTime></d:SystemDateAndTime></"
                "d:GetSystemDateAndTimeResponse>",
            " xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\" "
            "xmlns:t=\"http://www.onvif.org/ver10/schema\"")));
        if (date == "9999 12 31 23" && sizeof(time_t) > 4) {
            EXPECT_EQ(r.SystemDateAndTimeUtc(), 253402297200) << date;
            continue;
        }
        EXPECT_EQ(r.SystemDateAndTimeUtc(), expected) << date;
    }
}

TEST(OnvifSoap, SignedEnvelope) {
    UsernameToken t{"ad<min&", "secret", "0123456789abcdef", "2026-01-02T03:04:05Z"};
    // Base64(SHA1(nonce + created + password)), computed independently.
    const char* digest = "wjpInr7UL0thZOXWecrqoApQnDY=";
    EXPECT_EQ(PasswordDigest(t.nonce, t.created, t.password), digest);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(Envelope(GotoPresetBody("Profile_1", "P<1>"), &t).c_str()));
    pugi::xml_node token = doc.select_node("//*[local-name()='UsernameToken']").node();
    EXPECT_STREQ(token.child("wsse:Username").text().as_string(), "ad<min&");
    EXPECT_STREQ(token.child("wsse:Password").text().as_string(), digest);
    EXPECT_STREQ(token.child("wsse:Nonce").text().as_string(), "MDEyMzQ1Njc4OWFiY2RlZg==");
    pugi::xml_node go = doc.select_node("//*[local-name()='GotoPreset']").node();
    EXPECT_STREQ(go.child("tptz:PresetToken").text().as_string(), "P<1>");
}

// Canonical decimal tokens are their number; others hash into the negative
// range, the same in every process (values pinned: they are stored).
TEST(OnvifSoap, PresetPositionsAreStableAndDoNotCollide) {
    EXPECT_EQ(PresetPosition("0") + PresetPosition("17"), 17);
    EXPECT_EQ(DecimalToken("2147483647"), 2147483647);
    for (const char* t :
         {"2147483648", "4294967297", "99999999999", "-3", "+3", " 3", "3a", "", "01", "00"})
        EXPECT_FALSE(DecimalToken(t)) << t;
    EXPECT_EQ(PresetPosition("01"), -552431803);
    EXPECT_EQ(PresetToken(17) + PresetToken(-552431803), "17");  // text positions need the list
    EXPECT_EQ(MapPresets({{"1", "a"}, {"1", "dup"}}), (std::map<int, std::string>{{1, "1"}}));
}

// One wsnt:NotificationMessage with the given topic and "Name=Value" items.
std::string Message(const std::string& topic, const std::string& source, const std::string& data) {
    const auto item = [](const std::string& i) {
        return i.empty() ? ""
                         : "<tt:SimpleItem Name=\"" + i.substr(0, i.find('=')) + "\" Value=\"" +
                               i.substr(i.find('=') + 1) + "\"/>";
    };
    return "<wsnt:NotificationMessage><wsnt:Topic>" + topic +
           "</wsnt:Topic><wsnt:Message><tt:Message><tt:Source>" + source + "</tt:Source><tt:Data>" +
           item(data) + "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

const std::string kEventDecls =
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"";

TEST(OnvifEventSoap, RepliesFromEveryDialect) {
    const std::string motion = "tns1|VideoSource/MotionAlarm Source=VS_1 | State=",
                      input = "tns1|Device/Trigger/DigitalInput InputToken=DIN_1 | LogicalState=";
    const std::string cell =
        "tns1|RuleEngine/CellMotionDetector/Motion VideoSourceConfigurationToken=VSC_1 "
        "VideoAnalyticsConfigurationToken=VAC_1 Rule=MyMotionDetectorRule | IsMotion=";
    const std::pair<std::string, std::string> cases[] = {
        {"fault_soap12.xml", "fault env:Sender|wsrf-rw:ResourceUnknownFault|No such subscription "},
        {"create_event_ref_params.xml",
         "sub=http://127.0.0.1:35499/onvif/events/subscription <dom0:SubscriptionId "
         "xmlns:dom0=\"urn:camsim:events\">5</dom0:SubscriptionId> term=14+60 "},
        {"create_event_prefixes.xml",
         "sub=http://127.0.0.1:35499/onvif/events/subscription/3  term=13.315+60 "},
        {"renew.xml", "term=9+60 "},
        {"pull_event_cell_motion.xml", "term=13.836+59 \nC " + cell + "true @13.803\nC " + input +
                                           "true @13.803\nC " + cell + "false @13.803"},
        {"pull_event_prefixes.xml", "term=13.489+59 \nC " + motion + "true @13.419\nC " + input +
                                        "true @13.419\nC " + motion + "false @13.419"},
        {"pull_event_soap11.xml", "term=12.975+59 \nC " + motion + "true @12.912\nC " + input +
                                      "true @12.912\nC " + motion + "false @12.912"},
        {"pull_rich_headers.xml",
         "term=9+60 \nI tns1|RuleEngine/CellMotionDetector/Motion "
         "VideoSourceConfigurationToken=VideoSourceToken "
         "VideoAnalyticsConfigurationToken=VideoAnalyticsToken Rule=MyMotionDetectorRule | "
         "IsMotion=false @8\n"
         "C http://www.example.com/2011/event/topics|VideoSource/Tamper VideoSourceToken=1 | "
         "State=1 @9.001\n"
         "D tns1|VideoSource/MotionAlarm Source=VideoSource_1 | @9"},
        {"pull_soap11_default_ns.xml",
         "term=9+10 \nC tns1|Device/Trigger/DigitalInput InputToken=DigitalInputToken0 | "
         "LogicalState=TRUE @9"},
        {"pull_topic_namespaces.xml",
         "term=9+60 \nC urn:vendor|VideoSource/MotionAlarm | State=1 @-\nI "
         "tns1|VideoSource/Sub/{urn:z}Leaf | State=0 @-\n"
         "C -|VideoSource/MotionAlarm | State=1 @-\nC tns1|Device/Trigger/DigitalInput | "
         "LogicalState=1 @9.25"},
        // Messages only from a pull reply; without a topic or a Message, or
        // with a topic too long, a message is dropped; at most 64 are kept.
        {Wrap("<tev:RenewResponse>" + Message("tns1:A", "", "State=1") + "</tev:RenewResponse>",
              kEventDecls),
         ""},
        {Wrap("<tev:PullMessagesResponse>" +
                  Message("tns1:" + std::string(300, 'x'), "", "State=1") +
                  "<wsnt:NotificationMessage><wsnt:Topic>tns1:A</wsnt:Topic></"
                  "wsnt:NotificationMessage>" +
                  "<wsnt:NotificationMessage><wsnt:Topic>tns1:A//B</"
                  "wsnt:Topic><wsnt:Message><tt:Message/></wsnt:Message>"
                  "</wsnt:NotificationMessage></tev:PullMessagesResponse>",
              kEventDecls),
         " dropped=3"},
    };
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(Summary(Reply("onvif_events", reply)), expected) << reply;

    std::string many, items;
    for (int i = 0; i < 70; ++i) many += Message("tns1:A", "", "State=1");
    for (int i = 0; i < 20; ++i)
        items += "<tt:SimpleItem Name=\"N" + std::to_string(i) + "\" Value=\"v\"/>";
    onvif::Reply r;
    ASSERT_TRUE(r.Parse(
        Wrap("<tev:PullMessagesResponse>" + many + "</tev:PullMessagesResponse>", kEventDecls)));
    size_t dropped = 0;
    EXPECT_EQ(r.Notifications(&dropped).size(), kMaxNotifications);
    EXPECT_EQ(dropped, 70 - kMaxNotifications);
    ASSERT_TRUE(r.Parse(
        Wrap("<tev:PullMessagesResponse>" +
                 Message("tns1:A", items, std::string(200, 'n') + "=" + std::string(300, 'v')) +
                 "</tev:PullMessagesResponse>",
             kEventDecls)));
    const auto n = r.Notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].source.size(), kMaxItems);
    EXPECT_EQ(n[0].data[0].first.size() + n[0].data[0].second.size(), 2 * kMaxItemChars);
}

TEST(OnvifEventSoap, RequestsCarryTheSubscription) {
    const std::string refs =
        "<v:Id xmlns:v=\"urn:v\" a:IsReferenceParameter=\"1\" "
        "xmlns:a=\"http://www.w3.org/2005/08/addressing\">3</v:Id><Plain>x</Plain>";
    pugi::xml_document header, body;
    ASSERT_TRUE(header.load_string(
        ("<h>" + SubscriptionHeader(EventCall::kPullMessages, "http://h/sub?id=3", refs) + "</h>")
            .c_str()));
    EXPECT_STREQ(header.child("h").child("v:Id").attribute("xmlns:v").value(), "urn:v");
    EXPECT_STREQ(header.child("h").child("wsa:To").text().as_string(), "http://h/sub?id=3");
    EXPECT_STREQ(header.child("h").child("wsa:Action").text().as_string(),
                 EventAction(EventCall::kPullMessages));
    ASSERT_TRUE(body.load_string(EventBody(EventCall::kPullMessages, 0, 32).c_str()));
    EXPECT_STREQ(body.first_child().child("tev:Timeout").text().as_string(), "PT1S");
    EXPECT_EQ(body.first_child().child("tev:MessageLimit").text().as_int(), 32);
}

TEST(OnvifEventSoap, DateTimesAndBooleans) {
    const std::pair<const char*, int64_t> times[] = {
        // microseconds from kT; INT64_MIN: unreadable
        {"2024-05-06T07:08:09Z", 0},
        {" 2024-05-06t07:08:09.5z ", 500000},
        {"2024-05-06T07:08:09.1234567Z", 123456},
        {"2024-05-06T07:08:09", 0},
        {"2024-05-06T09:38:09+02:30", 0},
        {"2024-05-06T02:08:09-0500", 0},
        {"2024-03-01T00:00:00Z", -5728089LL * 1000000},  // across a leap day
        {"", INT64_MIN},
        {"2024-05-06", INT64_MIN},
        {"2024-13-06T07:08:09Z", INT64_MIN},
        {"2024-05-06T07:08:09.Z", INT64_MIN},
        {"2024-05-06T07:08:09Zjunk", INT64_MIN},
        {"1969-12-31T23:59:59Z", INT64_MIN},
        {"24-05-06T07:08:09Z", INT64_MIN},
    };
    for (const auto& [text, us] : times)
        EXPECT_EQ(ParseDateTime(text).value_or(kT + INT64_MIN) - kT, us) << text;
    for (const char* yes : {"true", "TRUE", " True ", "1"}) EXPECT_EQ(ParseBool(yes), true) << yes;
    for (const char* no : {"false", "False", "0"}) EXPECT_EQ(ParseBool(no), false) << no;
    for (const char* neither : {"", "yes", "2", "truex", "01"}) EXPECT_FALSE(ParseBool(neither));
}

// One message: op C(hanged), I(nitialized), D(eleted); or L (lose the
// subscription), X (clear). Topic "m" motion alarm, "c" cell motion, "i"
// digital input, else literal ("{ns}path"). Value "item=value" names the item.
struct Step {
    char op;
    std::string topic, value;
    double utc, arrived;  // seconds from kT, the camera's clock (NAN: none) and ours
    std::string source = "Source=VS_1";
};

Notification Make(const Step& s) {
    Notification n;
    n.op = s.op == 'I'   ? Notification::Op::kInitialized
           : s.op == 'D' ? Notification::Op::kDeleted
                         : Notification::Op::kChanged;
    const std::map<std::string, std::pair<std::string, std::string>> known = {
        {"m", {"VideoSource/MotionAlarm", "State"}},
        {"c", {"RuleEngine/CellMotionDetector/Motion", "IsMotion"}},
        {"i", {"Device/Trigger/DigitalInput", "LogicalState"}}};
    auto it = known.find(s.topic);
    n.topicNs = s.topic[0] == '{' ? s.topic.substr(1, s.topic.find('}') - 1) : kNsTopics;
    n.topic = it != known.end() ? it->second.first : s.topic.substr(s.topic.find('}') + 1);
    std::string item = it != known.end() ? it->second.second : "State", value = s.value;
    if (value.find('=') != std::string::npos)
        item = value.substr(0, value.find('=')), value = value.substr(value.find('=') + 1);
    if (n.op != Notification::Op::kDeleted) n.data.push_back({item, value});
    n.source.push_back(
        {s.source.substr(0, s.source.find('=')), s.source.substr(s.source.find('=') + 1)});
    if (!std::isnan(s.utc)) n.utc = kT + static_cast<int64_t>(s.utc * 1e6);
    return n;
}

TEST(EventTracker, WhatTheGuardReads) {
    const double none = NAN;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string expected;  // "active@stamp alarms last-change": stamp "now" or seconds from kT
        int64_t offsetS = 0;   // camera clock minus ours
        std::vector<EventTopic> topics = MotionTopics();
    } cases[] = {
        {"Initialized true: present, no alarm, no change",
         {{'I', "m", "true", 0, 1}},
         "1@now a0 c0"},
        {"Initialized false is no fall", {{'I', "m", "false", 0, 1}}, "0@0 a0 c0"},
        {"a pulse within one pull",
         {{'C', "c", "true", 2, 4}, {'C', "c", "false", 3, 4}},
         "1@3 a1 c3"},
        {"the fall on our clock",
         {{'C', "m", "true", 3602, 4}, {'C', "m", "false", 3603, 4}},
         "1@3 a1 c3",
         3600},
        {"a fall never after its arrival",
         {{'C', "m", "true", 1, 2}, {'C', "m", "false", 9, 4}},
         "1@4 a1 c4"},
        {"a change to false without a time: its arrival, also from unknown",
         {{'C', "m", "false", none, 4}},
         "1@4 a0 c0"},
        {"a true repeated is one alarm",
         {{'C', "m", "true", 1, 1},
          {'C', "m", "1", 2, 2},
          {'C', "m", "FALSE", 3, 3},
          {'C', "m", "maybe", 4, 4}},
         "1@3 a1 c3"},
        {"Deleted: absent", {{'C', "m", "true", 1, 1}, {'D', "m", "", 2, 2}}, "0@0 a1 c2"},
        {"one true source keeps the event true",
         {{'I', "m", "true", 1, 1}, {'I', "m", "false", 1, 1, "Source=VS_2"}},
         "1@now a0 c0"},
        {"the last source to fall sets the time",
         {{'C', "m", "true", 1, 1},
          {'C', "m", "true", 1, 1, "Source=VS_2"},
          {'C', "m", "false", 2, 2},
          {'C', "m", "false", 3, 3, "Source=VS_2"},
          {'I', "m", "false", 4, 4}},
         "1@3 a2 c3"},
        {"lost while true: true until then, an Initialized false after is no fall",
         {{'I', "m", "true", 1, 1}, {'L', "", "", 0, 5}, {'I', "m", "false", 6, 6}},
         "1@5 a0 c0"},
        {"the camera gone: nothing known, alarms kept",
         {{'C', "m", "true", 1, 1}, {'X', "", "", 0, 2}},
         "0@0 a1 c1"},
        {"other topics, items and namespaces are not motion",
         {{'C', "i", "true", 1, 1},
          {'C', "m", "Other=true", 1, 1},
          {'C', "{urn:vendor}VideoSource/MotionAlarm", "true", 1, 1}},
         "0@0 a0 c0"},
        {"a bare topic matches any namespace",
         {{'C', "{}VideoSource/MotionAlarm", "true", 1, 1}},
         "1@now a1 c1"},
        {"a source filter",
         {{'C', "i", "true", 1, 1, "InputToken=DIN_1"},
          {'C', "i", "true", 2, 2, "InputToken=DIN_2"},
          {'C', "i", "false", 3, 3, "InputToken=DIN_2"}},
         "1@3 a1 c3",
         0,
         {{"tns1:Device/Trigger/DigitalInput", "LogicalState", "InputToken=DIN_2"}}},
        {"at most kMaxSources sources",
         {{'I', "m", "false", 1, 1, "S=1"},
          {'I', "m", "false", 1, 1, "S=2"},
          {'I', "m", "false", 1, 1, "S=3"},
          {'I', "m", "false", 1, 1, "S=4"},
          {'I', "m", "false", 1, 1, "S=5"},
          {'I', "m", "false", 1, 1, "S=6"},
          {'I', "m", "false", 1, 1, "S=7"},
          {'I', "m", "false", 1, 1, "S=8"},
          {'C', "m", "true", 2, 2, "S=9"}},
         "0@0 a0 c0"},
    };
    const int64_t now = kT + 10000000;
    for (const Case& c : cases) {
        EventTracker t(c.topics);
        for (const Step& s : c.steps) {
            const int64_t arrived = kT + static_cast<int64_t>(s.arrived * 1e6);
            if (s.op == 'L') t.Lose(arrived);
            if (s.op == 'X') t.Clear();
            if (s.op != 'L' && s.op != 'X') t.Apply(Make(s), arrived, c.offsetS * 1000000);
        }
        const EVENT_STATUS e = t.Read(now);
        const int64_t stamp = int64_t{e.timestamp.tv_sec} * 1000000 + e.timestamp.tv_usec;
        const EventInfo info = t.Info();
        char got[64];
        snprintf(
            got, sizeof got, "%d@%s a%lu c%g", e.active,
            stamp == now ? "now" : Seconds(stamp ? std::optional<int64_t>(stamp - kT) : 0).c_str(),
            info.alarms, info.lastChangeUs ? (info.lastChangeUs - kT) / 1e6 : 0.0);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(e.reserved, static_cast<int>(info.alarms)) << c.name;
    }
}

}  // namespace
