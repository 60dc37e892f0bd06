#!/usr/bin/env bash
# Plants small faults in the library and the host layer, one at a time, on a
# scratch copy of this tree, and runs the tests of the area each touches: a
# fault the suite does not fail on "survived". Not part of CI (about an hour
# on two cores; the first build of the scratch copy takes a few minutes more).
#
#   scripts/mutants.sh              every fault
#   scripts/mutants.sh REGEX        the faults whose name matches
#   scripts/mutants.sh -l           list the faults
#   scripts/mutants.sh -c           check that every fault still applies
#
# Environment: MUTANT_DIR (scratch copy and its builds, default
# /tmp/ptz-mutants-$UID), JOBS (default 2), FAULT_TIMEOUT (seconds for one
# fault's build and tests, default 900). The report goes to stdout and to
# $MUTANT_DIR/report.txt.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${MUTANT_DIR:-/tmp/ptz-mutants-$(id -u)}
jobs=${JOBS:-2}
limit=${FAULT_TIMEOUT:-900}

names=() files=() froms=() tos=() areas=() flavors=()
# fault NAME FILE FROM TO AREA [tsan]: FROM (exact text, once in FILE) becomes TO.
fault() {
    names+=("$1") files+=("$2") froms+=("$3") tos+=("$4") areas+=("$5") flavors+=("${6:-normal}")
}

# The tests each area runs (ctest -R, on test names).
declare -A area=(
    [patrol]='^(PatrolStore|PatrolDatabase)'
    [executor]='^(Executor|Guard|Pacing)'
    [snapshot]='^(Snapshot|fuzz_replay_(multipart|response))'
    [http]='^(ResponseHead|MultipartParser|HttpTransport|Snapshot|fuzz_replay_(multipart|response))'
    [soap]='^(OnvifSoap|OnvifDriver|fuzz_replay_onvif_reply)'
    [events]='^(OnvifEvent|EventTracker|fuzz_replay_onvif_events)'
    [db]='^(PatrolDatabase|Tool)'
    [time]='^(Executor|Guard|Pacing)'
    [owner]='^(Lease|Instances|Core|Owner|Outbox)'
    [arbiter]='^(Lease|Arbiter)'
    [schedule]='^(Schedule|Tool)'
    [link]='^(CameraLinks|ToolTest.HttpsCameras)'
)

# ---- patrol store ----
f=patrol/patrol.cpp
fault load-accepts-many-rows $f 'if (KELODBNumRows(result.get()) != 1) return -1;' 'if (KELODBNumRows(result.get()) < 1) return -1;' patrol
fault save-skips-name-cut $f 'name.resize(Utf8SafeCut(name, kNameLimit));' '' patrol
fault save-refuses-new-patrols $f 'if (id < 0) {
        PATROL_LOG("Invalid patrol id");
        return -2;
    }
    name.resize' 'if (id <= 0) {
        PATROL_LOG("Invalid patrol id");
        return -2;
    }
    name.resize' patrol
fault statement-fits-one-byte-more $f 'static_cast<size_t>(n) < kStatementSize' 'static_cast<size_t>(n) <= kStatementSize' patrol
fault preset-sequence-from-one $f 'const int sequence = static_cast<int>(i);' 'const int sequence = static_cast<int>(i) + 1;' patrol
fault rewrite-without-row-lock $f 'std::string batch = PatrolLockStatement(id) + "\n" + PresetDeleteStatement(id);' 'std::string batch = PresetDeleteStatement(id);' patrol
fault sync-status-5-refused $f 'if (status != 1 && status != 5) return -1;' 'if (status != 1) return -1;' patrol
fault sync-writes-unchanged-list $f 'if (changed) SavePresetInfo();' 'SavePresetInfo();' patrol
fault sync-leaks-api-on-list-failure $f 'PATROL_LOG("Get camera preset list failed.");
        releaseCameraAPI(api);' 'PATROL_LOG("Get camera preset list failed.");' patrol
