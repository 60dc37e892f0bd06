// The one call that announces a change of what is stored (patrols, their
// presets, schedule entries, cameras, holds, settings): every instance reads
// the tables again at once, and every open console re-reads what changed
// through the event stream (event type "change", a ChangeEvent of events.h).
// The API's routes and the tool's commands make it after their change was
// committed.
#ifndef PROTOCOL_CHANGE_H
#define PROTOCOL_CHANGE_H

#include <string>

#include "events.h"

namespace ptzd {

// The statement that sends `change` on ptz_change.
std::string ChangeSql(const ChangeEvent& change);

// Sends `change` through the host layer's database connection. Best effort
// for the instances (their digest poll finds a change anyway): false and
// *error when the database refused it.
bool NotifyChange(const ChangeEvent& change, std::string* error = nullptr);

}  // namespace ptzd

#endif  // PROTOCOL_CHANGE_H
