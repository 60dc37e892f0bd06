// The ptzpatrol tool and the ptzpatrold service run as a user runs them, for
// the tests of both.
#ifndef TESTS_TOOL_TOOL_UTIL_H
#define TESTS_TOOL_TOOL_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace tooltest {

using nlohmann::json;
using namespace std::chrono_literals;

struct Result {
    int code;
    std::string out, err;
};

inline std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), {}};
}

// `BINARY ARGS` with the variables ENV set (both split at spaces).
inline Result RunTool(const std::string& args, const std::string& env = "",
               const char* binary = PTZPATROL_BINARY) {
    std::vector<std::string> argv = Words(args);
    argv.insert(argv.begin(), binary);
    Process tool(argv, Process::kOut | Process::kErr, Words(env));
    const int code = tool.Wait(30s);
    return {code, tool.Out(), tool.Err()};
}

// The id `ptzpatrol --json ARGS` printed (camera add, patrol create, schedule add).
inline std::string NewId(const std::string& args, const std::string& env = "") {
    const Result r = RunTool("--json " + args, env);
    EXPECT_EQ(r.code, 0) << r.err;
    return std::to_string(json::parse(r.out).value("id", 0));
}

// A file of `bytes` with `mode` in the test's temporary directory; its path.
inline std::string KeyFile(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    const std::string path = ::testing::TempDir() + "/tool_test_" + name + ".key";
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fchmod(fd, mode);
    close(fd);
    return path;
}

inline bool IsJpeg(const std::string& bytes) {
    return bytes.size() > 100 && bytes.compare(0, 2, "\xff\xd8") == 0 &&
           bytes.compare(bytes.size() - 2, 2, "\xff\xd9") == 0;
}

// ptzpatrold on a free loopback port, its status read with the tool.
struct Daemon : Process {
    // `more`: further arguments; `env`: "NAME=value" added to the environment.
    explicit Daemon(const std::vector<std::string>& more = {},
                    const std::vector<std::string>& env = {})
        : Process(Args(more), kOut, env) {
        const std::string line = ReadLine(10s);
        EXPECT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
        address = line.substr(line.rfind(' ') + 1);
    }
    // What the tool prints of its status (also when it exits non-zero).
    json Status() const {
        const json s =
            json::parse(RunTool("--json status --daemon " + address).out, nullptr, false);
        return s.is_object() ? s : json::object();
    }
    // Polls the status of camera `id` (0: the only one) until `ok` holds (10 s
    // at most); its last status is in `camera`.
    bool WaitCamera(const std::function<bool(const json&)>& ok, int id = 0) {
        return WaitFor(
            [&] {
                const json s = Status();
                if (!s.is_object() || !s["cameras"].is_array()) return false;
                for (const json& c : s["cameras"]) {
                    if (id == 0 ? s["cameras"].size() != 1 : c.value("camera", 0) != id) continue;
                    camera = c;
                    return ok(camera);
                }
                return false;
            },
            10s);
    }
    static std::vector<std::string> Args(const std::vector<std::string>& more) {
        std::vector<std::string> args = {PTZPATROLD_BINARY, "--listen", "127.0.0.1:0"};
        if (std::find(more.begin(), more.end(), "--poll") == more.end())
            args.insert(args.end(), {"--poll", "1"});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string address;
    json camera;
};

}  // namespace tooltest

#endif  // TESTS_TOOL_TOOL_UTIL_H
