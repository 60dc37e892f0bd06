// Child processes, bounded waits and file contents for the integration tests.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using std::chrono::milliseconds;

// Polls `condition` every 5 ms until it holds or `timeout` passes; whether it held.
bool WaitFor(const std::function<bool()>& condition, milliseconds timeout);

// The bytes of the file at `path`; "" when it cannot be read.
std::string FileContent(const std::string& path);

// A child process; argv[0] is looked up in PATH, `env` ("NAME=value") is
// added to this process's environment. Its stdin is /dev/null or, with kIn, a
// pipe that Stop closes first (a child that ends at the end of its input ends
// then); stdout and stderr are inherited or, with kOut and kErr, pipes read by
// ReadLine and Wait.
class Process {
public:
    enum { kIn = 1, kOut = 2, kErr = 4 };
    explicit Process(const std::vector<std::string>& argv, int pipes = 0,
                     const std::vector<std::string>& env = {});
    ~Process();  // Stop
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Running();  // started and not ended (an ended child is reaped)
    pid_t Pid() const { return pid_; }
    void Signal(int sig);
    // The next line of stdout within `timeout` (without its newline); "" at its
    // end or on timeout.
    std::string ReadLine(milliseconds timeout);
    // Waits for the end (`timeout` at most), reading stdout and stderr; the
    // exit code, -1 after a signal or on timeout.
    int Wait(milliseconds timeout);
    std::string Out() const { return out_.substr(outRead_); }  // not yet read by ReadLine
    const std::string& Err() const { return err_; }
    // Closes its stdin, then SIGTERM every 10 ms until it ends, SIGKILL after 2 s.
    void Stop();

private:
    bool Drain(int timeoutMs);  // reads what came on the pipes; false when nothing can come

    pid_t pid_ = -1;
    int status_ = -1;
    int in_ = -1, outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    size_t outRead_ = 0;
};

// A TCP port on 127.0.0.1 free at the time of asking (for a server a test
// starts with its port given).
int FreeLoopbackPort();

#endif  // TESTS_SUPPORT_PROCESS_H
