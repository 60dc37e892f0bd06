// The patrol store through our database layer, beside the same statements
// sent with bare libpq on one connection, in the same run.
// Needs a server: run through scripts/bench.sh (throwaway cluster), e.g.
//   scripts/bench.sh patrol_bench --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostlib/db/camera_status.h"
#include "hostlib/db/pg_handles.h"
#include "patrol/patrol.h"
#include "ratio_reporter.h"

namespace {

// The save/load patrol sits on a camera of its own, so the listings of kListCam find exactly the
// 100 patrols that Setup saves there.
constexpr int kCam = 77;        // camera of the save/load patrol
constexpr int kListCam = 78;    // camera with 100 patrols
// Presets in the save/load patrol: each save deletes and reinserts this many patrol_preset rows,
// and each load reads them back.
constexpr int kPresets = 32;

// One libpq connection, opened on the first call and kept for the whole process; the conninfo sets
// only the encoding, so host, database and user come from the PG* environment. A failed connection
// ends the process, since nothing can be measured without a server.
PGconn* Bare() {
    static PGconn* conn = [] {
        PGconn* c = PQconnectdb("client_encoding=UTF8");
        if (PQstatus(c) != CONNECTION_OK) {
            std::fprintf(stderr, "bench: cannot connect: %s", PQerrorMessage(c));
            std::exit(1);
        }
        return c;
    }();
    return conn;
}

// Any status other than rows returned (a SELECT) or command done (TRUNCATE, UPDATE, VACUUM) ends
// the process, so callers never check the result; the result is handed back in a PgResult.
hostdb::PgResult BareExec(const std::string& sql) {
    hostdb::PgResult r(PQexec(Bare(), sql.c_str()));
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "bench: %s: %s", sql.c_str(), PQerrorMessage(Bare()));
        std::exit(1);
    }
    return r;
}

// Every save deletes and rewrites 32 rows; vacuum now and then, outside the
// timing, so both sides are measured on a table in the same steady state
// rather than on a growing pile of dead rows.
void Vacuum(benchmark::State& state, long& count) {
    // The count is raised before the test, so the first vacuum comes on the 32nd call, then the
    // 64th, and so on; both store benchmarks keep the same cadence.
    if (++count % 32 != 0) return;
    // VACUUM runs with the timing paused, so its cost is not charged to either side.
    state.PauseTiming();
    BareExec("VACUUM patrol, patrol_preset;");
    state.ResumeTiming();
}

void Setup() {
    // Every benchmark calls Setup, but only the first call does the work; a later truncate would
    // delete the saved patrol whose id SavedPatrol keeps.
    static bool done = false;
    if (done) return;
    done = true;
    // RESTART IDENTITY starts the ids again from 1 on every run.
    BareExec("TRUNCATE patrol, patrol_preset, camera RESTART IDENTITY CASCADE;");
    // Offline cameras: the preset sync stops before the camera, so both
    // sides send exactly the same statements.
    HostSetCamConnStatus(kCam, 0);
    HostSetCamConnStatus(kListCam, 0);
    // 100 patrols of 4 presets each, which the listing benchmarks require to get back in full.
    for (int i = 0; i < 100; ++i) {
        Patrol p(kListCam, "listed " + std::to_string(i), 5);
        for (int k = 0; k < 4; ++k) {
            PRESET_INFO preset{k + 1, "preset " + std::to_string(k)};
            p.AddPresetToList(preset);
        }
        if (p.Save() != 0) std::exit(1);
    }
}

// Built and saved on its first call, which comes after Setup's truncate; both save/load benchmarks
// then rewrite the same row and the same 32 presets.
Patrol& SavedPatrol() {
    static Patrol p = [] {
        Patrol q(kCam, "bench patrol", 10);
        for (int k = 0; k < kPresets; ++k) {
            PRESET_INFO preset{k + 1, "preset's name " + std::to_string(k)};
            q.AddPresetToList(preset);
        }
        if (q.Save() != 0) std::exit(1);
        return q;
    }();
    return p;
}

void SaveLoad32(benchmark::State& state) {
    Setup();
    Patrol& p = SavedPatrol();
    Patrol back;
    long count = 0;
    for (auto _ : state) {
        // Loading into a second Patrol means the read has to come from the database and not from
        // p.
        if (p.Save() != 0 || back.Load(p.GetId()) != 0) state.SkipWithError("store failed");
        Vacuum(state, count);
    }
}
BENCHMARK(SaveLoad32)->Name("SaveLoad32/ours")->Unit(benchmark::kMicrosecond);

