// Reading the cameras' event sources and actions (see event_setup.h).
#include "event_setup.h"

#include <stdlib.h>

#include "hostlib/db/database_config.h"

namespace ptzd {

// Only cameras with a source other than onvif get a row from the first statement. If either
// statement fails, out is left as it was. Text that is not a number reads as 0 through atoi.
bool LoadEventSetups(std::map<int, EventSetup>* out) {
    std::vector<std::vector<std::string>> cameras, actions;
    if (HostDBQuery("SELECT id, event1Source, event2Source FROM camera WHERE event1Source <> "
                    "'onvif' OR event2Source <> 'onvif';",
                    {"id", "event1Source", "event2Source"}, &cameras) != 0 ||
        HostDBQuery("SELECT id, camId, event, position, coalesce(seconds, 0) AS seconds FROM "
                    "event_action ORDER BY id;",
                    {"id", "camId", "event", "position", "seconds"}, &actions) != 0)
        return false;
    out->clear();
    for (const auto& r : cameras) {
        // operator[] makes an entry with the default sources, so a camera that has actions but
        // only onvif sources still gets its actions.
        EventSetup& s = (*out)[atoi(r[0].c_str())];
        s.source[0] = r[1];
        s.source[1] = r[2];
    }
    for (const auto& r : actions) {
        EventAction a;
        a.id = atoi(r[0].c_str());
        a.event = atoi(r[2].c_str());
        a.position = atoi(r[3].c_str());
        a.seconds = atoi(r[4].c_str());
        (*out)[atoi(r[1].c_str())].actions.push_back(a);
    }
    return true;
}

// None when the statement fails, finds no row, or the stored text is not a JSON object; it is
// parsed without exceptions.
std::optional<nlohmann::json> PresetData(int camId, int position) {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT data::text AS d FROM preset_data WHERE camId = " +
                        std::to_string(camId) + " AND position = " + std::to_string(position) + ";",
                    {"d"}, &rows) != 0 ||
        rows.empty())
        return std::nullopt;
    nlohmann::json data = nlohmann::json::parse(rows[0][0], nullptr, false);
    if (!data.is_object()) return std::nullopt;
    return data;
}

// One md5 over both tables, each row aggregated in id order so the digest does not depend on row
// order. coalesce turns an empty table into '' rather than null, which would null the whole
// digest.
std::string EventSetupFingerprint() {
    std::vector<std::vector<std::string>> rows;
    if (HostDBQuery("SELECT md5(coalesce((SELECT string_agg((id, event1Source, event2Source, parkPosition, "
                    "parkAfter, manualHold, arrivalLimit)::text, "
                    "';' ORDER BY id) FROM camera), '') || '|' || coalesce((SELECT "
                    "string_agg(a::text, ';' ORDER BY a.id) FROM event_action a), '')) AS f;",
                    {"f"}, &rows) != 0 ||
        rows.empty())
        return "";
    return rows[0][0];
}

}  // namespace ptzd
