// What ptzpatrold reads of the tables: every camera record with its usable
// schedule entries, read again when a digest of them changes (polled every
// `pollSeconds`, and at once on request: SIGHUP, or the tool's ptz_change
// notification). While the tables cannot be read the last reading stays. A
// change the poll finds that nobody announced (another program wrote the
// tables) is announced here (NotifyChange), so the consoles read it too.
#ifndef SERVICE_CORE_WORLD_H
#define SERVICE_CORE_WORLD_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/camera.h"
#include "hostlib/db/guard_schedule.h"

namespace ptzd {

// A camera's head settings, as the camera table holds them.
struct HeadSettings {
    int parkPosition = 0;  // 0: no park
    int parkAfter = 300;   // s
    int manualHold = 60;   // s; 0: a drift takes no hold
    int arrivalLimit = 10; // s
    bool operator==(const HeadSettings& o) const {
        return parkPosition == o.parkPosition && parkAfter == o.parkAfter &&
               manualHold == o.manualHold && arrivalLimit == o.arrivalLimit;
    }
};

struct World {
    struct Camera {
        CameraSettings record;
        std::vector<GuardScheduleEntry> entries;  // usable ones
        std::string problem;      // entries left out, or recordError; "" none
        std::string recordError;  // the record's password does not open: no login is tried
        HeadSettings head;
    };
    std::map<int, Camera> cameras;       // every camera of the camera table
    std::vector<std::string> problems;   // entries of cameras that have no record
};

// Reads the tables. False: a statement failed.
bool LoadWorld(World* world);

// The reader thread.
class WorldReader {
public:
    explicit WorldReader(int pollSeconds) : pollSeconds_(pollSeconds) {}
    ~WorldReader();  // Stop
    void Start();
    // Asks for a read now.
    void Reload();
    // A reading newer than the last taken, or null.
    std::unique_ptr<World> Take();
    // A reading made elsewhere (a test's), taken next as if just read.
    void Put(std::unique_ptr<World> world);
    // Stops asking; true when the thread ended by `deadline` (else it is
    // left to a database call in flight, and detached).
    bool Stop(std::chrono::steady_clock::time_point deadline);

    struct Info {
        time_t readAt = 0;   // last successful look at the tables
        std::string error;   // "" while they are read
    };
    Info Snapshot();
    int PollSeconds() const { return pollSeconds_; }

private:
    void Main();

    const int pollSeconds_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::unique_ptr<World> fresh_;  // read, not yet taken
    bool reload_ = false, quit_ = false;
    bool done_ = true;  // no thread running (Start clears it)
    Info info_;
    std::thread thread_;
};

}  // namespace ptzd

#endif  // SERVICE_CORE_WORLD_H
