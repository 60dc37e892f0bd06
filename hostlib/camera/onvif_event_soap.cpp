// ONVIF event (PullPoint) requests and replies (see onvif_soap.h).
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <pugixml.hpp>
#include <set>

#include "hostlib/camera/onvif_soap.h"
#include "hostlib/camera/onvif_xml.h"

namespace onvif {
namespace {

using xml::Escape;
using xml::LocalName;
using xml::ResolvePrefix;
using xml::Text;
using xml::Trimmed;

// Replies may use either WS-Addressing namespace for the subscription reference; requests are
// written with the 2005 one only.
const char* const kNsWsa = "http://www.w3.org/2005/08/addressing";
const char* const kNsWsa2004 = "http://schemas.xmlsoap.org/ws/2004/08/addressing";

// First element child whose local name is `local`, whatever its namespace:
// inside a notification and around the subscription's times cameras differ
// in the namespaces they use.
pugi::xml_node ChildLocal(pugi::xml_node node, const char* local) {
    // Text, comments and other non-element children are skipped. An empty node comes back when
    // none matches, so callers can chain on it.
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && strcmp(LocalName(c.name()), local) == 0) return c;
    return {};
}

pugi::xml_attribute AttributeLocal(pugi::xml_node node, const char* local) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        if (strcmp(LocalName(a.name()), local) == 0 && strncmp(a.name(), "xmlns", 5) != 0) return a;
    return {};
}

std::optional<int64_t> TimeOf(pugi::xml_node node) {
    // A missing element gives no time rather than a parse attempt.
    if (!node) return std::nullopt;
    return ParseDateTime(Text(node));
}

std::string Cut(const char* text) {
    std::string s = text;
    // Bounds each name and value stored from a camera to kMaxItemChars.
    if (s.size() > kMaxItemChars) s.resize(kMaxItemChars);
    return s;
}

Notification::Items SimpleItems(pugi::xml_node parent) {
    Notification::Items out;
    // At most kMaxItems items are kept, and later SimpleItem elements are ignored. A missing Name
    // or Value attribute gives an empty string.
    for (pugi::xml_node c = parent.first_child(); c && out.size() < kMaxItems;
         c = c.next_sibling()) {
        if (c.type() != pugi::node_element || strcmp(LocalName(c.name()), "SimpleItem") != 0)
            continue;
        out.emplace_back(Cut(AttributeLocal(c, "Name").value()),
                         Cut(AttributeLocal(c, "Value").value()));
    }
    return out;
}

// The namespace and path of a concrete topic expression read at `topic`.
bool ReadTopic(pugi::xml_node topic, Notification& n) {
    std::string text = Text(topic);
    // An empty or overlong topic is rejected, and the caller counts the message as dropped.
    if (text.empty() || text.size() > kMaxTopicChars) return false;
    n.topicNs.clear();
    n.topic.clear();
    size_t start = 0;
    // The text is split at each slash. The first segment's namespace becomes topicNs, and later
    // segments show theirs in braces only when it differs. Example:
    // "tns1:RuleEngine/tns1:CellMotionDetector/Motion" with tns1 undeclared gives topicNs
    // kNsTopics and topic "RuleEngine/CellMotionDetector/Motion".
    for (bool root = true; start <= text.size(); root = false) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        std::string segment = Trimmed(text.substr(start, slash - start).c_str());
        start = slash + 1;
        std::string uri;
        size_t colon = segment.find(':');
        if (colon != std::string::npos) {
            std::string prefix = segment.substr(0, colon);
            segment = segment.substr(colon + 1);
            // An undeclared tns1 prefix still resolves to the ONVIF topic namespace; any other
            // undeclared prefix gives an empty namespace.
            uri = ResolvePrefix(topic, prefix).value_or(prefix == "tns1" ? kNsTopics : "");
        }
        // An empty segment, from a doubled or trailing slash, rejects the whole topic.
        if (segment.empty()) return false;
        if (root) {
            n.topicNs = uri;
        } else {
            n.topic += '/';
            if (!uri.empty() && uri != n.topicNs) n.topic += "{" + uri + "}";
        }
        n.topic += segment;
        // Namespace URIs are as long as the camera likes: bound what they add.
        if (n.topic.size() > kMaxTopicChars * 4 || n.topicNs.size() > kMaxTopicChars * 4)
            return false;
        // Stops after the last segment, where start would otherwise pass the end.
        if (slash == text.size()) break;
    }
    return true;
}

