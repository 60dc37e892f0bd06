// Reads the version of the database's tables (see schema_version.h).
#include "hostlib/db/schema_version.h"

#include <stdlib.h>

#include <vector>

#include "hostlib/db/database_config.h"

int HostSchemaVersion(int* version, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    // One row of two flags: to_regclass gives NULL for a table that does not exist, so each column
    // reads "1" or "0".
    if (HostDBQuery("SELECT (to_regclass('patrol') IS NOT NULL)::int AS ours, "
                    "(to_regclass('ptz_schema') IS NOT NULL)::int AS kept;",
                    {"ours", "kept"}, &rows, error) != 0 ||
        rows.size() != 1)
        return -1;
    if (rows[0][0] != "1") {
        *version = 0;
        return 0;
    }
    if (rows[0][1] != "1") {
        *version = 1;
        return 0;
    }
    rows.clear();
    // An empty ptz_schema has a NULL max, which COALESCE turns into 1, the same as having no
    // ptz_schema at all.
    if (HostDBQuery("SELECT COALESCE(max(version), 1) AS v FROM ptz_schema;", {"v"}, &rows,
                    error) != 0 ||
        rows.size() != 1)
        return -1;
    *version = atoi(rows[0][0].c_str());
    return 0;
}
