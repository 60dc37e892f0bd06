// Where each camera's two events come from and what they set off: the
// camera table's event1Source and event2Source, and its event_action rules
// (on event 1 or 2, go to a preset and stay there a while). Read with the
// rest of the tables (world.h).
#ifndef SERVICE_CORE_EVENT_SETUP_H
#define SERVICE_CORE_EVENT_SETUP_H

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ptzd {

// On `event` (1 or 2) going active: to preset `position` for `seconds`
// (0: while the event stays active).
struct EventAction {
    int id = 0;
    int event = 1;
    int position = 0;
    int seconds = 0;
    bool operator==(const EventAction& o) const {
        return id == o.id && event == o.event && position == o.position && seconds == o.seconds;
    }
};

struct EventSetup {
    std::string source[2] = {"onvif", "onvif"};  // events 1 and 2, as the table spells them
    std::vector<EventAction> actions;            // by id
    bool operator==(const EventSetup& o) const {
        return source[0] == o.source[0] && source[1] == o.source[1] && actions == o.actions;
    }
    bool operator!=(const EventSetup& o) const { return !(*this == o); }
};

// Every camera's setup (a camera without a row in `out` has the default).
// False: a statement failed (a database older than the columns: the
// default for all).
bool LoadEventSetups(std::map<int, EventSetup>* out);
// A digest of what LoadEventSetups reads, and of each camera's head settings
// (park, manual hold, arrival limit) ("" when it cannot be read), so the
// tables are read again when either changes.
std::string EventSetupFingerprint();

// The JSON object stored beside preset `position` of camera `camId`
// (preset_data), for the "settled" record of the head and the API; none when
// nothing is stored or it cannot be read. One statement on the host layer's
// pool: not for the service loop's thread.
std::optional<nlohmann::json> PresetData(int camId, int position);

}  // namespace ptzd

#endif  // SERVICE_CORE_EVENT_SETUP_H