// Prefixes used by element and attribute names in the subtree of `root`
// ("" for unprefixed elements). Walks without recursion.
std::set<std::string> PrefixesUsed(pugi::xml_node root) {
    std::set<std::string> out;
    pugi::xml_node n = root;
    // Pre-order walk: down to the first child when there is one, otherwise up until a sibling
    // exists. The walk stops at root, so root's own siblings are never visited.
    while (n) {
        if (n.type() == pugi::node_element) {
            const char* colon = strchr(n.name(), ':');
            out.insert(colon ? std::string(n.name(), colon - n.name()) : std::string());
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                const char* ac = strchr(a.name(), ':');
                std::string p = ac ? std::string(a.name(), ac - a.name()) : std::string();
                // Unprefixed attributes have no namespace, and the xmlns and xml prefixes need no
                // declaration, so none of these is added.
                if (!p.empty() && p != "xmlns" && p != "xml") out.insert(p);
            }
        }
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != root && !n.next_sibling()) n = n.parent();
        if (!n || n == root) break;
        n = n.next_sibling();
    }
    return out;
}

// The element children of ReferenceParameters as text that stands on its
// own: each child declares the namespaces it uses that were declared above it.
std::string ReferenceParameters(pugi::xml_node params) {
    std::string out;
    for (pugi::xml_node c = params.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        // Each child is copied into a document of its own, so declarations can be added without
        // touching the reply.
        pugi::xml_document copy;
        pugi::xml_node root = copy.append_copy(c);
        // A declaration is added only for a prefix the copy does not declare itself. Its URI is
        // resolved at the original child, through its ancestors; a prefix that resolves nowhere
        // stays undeclared.
        for (const std::string& prefix : PrefixesUsed(root)) {
            std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix;
            if (root.attribute(attr.c_str())) continue;
            const std::optional<std::string> uri = ResolvePrefix(c, prefix);
            if (uri) root.append_attribute(attr.c_str()).set_value(uri->c_str());
        }
        struct Writer : pugi::xml_writer {
            std::string* text;
            void write(const void* data, size_t size) override {
                // Appending stops once the text exceeds kMaxReferenceChars; the chunk being
                // written may still push it past.
                if (text->size() <= kMaxReferenceChars)
                    text->append(static_cast<const char*>(data), size);
            }
        } writer;
        writer.text = &out;
        root.print(writer, "", pugi::format_raw | pugi::format_no_declaration);
        // An oversize result is dropped whole, never sent cut off in the middle of an element.
        if (out.size() > kMaxReferenceChars) return std::string();
    }
    return out;
}

