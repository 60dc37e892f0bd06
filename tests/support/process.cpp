/*
 * Starts child programs with posix_spawnp, optionally on pipes for stdin, stdout and stderr. Drain
 * gathers pipe output into out_ and err_ and is the only reader, used by both ReadLine and Wait.
 * ReadLine advances outRead_ so Out() gives only the unread tail. The destructor calls Stop, which
 * closes stdin, sends SIGTERM, then SIGKILL, and reaps the child. Alongside sit WaitFor polling,
 * whole-file reads and a free loopback port lookup.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

bool WaitFor(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is checked once more after the deadline, so one that came true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

std::string FileContent(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

Process::Process(const std::vector<std::string>& argv, int pipes,
                 const std::vector<std::string>& env) {
    // Bit i of pipes picks a pipe for descriptor i. The child gets the read end for stdin and the
    // write ends for stdout and stderr. O_CLOEXEC keeps the originals out of the child, while the
    // dup2 copies on 0 to 2 stay open. Without kIn, or if pipe2 fails, stdin is /dev/null.
    int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) {
        if ((pipes & (1 << i)) && pipe2(fds[i], O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[i][i == 0 ? 0 : 1], i);
        } else if (i == 0) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
    }
    std::vector<std::string> vars;
    // An inherited entry is dropped when any env item starts with its "NAME=", then env is
    // appended, so env overrides; env {"LANG=C"} replaces the inherited LANG.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e, name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& v : env) replaced = replaced || v.compare(0, name.size(), name) == 0;
        if (!replaced) vars.push_back(entry);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Closing the child's ends here lets the parent see end of file when the child exits, and the
    // child see it when in_ is closed.
    for (int i = 0; i < 3; ++i)
        if (fds[i][i == 0 ? 0 : 1] >= 0) close(fds[i][i == 0 ? 0 : 1]);
    in_ = fds[0][1];
    outFd_ = fds[1][0];
    errFd_ = fds[2][0];
}

Process::~Process() {
    Stop();
    for (int fd : {outFd_, errFd_})
        if (fd >= 0) close(fd);
}

bool Process::Running() {
    // WNOHANG gives 0 while the child runs; any other result, reaped into status_ or an error,
    // marks it ended.
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) != 0) pid_ = -1;
    return pid_ > 0;
}

void Process::Signal(int sig) {
    if (Running()) kill(pid_, sig);
}

bool Process::Drain(int timeoutMs) {
    struct pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // On timeout this returns true while a pipe is still open, so callers keep waiting. poll
    // ignores descriptors of -1, which is how closed pipes drop out.
    if (poll(p, 2, timeoutMs) <= 0) return outFd_ >= 0 || errFd_ >= 0;
    for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        char buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        // End of file or a read error closes that pipe for good.
        if (n <= 0) close(i == 0 ? outFd_ : errFd_), (i == 0 ? outFd_ : errFd_) = -1;
    }
    return true;
}

std::string Process::ReadLine(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t nl;
    while ((nl = out_.find('\n', outRead_)) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || outFd_ < 0 || !Drain(static_cast<int>(left.count()))) return "";
    }
    std::string line = out_.substr(outRead_, nl - outRead_);
    outRead_ = nl + 1;
    return line;
}

int Process::Wait(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running() && std::chrono::steady_clock::now() < deadline) Drain(10);
    if (Running()) return -1;
    while ((outFd_ >= 0 || errFd_ >= 0) && Drain(100)) {
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Process::Stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    // 200 tries 10 ms apart give about 2 s before SIGKILL.
    for (int i = 0; i < 200 && Running(); ++i) {
        kill(pid_, SIGTERM);
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (Running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding port 0 makes the kernel choose a port, read back by getsockname. The port can be
    // taken again once the socket is closed.
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}