fault load-presets-failure-skips-sync $f '    UpdatePresetInfo();
    return rc;' '    if (rc == 0) UpdatePresetInfo();
    return rc;' patrol
fault listing-keeps-unreadable-rows $f 'if (patrol.GetId() > 0) patrols.push_back(patrol);' 'patrols.push_back(patrol);' patrol
fault partial-listing-refuses-camera-0 $f 'if (camId < 0) {
        PATROL_LOG("Invalid camera id %d.", camId);
        return list;' 'if (camId <= 0) {
        PATROL_LOG("Invalid camera id %d.", camId);
        return list;' patrol
fault delete-skips-presets $f '    return DelAllPresetInfo();
}' '    return 0;
}' patrol

# ---- patrol executor ----
f=executor/patrolExecutor.cpp
fault run-end-wipes-newer-request $f 'if (requestId[type] == patrolId) requestId[type] = 0;' 'requestId[type] = 0;' executor
fault guard-displaces-direct-run $f 'if (behindDirect || sameRun) {' 'if (sameRun) {' executor
fault same-run-ignores-kind $f 'const bool sameRun = type == previousType && patrolId == currentId;' 'const bool sameRun = patrolId == currentId;' executor
fault failed-direct-load-no-handover $f 'if (type == PATROL_EXEC_DIRECT && !ExitPosted()) {' 'if (false) {' executor
fault unloadable-request-kept $f '    ClearPatrolData(patrolId, type);
    execType = PATROL_EXEC_NONE;
    status = PATROL_STATUS_IDLE;' '    execType = PATROL_EXEC_NONE;
    status = PATROL_STATUS_IDLE;' executor
fault preset-name-from-index $f 'presetName = "kelo" + itos(preset.position);' 'presetName = "kelo" + itos(presetIndex);' executor
fault stay-in-milliseconds $f 'stayCount.SetCountingTime(seconds * kMicrosPerSecond);' 'stayCount.SetCountingTime(seconds * 1000);' executor
fault no-start-after-direct-removal $f '                if (execType == PATROL_EXEC_DIRECT) {
                    ExecFinish(loadedPatrol.GetId(), PATROL_OUTCOME_STOPPED);
                    startNext();' '                if (execType == PATROL_EXEC_DIRECT) {
                    ExecFinish(loadedPatrol.GetId(), PATROL_OUTCOME_STOPPED);' executor
fault no-start-after-tour-end $f '                        ExecFinish(loadedPatrol.GetId(), moveOutcome);
                        startNext();
                    }
                }
                break;' '                        ExecFinish(loadedPatrol.GetId(), moveOutcome);
                    }
                }
                break;' executor
fault exit-ignored-during-a-run $f '            AssertHeld(&mutex);
            return command == PATROL_CMD_EXIT;' '            AssertHeld(&mutex);
            return false;' executor
fault run-moves-not-counted $f 'progressRunMoves.store(progressRunMoves.load(std::memory_order_relaxed) + 1, kRelease);' '' executor
fault guard-removal-ends-direct-run $f '                if (execType == PATROL_EXEC_GUARD)
                    ExecFinish(loadedPatrol.GetId(), PATROL_OUTCOME_STOPPED);' '                ExecFinish(loadedPatrol.GetId(), PATROL_OUTCOME_STOPPED);' executor
fault unreachable-camera-as-refusal $f '            return PATROL_OUTCOME_CAMERA_UNREACHABLE;' '            return PATROL_OUTCOME_CAMERA_REFUSED;' executor
fault displaced-run-no-outcome $f '                PublishOutcome(PATROL_OUTCOME_STOPPED, currentId, previousType, false);' '' executor
fault request-slots-unlocked $f '    MutexLock lock(&mutex);
    if (requestId[type] == patrolId) requestId[type] = 0;  // a newer request survives' '    if (requestId[type] == patrolId) requestId[type] = 0;  // a newer request survives' executor tsan