// An xs:duration in whole seconds, at least one: 0 gives "PT1S" and 60 gives "PT60S".
std::string Duration(int seconds) { return "PT" + std::to_string(seconds < 1 ? 1 : seconds) + "S"; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so the leap day ends a year. An era of 400 years holds 146097
    // days, and 719468 moves the origin to the epoch. Example: for 1970-01-01, y becomes 1969, era
    // 4, yoe 369, doy 306 and doe 135080, and 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// ---- requests ----

std::string EventBody(EventCall call, int seconds, int limit) {
    // seconds is the initial term for CreatePullPointSubscription, the wait for PullMessages and
    // the new term for Renew; the other calls ignore it. limit appears only in PullMessages, and
    // is at least 1.
    const std::string tev = std::string(" xmlns:tev=\"") + kNsEvents + "\"";
    const std::string wsnt = std::string(" xmlns:wsnt=\"") + kNsWsnt + "\"";
    switch (call) {
        case EventCall::kCreatePullPointSubscription:
            return "<tev:CreatePullPointSubscription" + tev + "><tev:InitialTerminationTime>" +
                   Duration(seconds) +
                   "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>";
        case EventCall::kPullMessages:
            return "<tev:PullMessages" + tev + "><tev:Timeout>" + Duration(seconds) +
                   "</tev:Timeout><tev:MessageLimit>" + std::to_string(limit < 1 ? 1 : limit) +
                   "</tev:MessageLimit></tev:PullMessages>";
        case EventCall::kSetSynchronizationPoint:
            return "<tev:SetSynchronizationPoint" + tev + "/>";
        case EventCall::kRenew:
            return "<wsnt:Renew" + wsnt + "><wsnt:TerminationTime>" + Duration(seconds) +
                   "</wsnt:TerminationTime></wsnt:Renew>";
        case EventCall::kUnsubscribe:
            return "<wsnt:Unsubscribe" + wsnt + "/>";
    }
    return "";
}

// These action URIs go into the Content-Type action parameter and into the wsa:Action header of
// requests on a subscription.
const char* EventAction(EventCall call) {
    switch (call) {
        case EventCall::kCreatePullPointSubscription:
            return "http://www.onvif.org/ver10/events/wsdl/EventPortType/"
                   "CreatePullPointSubscriptionRequest";
        case EventCall::kPullMessages:
            return "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/"
                   "PullMessagesRequest";
        case EventCall::kSetSynchronizationPoint:
            return "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/"
                   "SetSynchronizationPointRequest";
        case EventCall::kRenew:
            return "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest";
        case EventCall::kUnsubscribe:
            return "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest";
    }
    return "";
}

std::string SubscriptionHeader(EventCall call, const std::string& to,
                               const std::string& referenceParameters) {
    // The address is escaped as text. The reference parameters are already XML, so they are
    // appended as they are, after wsa:To.
    const std::string wsa = std::string(" xmlns:wsa=\"") + kNsWsa + "\"";
    return "<wsa:Action" + wsa + ">" + EventAction(call) + "</wsa:Action><wsa:To" + wsa + ">" +
           Escape(to) + "</wsa:To>" + referenceParameters;
}

// ---- replies ----

Reply::Subscription Reply::PullPointSubscription() const {
    Subscription s;
    // Any other reply gives an empty Subscription, and its empty address makes Subscribed fail.
    if (!Is(kNsEvents, "CreatePullPointSubscriptionResponse")) return s;
    pugi::xml_node body = impl_->body;
    pugi::xml_node ref = ChildLocal(body, "SubscriptionReference");
    // If an address or a set of reference parameters appears more than once, the last one wins.
    for (pugi::xml_node c = ref.first_child(); c; c = c.next_sibling()) {
        if (impl_->names.Matches(c, kNsWsa, "Address") ||
            impl_->names.Matches(c, kNsWsa2004, "Address"))
            s.address = Text(c);
        if (impl_->names.Matches(c, kNsWsa, "ReferenceParameters") ||
            impl_->names.Matches(c, kNsWsa2004, "ReferenceParameters"))
            s.referenceParameters = ReferenceParameters(c);
    }
    // Times are found by local name in any namespace, and stay empty when missing or unparsable.
    s.current = TimeOf(ChildLocal(body, "CurrentTime"));
    s.termination = TimeOf(ChildLocal(body, "TerminationTime"));
    return s;
}

Reply::Subscription Reply::Termination() const {
    Subscription s;
    // Pull and renew replies may both carry the camera's current and termination times; any other
    // reply gives neither.
    if (!Is(kNsEvents, "PullMessagesResponse") && !Is(kNsWsnt, "RenewResponse")) return s;
    s.current = TimeOf(ChildLocal(impl_->body, "CurrentTime"));
    s.termination = TimeOf(ChildLocal(impl_->body, "TerminationTime"));
    return s;
}

std::vector<Notification> Reply::Notifications(size_t* dropped) const {
    std::vector<Notification> out;
    size_t lost = 0;
    if (Is(kNsEvents, "PullMessagesResponse")) {
        // Only wsnt:NotificationMessage children of the body count, and each message is the first
        // element inside Message.
        for (pugi::xml_node c = impl_->body.first_child(); c; c = c.next_sibling()) {
            if (!impl_->names.Matches(c, kNsWsnt, "NotificationMessage")) continue;
            pugi::xml_node message;
            for (pugi::xml_node m = impl_->names.Child(c, kNsWsnt, "Message").first_child(); m;
                 m = m.next_sibling())
                if (m.type() == pugi::node_element) {
                    message = m;
                    break;
                }
            Notification n;
            // A message is dropped and counted in lost when kMaxNotifications are already kept,
            // when Message holds no element, or when its topic does not read.
            if (out.size() >= kMaxNotifications || !message ||
                !ReadTopic(impl_->names.Child(c, kNsWsnt, "Topic"), n)) {
                ++lost;
                continue;
            }
            std::string op = AttributeLocal(message, "PropertyOperation").value();
            // PropertyOperation is matched ignoring case. Any other value, or none, leaves n.op as
            // Notification sets it.
            if (strcasecmp(op.c_str(), "Initialized") == 0) n.op = Notification::Op::kInitialized;
            if (strcasecmp(op.c_str(), "Deleted") == 0) n.op = Notification::Op::kDeleted;
            // Stays empty when UtcTime is missing or not a valid time.
            n.utc = ParseDateTime(Trimmed(AttributeLocal(message, "UtcTime").value()));
            n.source = SimpleItems(ChildLocal(message, "Source"));
            n.data = SimpleItems(ChildLocal(message, "Data"));
            out.push_back(std::move(n));
        }
    }
    // dropped may be null. For any reply other than a pull response, the list is empty and lost is
    // 0.
    if (dropped) *dropped = lost;
    return out;
}

// ---- values ----

std::optional<int64_t> ParseDateTime(const std::string& text) {
    const std::string s = Trimmed(text.c_str());
    const char* p = s.c_str();
    auto number = [&p](int digits, int* out) {
        int v = 0;
        for (int i = 0; i < digits; ++i, ++p) {
            if (*p < '0' || *p > '9') return false;
            v = v * 10 + (*p - '0');
        }
        *out = v;
        return true;
    };
    auto expect = [&p](const char* any) {
        if (!*p || !strchr(any, *p)) return false;
        ++p;
        return true;
    };
    // Fields have fixed widths: four digits for the year and two for each of the rest. Date and
    // time may be split by T, t or a space.
    int year, month, day, hour, minute, second;
    if (!number(4, &year) || !expect("-") || !number(2, &month) || !expect("-") ||
        !number(2, &day) || !expect("Tt ") || !number(2, &hour) || !expect(":") ||
        !number(2, &minute) || !expect(":") || !number(2, &second))
        return std::nullopt;
    int64_t micros = 0;
    if (*p == '.') {
        ++p;
        // Fraction digits fill microseconds from the left, so ".25" gives 250000. Digits past the
        // sixth add nothing, because scale has reached 0.
        int scale = 100000, digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            micros += (*p - '0') * scale;
            scale /= 10;
        }
        if (digits == 0) return std::nullopt;
    }
    int zone = 0;  // minutes east of UTC
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        // Offsets read as +hh:mm or +hhmm. Example: "+05:30" makes zone 330, and 330 × 60 s is
        // subtracted to give UTC.
        int sign = *p++ == '-' ? -1 : 1, zh, zm;
        if (!number(2, &zh)) return std::nullopt;
        if (*p == ':') ++p;
        if (!number(2, &zm) || zh > 14 || zm > 59) return std::nullopt;
        zone = sign * (zh * 60 + zm);
    }
    // Any text left over rejects the whole value.
    if (*p) return std::nullopt;
    // Only coarse ranges are checked: a day up to 31 in any month, and an hour of 24 or a second
    // of 60. DaysFromCivil and the sum below carry such values into the next unit.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 ||
        second > 60)
        return std::nullopt;
    int64_t seconds =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - zone * 60;
    // Microseconds since 1970-01-01 UTC.
    return seconds * 1000000 + micros;
}

std::optional<bool> ParseBool(const std::string& text) {
    // Accepts 1, 0, true and false after trimming, with the words in any case; anything else gives
    // no value.
    const std::string s = Trimmed(text.c_str());
    if (s == "1" || strcasecmp(s.c_str(), "true") == 0) return true;
    if (s == "0" || strcasecmp(s.c_str(), "false") == 0) return false;
    return std::nullopt;
}

}  // namespace onvif
