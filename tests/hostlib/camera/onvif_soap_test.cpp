// ONVIF SOAP building and reading: camera replies as cameras write them (the
// fuzz corpus files, each read by every accessor), faults, signed requests,
// preset token positions, event messages, and the event state the guard reads
// from a run of messages.
#include "hostlib/camera/onvif_soap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "hostlib/camera/onvif_events.h"

using namespace onvif;

namespace {

const int64_t kT = 1714979289LL * 1000000;  // 2024-05-06T07:08:09Z

std::string Seconds(const std::optional<int64_t>& t) {  // within the minute
    char b[32] = "-";
    if (t) snprintf(b, sizeof b, "%g", static_cast<double>(*t % 60000000) / 1e6);
    return b;
}

// What every accessor reads from a reply, in short: a fault, the camera's
// time, service addresses, profiles, the snapshot URI, presets by position
// (@pan,tilt,zoom where the camera states it), a
// subscription and its term, and event messages (the first four, then their
// number), each ending in a blank.
std::string Summary(const std::string& text) {
    onvif::Reply r;
    if (r.Parse(text) != 0) return "unparsed";
    std::ostringstream out;
    if (r.IsFault())
        out << "fault " << r.GetFault().code << "|" << r.GetFault().subcode << "|"
            << r.GetFault().reason << " ";
    if (auto t = r.SystemDateAndTimeUtc()) out << "utc=" << *t << " ";
    for (const auto& [name, a] :
         {std::make_pair("services", r.Services()), std::make_pair("caps", r.Capabilities())})
        if (!(a.media + a.ptz + a.events).empty())
            out << name << "=" << a.media << "," << a.ptz << "," << a.events << " ";
    for (const auto& p : r.Profiles())
        out << p.token << "/" << p.sourceToken << "/" << p.width << "x" << p.height
            << (p.ptz ? "/ptz " : " ");
    if (!r.SnapshotUri().empty()) out << "snapshot=" << r.SnapshotUri() << " ";
    const auto presets = r.Presets();
    for (const auto& [position, token] : MapPresets(presets)) {
        const auto p = std::find_if(presets.begin(), presets.end(),
                                    [&](const Reply::Preset& q) { return q.token == token; });
        out << position << "=" << token << ":" << p->name;
        if (p->at) out << "@" << p->at->pan << "," << p->at->tilt << "," << p->at->zoom;
        out << " ";
    }
    const Reply::Subscription s = r.PullPointSubscription(), t = r.Termination();
    if (!s.address.empty()) out << "sub=" << s.address << " " << s.referenceParameters << " ";
    for (const auto* term : {&s, &t})
        if (term->termination && term->current)
            out << "term=" << Seconds(term->current) << "+"
                << (*term->termination - *term->current) / 1000000 << " ";
    size_t dropped = 0;
    const auto messages = r.Notifications(&dropped);
    for (size_t i = 0; i < messages.size() && i < 4; ++i) {
        const Notification& n = messages[i];
        out << "CID"[static_cast<int>(n.op)] << " "
            << (n.topicNs == kNsTopics ? "tns1"
                : n.topicNs.empty()    ? "-"
                                       : n.topicNs)
            << "|" << n.topic;
        for (const auto* items : {&n.source, &n.data}) {
            out << (items == &n.data ? " |" : "");
            for (const auto& item : *items) out << " " << item.first << "=" << item.second;
        }
        out << " @" << Seconds(n.utc) << " ; ";
    }
    if (messages.size() > 4) out << "messages=" << messages.size() << " ";
    if (dropped) out << "dropped=" << dropped << " ";
    if (auto h = r.Status())
        out << "head=" << h->pan << "," << h->tilt << "," << h->zoom
            << (h->moving ? " moving " : " still ");
    const HeadAbilities a = r.NodeAbilities();
    if (r.Is(kNsPtz, "GetNodesResponse"))
        out << "node=" << (a.absolute ? "A" : "") << (a.relative ? "R" : "")
            << (a.continuous ? "C" : "") << (a.speed ? "S" : "") << " ";
    if (!r.PresetTokenMade().empty()) out << "made=" << r.PresetTokenMade() << " ";
    return out.str();
}

// The head's requests keep their values within the ranges the camera takes.
TEST(OnvifSoap, HeadRequestsWithinRange) {
    EXPECT_NE(ContinuousMoveBody("P", 2, -3, 0.5, 60000)
                  .find("<tt:PanTilt x=\"1.000000\" y=\"-1.000000\"/><tt:Zoom x=\"0.500000\"/>"
                        "</tptz:Velocity><tptz:Timeout>PT10.000S</tptz:Timeout>"),
              std::string::npos);
    EXPECT_NE(ContinuousMoveBody("P", 0, 0, 0, 5).find("PT0.100S"), std::string::npos);
    EXPECT_NE(AbsoluteMoveBody("P", 0.5, -0.25, -1, 2).find("<tt:Zoom x=\"0.000000\"/></tptz:Position>"
                                                         "<tptz:Speed><tt:PanTilt x=\"1.000000\""),
              std::string::npos);
    EXPECT_EQ(GotoPresetBody("P", "1", -1).find("Speed"), std::string::npos);
    EXPECT_NE(GotoPresetBody("P", "1", 0.25).find("<tptz:Speed><tt:PanTilt x=\"0.250000\" "
                                                  "y=\"0.250000\"/><tt:Zoom x=\"0.250000\"/>"),
              std::string::npos);
}

// Each reply of tests/hostlib/camera/replies.txt against what it says the reader
// makes of it.
TEST(OnvifSoap, RepliesAsCamerasWriteThem) {
    const std::string dir = std::string(getenv("PTZ_SOURCE_DIR")) + "/tests/";
    std::ifstream cases(dir + "hostlib/camera/replies.txt");
    int read = 0;
    for (std::string line; std::getline(cases, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string file = line.substr(0, line.find('\t'));
        std::stringstream reply;
        reply << std::ifstream(dir + "fuzz/corpus/" + file).rdbuf();
        EXPECT_EQ(Summary(reply.str()), line.substr(file.size() + 1)) << file;
        ++read;
    }
    EXPECT_GT(read, 30);
}

TEST(OnvifSoap, SignedEnvelope) {
    UsernameToken t{"ad<min&", "secret", "0123456789abcdef", "2026-01-02T03:04:05Z"};
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(Envelope(GotoPresetBody("Profile_1", "P<1>"), &t).c_str()));
    pugi::xml_node token = doc.select_node("//*[local-name()='UsernameToken']").node();
    EXPECT_STREQ(token.child("wsse:Username").text().as_string(), "ad<min&");
    // Base64(SHA1(nonce + created + password)), computed independently.
    EXPECT_STREQ(token.child("wsse:Password").text().as_string(), "wjpInr7UL0thZOXWecrqoApQnDY=");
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
}

TEST(OnvifEventSoap, DateTimesAndBooleans) {
    // microseconds from kT; INT64_MIN: unreadable; 03-01: across a leap day
    // clang-format off
    const std::pair<const char*, int64_t> times[] = {
        {"2024-05-06T07:08:09Z", 0}, {" 2024-05-06t07:08:09.5z ", 500000},
        {"2024-05-06T07:08:09.1234567Z", 123456}, {"2024-05-06T07:08:09", 0},
        {"2024-05-06T09:38:09+02:30", 0}, {"2024-05-06T02:08:09-0500", 0},
        {"2024-03-01T00:00:00Z", -5728089LL * 1000000}, {"", INT64_MIN}, {"2024-05-06", INT64_MIN},
        {"2024-13-06T07:08:09Z", INT64_MIN}, {"2024-05-06T07:08:09.Z", INT64_MIN},
        {"2024-05-06T07:08:09Zjunk", INT64_MIN}, {"1969-12-31T23:59:59Z", INT64_MIN},
        {"24-05-06T07:08:09Z", INT64_MIN}};
    // clang-format on
    for (const auto& [text, us] : times)
        EXPECT_EQ(ParseDateTime(text).value_or(kT + INT64_MIN) - kT, us) << text;
    for (const char* yes : {"true", "TRUE", " True ", "1"}) EXPECT_EQ(ParseBool(yes), true) << yes;
    for (const char* no : {"false", "False", "0"}) EXPECT_EQ(ParseBool(no), false) << no;
    for (const char* neither : {"", "yes", "2", "truex", "01"}) EXPECT_FALSE(ParseBool(neither));
}

// Runs `steps` through a tracker of `topics` (camera clock `offsetS` ahead)
// and reads it 10 s after kT: "<active>@<stamp> a<alarms> c<last change>",
// the stamp "now" or seconds from kT, the last change in seconds from kT.
// A step is "<op> <topic> <value> <camera time> <arrival>[ <source>]"
// (times in seconds from kT, "-": none): op C(hanged), I(nitialized),
// D(eleted), L (the subscription lost), X (cleared); topic m (motion alarm),
// c (cell motion), i (digital input) or {ns}path; a value "item=value" names
// the item; the source is Source=VS_1 unless given.
std::string Track(const std::string& steps, int64_t offsetS = 0,
                  std::vector<EventTopic> topics = MotionTopics()) {
    const std::map<std::string, std::pair<std::string, std::string>> known = {
        {"m", {"VideoSource/MotionAlarm", "State"}},
        {"c", {"RuleEngine/CellMotionDetector/Motion", "IsMotion"}},
        {"i", {"Device/Trigger/DigitalInput", "LogicalState"}}};
    EventTracker t(topics);
    std::istringstream in(steps);
    for (std::string step; std::getline(in, step, ';');) {
        std::istringstream words(step);
        std::string op, topic, value, utc, source = "Source=VS_1";
        double arrived = 0;
        words >> op >> topic >> value >> utc >> arrived >> source;
        const int64_t at = kT + static_cast<int64_t>(arrived * 1e6);
        if (op == "L" || op == "X") {
            op == "L" ? t.Lose(at) : t.Clear();
            continue;
        }
        Notification n;
        n.op = op == "I"   ? Notification::Op::kInitialized
               : op == "D" ? Notification::Op::kDeleted
                           : Notification::Op::kChanged;
        const auto k = known.find(topic);
        n.topicNs = topic[0] == '{' ? topic.substr(1, topic.find('}') - 1) : kNsTopics;
        n.topic = k != known.end() ? k->second.first : topic.substr(topic.find('}') + 1);
        std::string item = k != known.end() ? k->second.second : "State";
        if (value.find('=') != std::string::npos)
            item = value.substr(0, value.find('=')), value = value.substr(value.find('=') + 1);
        if (n.op != Notification::Op::kDeleted) n.data.push_back({item, value});
        n.source.push_back(
            {source.substr(0, source.find('=')), source.substr(source.find('=') + 1)});
        if (utc != "-") n.utc = kT + static_cast<int64_t>(std::stod(utc) * 1e6);
        t.Apply(n, at, offsetS * 1000000);
    }
    const EVENT_STATUS e = t.Read(kT + 10000000);
    const int64_t stamp = int64_t{e.timestamp.tv_sec} * 1000000 + e.timestamp.tv_usec;
    const EventInfo info = t.Info();
    EXPECT_EQ(e.reserved, static_cast<int>(info.alarms));
    std::ostringstream out;
    out << int{e.active} << "@"
        << (stamp == kT + 10000000 ? "now" : Seconds(stamp ? stamp - kT : 0)) << " a" << info.alarms
        << " c" << (info.lastChangeUs ? (info.lastChangeUs - kT) / 1e6 : 0.0);
    return out.str();
}

TEST(EventTracker, WhatTheGuardReads) {
    std::string nine;  // at most kMaxSources sources
    for (int i = 1; i <= 9; ++i)
        nine += (i < 9 ? "I m false 1 1 S=" : "C m true 2 2 S=") + std::to_string(i) + ";";
    const std::pair<std::string, const char*> cases[] = {
        {"I m true 0 1", "1@now a0 c0"},  // Initialized true: present, no alarm, no change
        {"I m false 0 1", "0@0 a0 c0"},   // Initialized false is no fall
        {"C c true 2 4; C c false 3 4", "1@3 a1 c3"},  // a pulse within one pull
        {"C m true 1 2; C m false 9 4", "1@4 a1 c4"},  // a fall never after its arrival
        {"C m false - 4", "1@4 a0 c0"},  // a fall without a time, from unknown: its arrival
        {"C m true 1 1; C m 1 2 2; C m FALSE 3 3; C m maybe 4 4", "1@3 a1 c3"},  // one alarm
        {"C m true 1 1; D m - 2 2", "0@0 a1 c2"},                                // Deleted: absent
        // One true source keeps the event true; the last one to fall sets the time.
        {"I m true 1 1; I m false 1 1 Source=VS_2", "1@now a0 c0"},
        {"C m true 1 1; C m true 1 1 Source=VS_2; C m false 2 2; C m false 3 3 Source=VS_2; "
         "I m false 4 4",
         "1@3 a2 c3"},
        // Lost while true: true until then, an Initialized false after it is no fall.
        {"I m true 1 1; L - - - 5; I m false 6 6", "1@5 a0 c0"},
        {"C m true 1 1; X - - - 2", "0@0 a1 c1"},  // the camera gone: alarms kept
        // Other topics, items and namespaces are not motion; a bare topic matches any namespace.
        {"C i true 1 1; C m Other=true 1 1; C {urn:vendor}VideoSource/MotionAlarm true 1 1",
         "0@0 a0 c0"},
        {"C {}VideoSource/MotionAlarm true 1 1", "1@now a1 c1"},
        {nine, "0@0 a0 c0"},
    };
    for (const auto& [steps, state] : cases) EXPECT_EQ(Track(steps), state) << steps;
    // The fall on our clock, the camera's an hour ahead.
    EXPECT_EQ(Track("C m true 3602 4; C m false 3603 4", 3600), "1@3 a1 c3");
    EXPECT_EQ(Track("C i true 1 1 InputToken=DIN_1; C i true 2 2 InputToken=DIN_2; C i false 3 3 "
                    "InputToken=DIN_2",
                    0, {{"tns1:Device/Trigger/DigitalInput", "LogicalState", "InputToken=DIN_2"}}),
              "1@3 a1 c3");
}

}  // namespace
