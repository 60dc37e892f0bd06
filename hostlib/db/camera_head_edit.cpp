// A camera's park, manual hold and arrival limit (see camera_edit.h).
#include <vector>

#include "host/database.h"
#include "hostlib/db/camera_edit.h"
#include "hostlib/db/database_config.h"

namespace {

// Empty when v is unset or within lo to hi inclusive; e.g. an arrival limit of 130 with 1 to 120
// gives "arrival limit must be 1 to 120 seconds, got 130".
std::string Range(const char* what, const std::optional<int>& v, int lo, int hi) {
    if (!v || (*v >= lo && *v <= hi)) return "";
    return std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi) +
           " seconds, got " + std::to_string(*v);
}

}  // namespace

std::string HostCameraHeadProblem(const CameraHeadEdit& e) {
    // Park only has to be non-negative; 0 passes and means no park.
    if (e.park && *e.park < 0) return "park must be a preset position (1 or more), got " + std::to_string(*e.park);
    // The first failing range, in this order, is the one reported.
    for (const std::string& p : {Range("park after", e.parkAfter, 1, 86400),
                                 Range("manual hold", e.manualHold, 0, 86400),
                                 Range("arrival limit", e.arrivalLimit, 1, 120)})
        if (!p.empty()) return p;
    return "";
}

int HostCameraHeadEdit(int id, const CameraHeadEdit& e, std::string* error) {
    const std::string problem = HostCameraHeadProblem(e);
    if (!problem.empty()) {
        if (error) *error = problem;
        return kCameraEditInvalid;
    }
    std::string set;
    const auto add = [&set](const char* column, const std::string& value) {
        set += std::string(set.empty() ? "" : ", ") + column + " = " + value;
    };
    // Park 0 is stored as NULL, the column's way of saying no park.
    if (e.park) add("parkPosition", *e.park == 0 ? "NULL" : std::to_string(*e.park));
    if (e.parkAfter) add("parkAfter", std::to_string(*e.parkAfter));
    if (e.manualHold) add("manualHold", std::to_string(*e.manualHold));
    if (e.arrivalLimit) add("arrivalLimit", std::to_string(*e.arrivalLimit));
    // With no field set the UPDATE still runs as a no-op, so its RETURNING still tells whether the
    // camera exists.
    if (set.empty()) set = "id = id";
    std::vector<std::vector<std::string>> rows;
    std::string why;
    if (HostDBQuery("UPDATE camera SET " + set + " WHERE id = " + std::to_string(id) + " RETURNING id;",
                    {"id"}, &rows, &why) != 0) {
        if (error) *error = "changing camera " + std::to_string(id) + " failed in the database: " + why;
        return -1;
    }
    return rows.empty() ? kCameraEditNoCamera : 0;
}