# ---- guard executor ----
f=executor/guardExecutor.cpp
fault event-mode-pauses-like-continuous $f '} else if (entry.mode == GUARD_MODE_CONTINUOUS) {' '} else if (entry.mode != GUARD_MODE_OFF) {' executor
fault event-mode-no-holdoff $f '                            state = GUARD_STATE_HOLDOFF;
                            startTimer(kHoldOffMicros);' '                            state = GUARD_STATE_HOLDOFF;
                            startTimer(kAfterExecuteMicros);' executor
fault stop-holdoff-short $f '                startTimer(kHoldOffMicros);
                enter(taken, GUARD_STATE_HOLDOFF);' '                startTimer(kAfterExecuteMicros);
                enter(taken, GUARD_STATE_HOLDOFF);' executor
fault stop-leaves-run-going $f '                executor->RemovePatrol(PATROL_EXEC_GUARD);' '' executor
fault stop-removes-direct-too $f '                executor->RemovePatrol(PATROL_EXEC_GUARD);' '                executor->RemovePatrol(PATROL_EXEC_GUARD);
                executor->RemovePatrol(PATROL_EXEC_DIRECT);' executor
fault one-run-too-many $f 'if (repeatCount <= 0 || runCount < repeatCount) {' 'if (repeatCount <= 0 || runCount <= repeatCount) {' executor
fault pause-ignores-minutes $f 'startTimer(minutes * kMicrosPerMinute);' 'startTimer(minutes * 1000000ULL);' executor
fault untaken-command-overwritten $f 'if (command == GUARD_CMD_NONE && decision != GUARD_CMD_NONE) {' 'if (decision != GUARD_CMD_NONE) {' executor
fault second-event-mode-reads-first $f 'if (idle && secondPresent) decision = GUARD_CMD_START;' 'if (idle && firstPresent) decision = GUARD_CMD_START;' executor
fault validity-in-milliseconds $f 'eventValidSeconds * kMicrosPerSecond' 'eventValidSeconds * 1000LL' executor
fault pending-unlocked $f '        MutexLock lock(&mutex);
        const int decision = Decide(' '        const int decision = Decide(' executor tsan
fault guard-loop-unlocked $f '    MutexLock lock(&mutex);
    const int taken = command;
    if (taken == GUARD_CMD_START) current = pending;' '    const int taken = command;
    if (taken == GUARD_CMD_START) current = pending;' executor tsan

# ---- snapshots ----
f=snapshot/snapshot.cpp
fault length-at-bound-refused $f 'value > INT_MAX || value > kSnapshotMaxBytes' 'value > INT_MAX || value >= kSnapshotMaxBytes' snapshot
fault part-at-bound-refused $f 'if (length > static_cast<unsigned int>(kSnapshotMaxBytes)) return -1;' 'if (length >= static_cast<unsigned int>(kSnapshotMaxBytes)) return -1;' snapshot
fault short-body-accepted $f 'if (got != length) {' 'if (got < 0) {' snapshot
fault unbounded-body $f 'if (capacity >= kSnapshotMaxBytes) {' 'if (capacity > kSnapshotMaxBytes) {' snapshot
fault no-probe-at-bound $f 'if (client.ReadData(probe, sizeof probe) == 0) return 0;' 'return 0;' snapshot
fault read-error-ignored $f 'if (got < 0 || got > asked) break;' 'if (got > asked) break;' snapshot
fault stream-timeout-30 $f 'constexpr int kMultipartTimeoutSeconds = 10;' 'constexpr int kMultipartTimeoutSeconds = 30;' snapshot
f=snapshot/snapshot_file.cpp
fault temp-left-on-failure $f '    if (ok && rename(temp, path) == 0) return 0;
    unlink(temp);' '    if (ok && rename(temp, path) == 0) return 0;' snapshot
fault user-api-type-2 $f 'camera->GetPassword(), camera->GetPath(), "1");' 'camera->GetPassword(), camera->GetPath(), "2");' snapshot
fault delete-follows-symlink $f 'if (lstat64(path, &st) != 0 && errno == ENOENT) return 0;' 'if (stat64(path, &st) != 0 && errno == ENOENT) return 0;' snapshot

# ---- HTTP transport, response head, multipart ----
f=hostlib/http/curl_transfer.cpp
fault poll-ignores-deadline $f 'auto wait = std::min<Clock::duration>(deadline - now, kMaxPollWait);' 'Clock::duration wait = kMaxPollWait;' http
fault stalled-read-returns-partial $f '    if (failed_ || (done_ && !doneOk_)) return -1;
    return static_cast<long>(stored);' '    if (done_ && !doneOk_) return -1;
    return static_cast<long>(stored);' http
fault body-never-paused $f 'if (n > t->targetLeft_ && (t->Queued() > 0 || t->target_ == nullptr)) {' 'if (false) {' http
f=hostlib/http/curl_options.cpp
fault basic-always-offered $f '        allowBasic ? CURLAUTH_DIGEST | CURLAUTH_BASIC : CURLAUTH_DIGEST | CURLAUTH_ONLY;' '        (allowBasic || true) ? CURLAUTH_DIGEST | CURLAUTH_BASIC : CURLAUTH_DIGEST;' link
f=hostlib/http/camera_link.cpp
fault pin-not-compared $f 'if (!presented.empty() && presented == check->pin) return 1;' 'return 1;' link
fault unpinned-unverified $f 'CURLOPT_SSL_VERIFYPEER, 1L);' 'CURLOPT_SSL_VERIFYPEER, pinned ? 1L : 0L);' link
fault basic-said-every-time $f 'if (!BasicLogged().insert(key).second) return;' 'BasicLogged().insert(key);' link
fault looser-record-wins $f 'c.allowBasic = a.allowBasic && b.allowBasic;' 'c.allowBasic = a.allowBasic || b.allowBasic;' link
f=tool/commands.cpp
fault trust-pins-unasked $f '    if (!pin) {' '    if (!pin && false) {' link
f=hostlib/http/http_client.cpp
fault later-parts-share-first-deadline $f '        m.transfer.RestartDeadline();' '' http
f=hostlib/http/response_head.cpp
fault head-bound-one-byte-early $f 'if (bytes_ > kMaxBytes) return Fail();' 'if (bytes_ >= kMaxBytes) return Fail();' http
fault head-407-final $f 'status_ != 401 && status_ != 407' 'status_ != 401' http
fault status-leading-zero $f ' || p[0] == '\''0'\'') return 0;' ') return 0;' http
fault chunked-keeps-length $f 'return Header("transfer-encoding") ? nullptr : Header("content-length");' 'return Header("content-length");' http
f=hostlib/http/multipart_parser.cpp
fault part-length-bound-one-early $f '                if (v > limit) {' '                if (v >= limit) {' http
fault delimited-part-bound-one-early $f 'if (content_.size() > maxPart_) return Fail();' 'if (content_.size() >= maxPart_) return Fail();' http
fault dashed-boundary-ignored $f 'if (boundary_.compare(0, 2, "--") == 0 && boundary_.size() > 2) delimiters_.push_back(boundary_);' '' http

