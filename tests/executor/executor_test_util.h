// What the executor tests share: the patrols they run, stored in the fake
// host, and ways to wait for and count what the executors did there.
#ifndef TESTS_EXECUTOR_EXECUTOR_TEST_UTIL_H
#define TESTS_EXECUTOR_EXECUTOR_TEST_UTIL_H

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fake/fake_host.h"

namespace exectest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ints = std::vector<int>;

constexpr auto kPass = 250ms;
constexpr auto kSlack = 400ms;  // scheduling on a loaded machine and sanitizers

// The patrols the tests run: id -> camera, stay time in seconds, positions.
// Patrol 71 has no presets, 11 no stay; 12's 4295 s do not fit 32 bits in
// microseconds. Patrols 20-23: precedence, 30-32: run progress, 40-41:
// destruction, 301-306: guards.
inline const std::map<int, std::tuple<int, int, Ints>> kPatrols = {
    {20, {1, 1, {1, 2, 3}}},   {21, {1, 0, {7, 8}}},    {22, {1, 0, {4}}},
    {23, {1, 0, {5, 6}}},      {30, {1, 0, {5, 2, 9}}}, {31, {1, 1, {7, 8}}},
    {32, {1, 1, {5, 2, 9}}},   {40, {1, 0, {4, 5}}},    {41, {1, 60, {6}}},
    {100, {2, 0, {5, 12, 9}}}, {71, {1, 0, {}}},        {11, {1, -5, {4, 5}}},
    {12, {1, 4295, {6, 7}}},   {301, {1, 0, {31}}},     {302, {1, 0, {32}}},
    {303, {1, 60, {33, 34}}},  {304, {1, 0, {35}}},     {305, {1, 0, {36}}},
    {306, {1, 0, {37}}},
};

// A fresh fake that holds the patrols above; their cameras have their presets.
inline void StorePatrols() {
    fake::Reset();
    const auto str = [](int v) { return std::to_string(v); };
    for (const auto& [id, patrol] : kPatrols) {
        const auto& [camId, stayTime, positions] = patrol;
        fake::OnSql("SELECT * FROM patrol WHERE id = " + str(id) + ";",
                    {0, {{{"id", str(id)}, {"camId", str(camId)}, {"stayTime", str(stayTime)}}}});
        fake::Answer presets;
        for (int p : positions) {
            presets.rows.push_back({{"position", str(p)}, {"name", "P"}});
            fake::Camera(camId).presets[p] = "P";
        }
        fake::OnSql("FROM patrol_preset WHERE patrolId = " + str(id) + " ORDER BY", presets);
    }
}

// "GoPreset 5 kelo5" for each position.
inline std::vector<std::string> MovesTo(const Ints& positions) {
    std::vector<std::string> out;
    for (int p : positions)
        out.push_back("GoPreset " + std::to_string(p) + " kelo" + std::to_string(p));
    return out;
}

inline bool WaitForMoves(size_t count, std::chrono::milliseconds timeout = 3000ms) {
    return fake::WaitFor([count] { return fake::Calls("GoPreset").size() >= count; }, timeout);
}

// How often patrol `id` was loaded (its row read).
inline int Loads(int id) {
    const auto s = fake::Sql();
    return static_cast<int>(std::count(
        s.begin(), s.end(), "SELECT * FROM patrol WHERE id = " + std::to_string(id) + ";"));
}

inline double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Whether "patrolExecutor.cpp:<line>:<what>" was logged.
inline bool Logged(const std::string& what) {
    for (const auto& t : fake::Logs())
        if (t.rfind("patrolExecutor.cpp:", 0) == 0 && t.find(what) != t.npos) return true;
    return false;
}

}  // namespace exectest

#endif  // TESTS_EXECUTOR_EXECUTOR_TEST_UTIL_H