void SaveLoad32Bare(benchmark::State& state) {
    Setup();
    Patrol& p = SavedPatrol();
    const std::string id = std::to_string(p.GetId());
    char buf[16384];
    long count = 0;
    for (auto _ : state) {
        Vacuum(state, count);
        std::string name = p.GetName();
        // PQescapeStringConn needs room for twice the input plus the terminator: a 10-byte name
        // gets 21 bytes.
        std::vector<char> esc(name.size() * 2 + 1);
        PQescapeStringConn(Bare(), esc.data(), name.data(), name.size(), nullptr);
        // The same statements as the store's save: update the patrol row, delete its presets,
        // insert them again one by one.
        snprintf(buf, sizeof buf, "UPDATE %s SET camId = %d, name = '%s', stayTime = %d WHERE id = %d;",
                 "patrol", kCam, esc.data(), 10, p.GetId());
        BareExec(buf);
        BareExec("DELETE FROM patrol_preset WHERE patrolId = " + id + ";");
        // Sequence is the list index, so the ORDER BY sequence on load gives the presets back in
        // list order.
        for (int i = 0; i < kPresets; ++i) {
            PRESET_INFO preset;
            p.GetPresetFromList(i, &preset);
            std::vector<char> pe(preset.name.size() * 2 + 1);
            PQescapeStringConn(Bare(), pe.data(), preset.name.data(), preset.name.size(), nullptr);
            snprintf(buf, sizeof buf,
                     "INSERT INTO %s (id, camId, patrolId, position, name, sequence ) VALUES (DEFAULT, %d, "
                     "%d, %d, '%s', %d);",
                     "patrol_preset", kCam, p.GetId(), preset.position, pe.data(), i);
            BareExec(buf);
        }
        hostdb::PgResult row = BareExec("SELECT * FROM patrol WHERE id = " + id + ";");
        // DoNotOptimize keeps the read value in use, so the compiler cannot drop the read.
        benchmark::DoNotOptimize(PQgetvalue(row.get(), 0, PQfnumber(row.get(), "name")));
        // The patrol row result is released before the presets query runs.
        row.reset();
        const hostdb::PgResult presetsResult = BareExec("SELECT * FROM patrol_preset WHERE patrolId = " + id + " ORDER BY sequence ASC;");
        PGresult* const presets = presetsResult.get();
        std::vector<PRESET_INFO> list;
        for (int i = 0; i < PQntuples(presets); ++i) {
            list.push_back({static_cast<int>(strtol(PQgetvalue(presets, i, PQfnumber(presets, "position")), nullptr, 10)),
                            PQgetvalue(presets, i, PQfnumber(presets, "name"))});
        }
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(SaveLoad32Bare)->Name("SaveLoad32/baseline")->Unit(benchmark::kMicrosecond);

void PartialList100(benchmark::State& state) {
    Setup();
    for (auto _ : state) {
        if (PatrolPartialGetAll(kListCam).size() != 100) state.SkipWithError("listing failed");
    }
}
BENCHMARK(PartialList100)->Name("PartialGetAll100/ours")->Unit(benchmark::kMicrosecond);

void PartialList100Bare(benchmark::State& state) {
    Setup();
    for (auto _ : state) {
        // 78 is kListCam, written as a literal so the statement text is the same on every pass.
        const hostdb::PgResult result = BareExec("SELECT id,name FROM patrol WHERE camId = 78  ORDER BY id;");
        PGresult* const r = result.get();
        std::vector<PATROL_PARTIAL_INFO> list;
        for (int i = 0; i < PQntuples(r); ++i) {
            list.push_back({static_cast<int>(strtol(PQgetvalue(r, i, PQfnumber(r, "id")), nullptr, 10)),
                            PQgetvalue(r, i, PQfnumber(r, "name"))});
        }
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(PartialList100Bare)->Name("PartialGetAll100/baseline")->Unit(benchmark::kMicrosecond);

void GetAll100(benchmark::State& state) {
    Setup();
    for (auto _ : state) {
        if (PatrolGetAll(kListCam).size() != 100) state.SkipWithError("listing failed");
    }
}
BENCHMARK(GetAll100)->Name("GetAll100/ours")->Unit(benchmark::kMicrosecond);

void GetAll100Bare(benchmark::State& state) {
    Setup();
    for (auto _ : state) {
        // One id query, then a row query and a presets query for each patrol: 1 + 100 × 2 = 201
        // statements a pass.
        const hostdb::PgResult idsResult = BareExec("SELECT id FROM patrol WHERE camId = 78  ORDER BY id;");
        PGresult* const ids = idsResult.get();
        std::vector<Patrol> list;
        for (int i = 0; i < PQntuples(ids); ++i) {
            const std::string id = PQgetvalue(ids, i, 0);
            hostdb::PgResult rowResult = BareExec("SELECT * FROM patrol WHERE id = " + id + ";");
            PGresult* row = rowResult.get();
            Patrol p(static_cast<int>(strtol(PQgetvalue(row, 0, PQfnumber(row, "camId")), nullptr, 10)),
                     PQgetvalue(row, 0, PQfnumber(row, "name")),
                     static_cast<unsigned>(strtol(PQgetvalue(row, 0, PQfnumber(row, "stayTime")), nullptr, 10)));
            rowResult.reset();
            const hostdb::PgResult presetsResult = BareExec("SELECT * FROM patrol_preset WHERE patrolId = " + id + " ORDER BY sequence ASC;");
            PGresult* const presets = presetsResult.get();
            for (int k = 0; k < PQntuples(presets); ++k) {
                p.AddPresetToList({static_cast<int>(strtol(PQgetvalue(presets, k, PQfnumber(presets, "position")), nullptr, 10)),
                                   PQgetvalue(presets, k, PQfnumber(presets, "name"))});
            }
            list.push_back(p);
        }
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(GetAll100Bare)->Name("GetAll100/baseline")->Unit(benchmark::kMicrosecond);

}  // namespace

// Each pair is named by the prefix that its "ours" and "baseline" names share, with the goal for
// ours against baseline; "<= 1.10" lets our layer be at most 10 % slower.
RATIO_BENCHMARK_MAIN({{"SaveLoad32", "<= 1.10"}, {"PartialGetAll100", "<= 1.10"}, {"GetAll100", "<= 1.10"}});