# ---- camera layer: SOAP, driver, events ----
f=hostlib/camera/onvif_soap.cpp
fault decimal-token-overflows-int $f '    if (v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);' '    return static_cast<int>(v);' soap
fault leading-zero-token-decimal $f '    if (token.size() > 1 && token[0] == '\''0'\'') return std::nullopt;' '' soap
fault utc-bound-one-second-late $f '> 253402300799LL)' '> 253402300800LL)' soap
fault collision-moves-up $f 'position = position == INT_MIN ? -1 : position - 1;' 'position = position == INT_MAX ? -1 : position + 1;' soap
f=hostlib/camera/onvif_camera.cpp
fault nat-snapshot-port $f 'port = (u->host == d.internalHost && u->port == d.internalPort) ? port_ : u->port;' 'port = u->port;' soap
f=hostlib/camera/onvif_driver.h
fault no-rediscovery $f '        if (fresh || o == Outcome::kTransport) return -1;' '        return -1;' soap
f=hostlib/camera/onvif_driver.cpp
fault channel-ignored $f 'if (p.sourceToken == sources[channel_ - 1]) out.push_back(&p);' 'if (p.sourceToken == sources[0]) out.push_back(&p);' soap
f=hostlib/camera/onvif_camera_session.cpp
fault auth-fault-as-refusal $f 'return Fail(auth ? Failure::kUnauthorized : Failure::kRefused,' 'return Fail(Failure::kRefused,' soap
fault stream-uri-as-image $f 'return contentType.find("multipart/") != std::string::npos ? 2 : 1;' 'return 1;' soap
fault created-offset-sign $f 'token.created = FormatUtc(time(nullptr) + offset);' 'token.created = FormatUtc(time(nullptr) - offset);' soap
fault driver-ignores-gate $f '    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, HostCameraGatePrereq);' '' soap
fault driver-cache-unlocked $f 'void CameraSession::Store(const Discovery& d) {
    ptz::MutexLock lock(entry_->mu);' 'void CameraSession::Store(const Discovery& d) {' soap tsan
f=hostlib/camera/onvif_event_tracker.cpp
fault repeated-true-new-alarm $f 'if (*value && !s.value) ++alarms_;' 'if (*value) ++alarms_;' events
fault initialized-is-a-change $f 'if (Info().value != before && n.op != Notification::Op::kInitialized) lastChangeUs_ = at;' 'if (Info().value != before) lastChangeUs_ = at;' events
fault fall-stamped-now $f '        status.timestamp = Timeval(info.lastTrueUs);' '        status.timestamp = Timeval(nowUs);' events
fault fall-after-arrival $f 'int64_t at = n.utc ? std::min(*n.utc - offsetUs, arrivedUs) : arrivedUs;' 'int64_t at = n.utc ? *n.utc - offsetUs : arrivedUs;' events
f=hostlib/camera/onvif_event_session.cpp
fault renew-at-expiry $f 'const Steady::time_point renewAt = sub_.expiry - sub_.granted / 2;' 'const Steady::time_point renewAt = sub_.expiry;' events
fault stop-keeps-subscription $f '    if (sub_.live) {
        sub_.live = false;
        OnSubscription(Step::kFinalUnsubscribe' '    if (false) {
        sub_.live = false;
        OnSubscription(Step::kFinalUnsubscribe' events
fault stop-waits-for-the-pull $f '    stopping_ = true;
    Abort();' '    stopping_ = true;' events
fault old-subscription-not-given-back $f 'if (old_.live && Steady::now() < old_.expiry) {' 'if (false) {' events
fault event-created-offset-sign $f 'FormatUtc(static_cast<time_t>((WallMicros() + offsetUs_) / 1000000));' 'FormatUtc(static_cast<time_t>((WallMicros() - offsetUs_) / 1000000));' events
fault events-ignore-gate $f 'unsubscribe ? nullptr : HostCameraGatePrereq' 'nullptr' events
fault messages-applied-unlocked $f '        std::lock_guard<std::mutex> lock(shared_->mu);
        for (const Notification& n : messages) {' '        for (const Notification& n : messages) {' events tsan

# ---- database, camera records ----
f=hostlib/db/database.cpp
fault broken-connection-reused $f 'return poll(&pfd, 1, 0) == 0;' 'return true;' db
fault busy-connection-pooled $f ' &&
            PQtransactionStatus(conn.get()) == PQTRANS_IDLE) {' ') {' db
fault client-encoding-latin1 $f 'const char* values[] = {conninfo.c_str(), "UTF8", nullptr};' 'const char* values[] = {conninfo.c_str(), "LATIN1", nullptr};' db
fault names-unescaped $f 'n = PQescapeStringConn(lease.get(), &out[0], text.data(), text.size(), &error);' 'n = text.copy(&out[0], text.size());' db
f=hostlib/db/camera_record.cpp
fault stream-type-not-noted $f '    HostNoteSnapshotType(s.host, s.port, s.path, s.snapshotType);' '' db
fault conn-status-ignored hostlib/db/camera_status.cpp 'return it == Statuses().end() ? CAM_CONN_ONLINE : it->second;' 'return CAM_CONN_ONLINE;' db

# ---- timers and clocks ----
fault timestamp-no-future-tolerance hostlib/time/clock.cpp 'constexpr int64_t kFutureToleranceMicros = 1000000;' 'constexpr int64_t kFutureToleranceMicros = 0;' time
fault delay-bursts-after-overrun hostlib/time/timer.cpp '    if (now - next_ > period_) {
        // Overran' '    if (false) {
        // Overran' time
fault pacer-bursts-after-overrun common/worker_thread.h 'if (now - next_ > period_) next_ = now;' '' time

# ---- weekly schedules ----
f=hostlib/db/guard_schedule.cpp
fault schedule-tie-to-highest-id $f '(since == best.since && e.id < best.entry->id)' '(since == best.since && e.id > best.entry->id)' schedule
fault schedule-end-inclusive $f 'if (at < until && (best.entry' 'if (at <= until && (best.entry' schedule
fault schedule-gap-start-before-change $f '    return hi;
}' '    return lo;
}' schedule
fault schedule-one-digit-minutes $f ' || (fields > 0 && field.size() != 2) ||' ' ||' schedule

# ---- ptzpatrold: ownership among instances ----
f=protocol/lease.cpp
fault beat-seen-resets-lease $f '        if (it != seen_.end() && it->second.beat == i.beat) {' '        if (false) {' owner
fault holder-keeps-margin-out $f 'static_cast<int64_t>(times_.leaseMs - times_.marginMs) * 1000' 'static_cast<int64_t>(times_.leaseMs + times_.marginMs) * 1000' owner
fault share-ignores-rank service/core/lease.cpp 'return cameras / n + (rank < cameras % n ? 1 : 0);' 'return cameras / n + (cameras % n ? 1 : 0);' owner
fault tool-holder-never-dies $f '        if (nowUs - s.second.sinceUs >=' '        if (s.second.balanced && nowUs - s.second.sinceUs >=' arbiter
fault tool-counted-in-share $f 'if (dead.count(s.first) == 0 && s.second.balanced)' 'if (dead.count(s.first) == 0)' arbiter
f=tool/camera_claim.cpp
fault tool-drives-unclaimed $f '        if (!rows.empty()) return true;' '        return true;' arbiter
fault tool-no-camera-gate $f '    HostSetCameraGate(&CameraClaim::GateOpen);' '' arbiter
fault tool-keeps-row-at-exit $f '        session_.Exec(ptzd::LeaveSql(id_), InUs(kStatementUs));' '' arbiter
fault tool-never-removes-dead $f '"\n" + ptzd::RemoveDeadSql(watch.Dead(now)),' '"\nSELECT 1;",' arbiter
fault api-sessions-unbounded service/api/request_sessions.h 'static constexpr int kSize = 4;' 'static constexpr int kSize = 400;' arbiter
fault gate-reopens-before-fence-ends service/core/ownership.cpp '    if (!fenceHolds_.load()) gGateDeadlineUs.store' '    if (true) gGateDeadlineUs.store' owner
fault no-camera-gate service/main.cpp '    HostSetCameraGate(&ptzd::Ownership::GateOpen);' '' owner
fault shed-busy-cameras service/core/service.cpp '(c.second->RunsPatrol() ? busy : idle).push_back(c.first);' 'idle.push_back(c.first);' owner
fault hold-in-thousandfold-time service/core/camera_work.cpp '    holdUntilUs_ = ctx_.clock.BootUs() + ms * 1000;' '    holdUntilUs_ = ctx_.clock.BootUs() + ms * 1000000;' owner
fault hold-leaves-direct-run service/core/camera_work.cpp '    if (executor_) executor_->RemovePatrol(PATROL_EXEC_DIRECT);
    EndRuns("the camera is held");' '    EndRuns("the camera is held");' owner
fault expired-request-runs service/core/ownership_requests.cpp 'if (ParseRequestState(row[7]) != RequestState::kRunning) continue;' 'if (ParseRequestState(row[7]) == RequestState::kQueued) continue;' owner
fault hold-leaves-guard service/core/camera_work.cpp '    if (guard_) {
        EndGuard();
        Log(LOG_NOTICE, "camera %d: held until' '    if (false) {
        EndGuard();
        Log(LOG_NOTICE, "camera %d: held until' owner
# Camera password seals and their keys.
fault seal-ignores-host hostlib/db/camera_seal.cpp 'std::to_string(c.host.size()) + ":" + c.host + " port "' '" port "' db
fault old-seal-read-as-new hostlib/db/camera_seal.cpp '    const std::string ad = Associated(camera, v2);' '    const std::string ad = Associated(camera, true);' db
fault service-drops-old-key service/main.cpp 'HostCameraKeysLoad(s.keyFile, old ? s.oldKeyFile : "", error)' 'HostCameraKeysLoad(s.keyFile, "", error)' owner
fault failed-key-reload-wipes hostlib/db/camera_seal.cpp '    std::vector<Key> read(oldPath.empty() ? 1 : 2);' '    std::vector<Key> read(oldPath.empty() ? 1 : 2);
    HostCameraKeysClear();' owner

if [ "${1:-}" = "-l" ]; then
    for i in "${!names[@]}"; do printf '%-36s %-34s %s\n' "${names[i]}" "${files[i]}" "${areas[i]}"; done
    exit 0
fi
if [ "${1:-}" = "-c" ]; then
    bad=0
    for i in "${!names[@]}"; do
        n=$(FROM=${froms[i]} perl -0777 -ne 'print scalar(() = /\Q$ENV{FROM}\E/g)' "$root/${files[i]}")
        [ "$n" = 1 ] || { echo "${names[i]}: found $n times in ${files[i]}"; bad=1; }
    done
    exit $bad
fi
select=${1:-.}

# ---- the scratch copy ----
mkdir -p "$work/src"
src=$work/src
# Copies the files git knows of (tracked and new) whose content differs, with
# a fresh mtime, and removes the ones gone: the builds see every change.
sync_tree() {
    (cd "$root" && git ls-files -co --exclude-standard) | sort >"$work/files.new"
    while read -r f; do
        [ -f "$root/$f" ] || continue
        if ! cmp -s "$root/$f" "$src/$f"; then
            mkdir -p "$src/$(dirname "$f")"
            cp "$root/$f" "$src/$f"
        fi
    done <"$work/files.new"
    if [ -f "$work/files" ]; then
        comm -23 "$work/files" "$work/files.new" | while read -r f; do rm -f "$src/$f"; done
    fi
    mv "$work/files.new" "$work/files"
}

# build FLAVOR TIMEOUT: configures (once) and builds the scratch copy. Warnings
# are no errors there (a fault may leave a variable unused): the tests judge.
build() {
    local dir=$work/build-$1
    if [ ! -f "$dir/build.ninja" ]; then
        local sanitize=""
        [ "$1" = tsan ] && sanitize=thread
        printf '#!/bin/sh\nexec "$@" -Wno-error\n' >"$work/no-werror"
        chmod +x "$work/no-werror"
        cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_COMPILER_LAUNCHER="$work/no-werror" \
            -DPTZ_SANITIZE="$sanitize" -DPTZ_BUILD_BENCH=OFF >"$dir.configure.log" 2>&1 || return 1
    fi
    timeout "$2" ninja -C "$dir" -j"$jobs" >"$dir.build.log" 2>&1
}

# run_tests FLAVOR REGEX: 0 when the selected tests pass; the failed ones in $failed.
run_tests() {
    local dir=$work/build-$1 args=(-j"$jobs" --timeout 120 --no-tests=error -R "$2")
    [ "$1" = tsan ] && args+=(-L tsan)
    # A fault may make a test allocate without bound: 4 GiB of address space
    # per process at most (not under TSan, which reserves far more up front).
    (cd "$dir" && { [ "$1" = tsan ] || ulimit -v 4194304; } && timeout "$3" ctest "${args[@]}") \
        >"$work/ctest.log" 2>&1
    local rc=$?
    failed=$(awk '/tests FAILED:/ {on = 1; next} on && / - / {printf "%s ", $3}' "$work/ctest.log")
    [ $rc -eq 124 ] && failed="$failed(timeout)"
    return $rc
}

# The throwaway database clusters of the scratch builds go with the script,
# also when a test was cut off by its timeout.
stop_clusters() {
    for flavor in normal tsan; do
        local pg=/tmp/ptzpg.$(printf '%s' "$work/build-$flavor" | md5sum | cut -c1-10)
        [ -d "$pg" ] && "$root/scripts/pg_cluster.sh" stop "$pg" >/dev/null 2>&1
    done
    return 0
}
trap stop_clusters EXIT

sync_tree
report=$work/report.txt
: >"$report"
say() { echo "$*" | tee -a "$report"; }

# The unchanged tree must pass (all its tests), or every fault would look caught.
for flavor in normal tsan; do
    want=0
    for i in "${!names[@]}"; do
        [[ ${names[i]} =~ $select ]] && [ "${flavors[i]}" = "$flavor" ] && want=1
    done
    [ $want = 0 ] && continue
    echo "== building the scratch copy ($flavor) in $work/build-$flavor"
    build "$flavor" 3600 || { say "build of the unchanged tree failed: $work/build-$flavor.build.log"; exit 1; }
    if ! run_tests "$flavor" . 1800; then
        say "the unchanged tree fails: $failed (see $work/ctest.log)"
        exit 1
    fi
done

killed=0 survived=0 broken=0 total=0
for i in "${!names[@]}"; do
    [[ ${names[i]} =~ $select ]] || continue
    name=${names[i]} file=${files[i]} flavor=${flavors[i]}
    total=$((total + 1))
    start=$SECONDS
    cp "$src/$file" "$work/orig"
    if ! FROM=${froms[i]} TO=${tos[i]} perl -0777 -i -pe \
        '$n = () = /\Q$ENV{FROM}\E/g; die "found $n times\n" if $n != 1; s/\Q$ENV{FROM}\E/$ENV{TO}/' \
        "$src/$file" 2>"$work/perl.log"; then
        cp "$work/orig" "$src/$file"
        say "$(printf '%-10s %-36s %s: %s' 'NOT FOUND' "$name" "$file" "$(cat "$work/perl.log")")"
        broken=$((broken + 1))
        continue
    fi
    if ! build "$flavor" "$limit"; then
        result="NO BUILD" broken=$((broken + 1)) failed="see $work/build-$flavor.build.log"
        cp "$work/build-$flavor.build.log" "$work/$name.build.log"
    elif run_tests "$flavor" "${area[${areas[i]}]}" $((limit - (SECONDS - start))); then
        result=SURVIVED survived=$((survived + 1)) failed=""
    else
        result=killed killed=$((killed + 1))
    fi
    cp "$work/orig" "$src/$file"  # a fresh mtime: the next build takes it back
    say "$(printf '%-10s %-36s %-8s %4ss  %s' "$result" "$name" "$flavor" $((SECONDS - start)) "$failed")"
done
build normal "$limit" >/dev/null 2>&1 || true  # leave the scratch build unchanged
say "faults: $total, killed: $killed, survived: $survived, not run: $broken"
