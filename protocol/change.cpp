// Announcing a change of what is stored (see change.h).
#include "change.h"

#include "host/database.h"
#include "protocol.h"

namespace ptzd {

namespace {

// SQL text of `text` as a literal; a record's strings are the fixed names of
// events.h, so doubling the quotes is all it takes.
std::string Literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string ChangeSql(const ChangeEvent& change) {
    return std::string("SELECT pg_notify('") + kChangeChannel + "', " +
           Literal(ToJson(change).dump()) + ");";
}

bool NotifyChange(const ChangeEvent& change, std::string* error) {
    if (OvDBExecute(ChangeSql(change)) == 0) return true;
    if (error) *error = "announcing the change of " + change.kind + " failed";
    return false;
}

}  // namespace ptzd
