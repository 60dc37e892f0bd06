// Child processes and bounded waits for the integration tests.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Polls `condition` every 5 ms until it holds or `timeout` passes; whether it held.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A child process; argv[0] is looked up in PATH. Its stdin is /dev/null or, with
// `pipeIn`, a pipe that Stop closes first (a child that ends at the end of its
// input ends then); with `pipeOut` its stdout is a pipe (OutFd).
class Process {
public:
    Process() = default;
    explicit Process(const std::vector<std::string>& argv, bool pipeIn = false,
                     bool pipeOut = false);
    ~Process();  // Stop
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Running();  // started and not ended (an ended child is reaped)
    int OutFd() const { return out_; }
    // Closes its stdin, then SIGTERM every 10 ms until it ends, SIGKILL after 2 s.
    void Stop();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

#endif  // TESTS_SUPPORT_PROCESS_H
