// ptzpatrol: the library's patrols, guards and snapshots from the command
// line, through the public headers and our host layer (libptzhost), as a host
// program would use them. See `ptzpatrol --help` and README.md.
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "audit_record.h"
#include "commands.h"
#include "common/ptzpatrol_config.h"
#include "head_commands.h"
#include "hostlib/camera/onvif_camera.h"
#include "hostlib/http/camera_link.h"
#include "usage.h"

using namespace ptztool;

namespace {

// The footer of the top-level help only; every subcommand's footer points back here.
const char* const kExitCodes =
    "Exit codes: 0 ok, 64 bad arguments, 65 unknown id (camera, patrol, preset), 66 password "
    "or token file unusable, 68 camera does not answer, 69 PostgreSQL unreachable (also when "
    "ptzpatrold reports it), 70 internal error, 73 output file not written, 74 database "
    "statement failed, 75 "
    "ptzpatrold unreachable, 76 camera refused the request or the snapshot failed, 77 camera "
    "refused the user name or password, 78 no ptzpatrol tables (run init-db), 79 ptzpatrold gave "
    "no status, 80 key file unusable, 81 a camera's sealed password does not open, 82 the camera "
    "is not free (driven by ptzpatrold or another ptzpatrol, held, its run stopped, or its lease "
    "lost), 130 stopped by Ctrl-C.";

// What every subcommand's help adds: the options of the whole tool and where
// the exit codes are.
std::string SubcommandFooter(CLI::App& app) {
    // Lists the tool-wide options for every subcommand's help. --help and --version are left out.
    std::string text = "Global options (before or after the command):";
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_name() == "--help" || o->get_name() == "--version") continue;
        // All of an option's names, as "-v,--verbose". An option taking a value adds its type
        // name, as "--camera-timeout MS".
        std::string name = o->get_name(false, true);
        if (o->get_items_expected_max() > 0) name += " " + o->get_type_name();
        // Descriptions line up at column 28: "--json" (6 chars) gets 22 spaces, and a name of 28
        // chars or more gets one space.
        text += "\n  " + name + std::string(name.size() < 28 ? 28 - name.size() : 1, ' ') +
                o->get_description();
    }
    return text + "\nExit codes: see 'ptzpatrol --help'.";
}

// Walks the subcommand tree to every depth. main calls it after all commands are declared, so
// every subcommand gets the footer.
void SetFooters(CLI::App* app, const std::string& footer) {
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
        sub->footer(footer);
        SetFooters(sub, footer);
    }
}

// What the command line sets.
struct Args {
    // The stored work of the one command given; main runs it after parsing.
    std::function<int()> command;
    CameraAddOptions add;
    // Fields such as camId are shared by many subcommands, since only one of them is parsed per
    // line.
    int camId = 0, patrolId = 0;
    bool pin = false;
    std::string oldKeyFile;
    std::string name;
    // -1 until --stay is given; --stay is required by patrol create.
    int stay = -1;
    std::vector<std::string> positions;
    RunOptions runOptions;
    // The default --for of hold, 300 s as its help says.
    int holdSeconds = 300;
    GuardOptions guardOptions;
    ScheduleAddOptions entry;
    int entryId = 0;
    DaemonOptions daemon;
    std::string output;
};

// `camera set ID`: each option given is changed, the others kept.
template <typename Changes>
void DeclareCameraSet(CLI::App* camera, Args& a, const Changes& changes) {
    // One subcommand declares both the camera fields and the head options from
    // DeclareCameraHeadSet.
    CLI::App* set = camera->add_subcommand(
        "set",
        "Change a camera's name, address, user, vendor or password (from --password-file or "
        "$PTZ_CAMERA_PASSWORD, needed again when host, port or user change)");
    set->add_option("ID", a.camId, "Camera id")->required();
    set->add_option("--name", a.add.name, "What people call it ('' none)");
    set->add_option("--host", a.add.host, "Address of the camera");
    set->add_option("--port", a.add.port, "HTTP port");
    set->add_option("--user", a.add.user, "User name");
    set->add_option("--vendor", a.add.vendor, "onvif or userdefined");
    set->add_option("--path", a.add.path, "userdefined: request path of the image");
    set->add_option("--password-file", a.add.passwordFile, "File whose first line is the password");
    const CameraHeadSet head = DeclareCameraHeadSet(set);
    changes(set, [&a, set, head] {
        // Only options that appeared go into the CameraEdit, so the fields left out are kept.
        CameraEdit e;
        const auto given = [set](const char* name) { return set->count(name) > 0; };
        if (given("--name")) e.name = a.add.name;
        if (given("--host")) e.host = a.add.host;
        if (given("--port")) e.port = a.add.port;
        if (given("--user")) e.user = a.add.user;
        if (given("--vendor")) e.vendor = a.add.vendor;
        if (given("--path")) e.path = a.add.path;
        // Head settings alone change nothing else.
        const bool others = e.name || e.host || e.port || e.user || e.vendor || e.path ||
                            given("--password-file") || !head.given();
        const int done = others ? CameraSet(a.camId, e, a.add.passwordFile) : static_cast<int>(kOk);
        // Head settings are written only after CameraSet returned kOk or was skipped. A failing
        // code from CameraSet is returned as is.
        return done == kOk ? head.apply(a.camId) : done;
    });
}

// The tool's commands and their options: each command's callback leaves the
// work to do in a.command, run by main once the whole line is read.
void DeclareCommands(CLI::App& app, Args& a) {
    // The callback only stores f in a.command; nothing runs during parsing.
    const auto on = [&a](CLI::App* sub, std::function<int()> f) {
        sub->callback([&a, f] { a.command = f; });
    };
    // A command that changes cameras, patrols or schedules tells the
    // service's instances and consoles itself (ptzd::NotifyChange), once done.
    const auto changes = on;

    // Commands that capture nothing, like InitDb here, run with no option values.
    on(app.add_subcommand("init-db", "Create the tables (idempotent)"), [] { return InitDb(); });

    CLI::App* camera = app.add_subcommand("camera", "Cameras: add, list, password, remove, set, trust, rekey");
    // "camera" needs exactly one of its subcommands.
    camera->require_subcommand(1);
    CLI::App* cameraAdd = camera->add_subcommand(
        "add",
        "Add a camera. The password comes from --password-file or $PTZ_CAMERA_PASSWORD, never the "
        "command line; with a key (--key-file) it is stored sealed");
    cameraAdd->add_option("--host", a.add.host, "Address of the camera")->required();
    cameraAdd->add_option("--port", a.add.port, "HTTP port (default 80)");
    cameraAdd->add_option("--user", a.add.user, "User name");
    cameraAdd->add_option("--password-file", a.add.passwordFile,
                          "File whose first line is the password");
    cameraAdd->add_option("--vendor", a.add.vendor,
                          "onvif (default) or userdefined (HTTP image, no PTZ)");
    cameraAdd->add_option("--channel", a.add.channel, "Video source, 1-based (onvif)");
    // --id accepts only positive numbers; left out, CameraAdd picks the next free id.
    cameraAdd->add_option("--id", a.add.id, "Camera id (default: the next free one)")
        ->check(CLI::PositiveNumber);
    cameraAdd->add_option("--path", a.add.path, "userdefined: request path of the image");
    cameraAdd->add_option("--fetch", a.add.fetch, "userdefined: image (default) or stream (MJPEG)");
    cameraAdd->add_option("--reso", a.add.reso, "Snapshot resolution WxH (onvif: picks the profile)");
    cameraAdd->add_flag("--https", a.add.https,
                        "Reach it over HTTPS (its certificate verified with --camera-ca-file, or "
                        "pinned by 'camera trust')");
    cameraAdd->add_flag("--allow-basic", a.add.allowBasic,
                        "Answer a challenge for HTTP Basic with the password (else Digest only)");
    cameraAdd->add_option("--name", a.add.name, "What people call it (shown with its id)");
    changes(cameraAdd, [&a] { return CameraAdd(a.add); });
    on(camera->add_subcommand("list", "List the cameras"), [] { return CameraList(); });
    CLI::App* cameraPassword = camera->add_subcommand(
        "password",
        "Store a camera's password anew (from --password-file or $PTZ_CAMERA_PASSWORD), sealed "
        "for its host, port and user with a key");
    cameraPassword->add_option("ID", a.camId, "Camera id")->required();
    cameraPassword->add_option("--password-file", a.add.passwordFile,
                               "File whose first line is the password");
    // Reuses camId and passwordFile, the same fields camera add and camera set use.
    changes(cameraPassword, [&a] { return CameraPassword(a.camId, a.add.passwordFile); });
    CLI::App* cameraRemove = camera->add_subcommand("remove", "Remove a camera and its patrols");
    cameraRemove->add_option("ID", a.camId, "Camera id")->required();
    changes(cameraRemove, [&a] { return CameraRemove(a.camId); });
    DeclareCameraSet(camera, a, changes);
    CLI::App* trust = camera->add_subcommand(
        "trust", "Show the SHA-256 of the certificate an HTTPS camera presents; pin it with --yes");
    trust->add_option("ID", a.camId, "Camera id")->required();
    trust->add_flag("--yes", a.pin, "Pin the certificate shown: the camera is trusted with it alone");
    changes(trust, [&a] { return CameraTrust(a.camId, a.pin); });
    CLI::App* rekey = camera->add_subcommand(
        "rekey",
        "Seal every stored camera password with the key of --key-file, in one transaction: those "
        "in clear text, and those sealed with --old-key-file (or this key) again");
    rekey->add_option("--old-key-file", a.oldKeyFile, "The key the passwords are sealed with now")
        ->type_name("FILE");
    changes(rekey, [&a] { return CameraRekey(a.oldKeyFile); });

    CLI::App* presets = app.add_subcommand("presets", "The presets the camera reports");
    // CAMID is optional here because the save, rename and remove subcommands hang under presets
    // too.
    presets->add_option("CAMID", a.camId, "Camera id");
    presets->callback([&a, presets] {
        // When a subcommand was given, presets leaves a.command as that subcommand stored it.
        if (!presets->get_subcommands().empty()) return;  // save, rename, remove
        // Whether CAMID appeared is captured at parse time. "presets" with nothing after it
        // becomes a kUsage error when the command runs.
        const bool camera = presets->count("CAMID") > 0;
        a.command = [&a, camera]() -> int {
            if (!camera) throw Error{kUsage, "presets takes CAMID (or save, rename, remove)"};
            return Presets(a.camId);
        };
    });
    // Adds move to the top level and save, rename and remove under presets, with the same deferred
    // callbacks.
    DeclareHeadCommands(app, presets, on);

    CLI::App* patrol = app.add_subcommand("patrol", "Patrols: create, list, show, delete");
    // "patrol" needs exactly one of its subcommands.
    patrol->require_subcommand(1);
    CLI::App* create =
        patrol->add_subcommand("create", "Save a patrol of the camera's presets, in order");
    create->add_option("CAMID", a.camId, "Camera id")->required();
    create->add_option("NAME", a.name, "Patrol name")->required();
    create
        ->add_option("PRESETS", a.positions, "POSITION or POSITION:NAME (default: the camera's name)")
        ->required();
    create->add_option("--stay", a.stay, "Seconds at each preset (0 to 2147)")->required();
    // [&] holds a by reference; a lives in main until the command has run.
    changes(create, [&] { return PatrolCreate(a.camId, a.name, a.stay, a.positions); });
    CLI::App* list = patrol->add_subcommand("list", "Ids and names of a camera's patrols");
    list->add_option("CAMID", a.camId, "Camera id")->required();
    on(list, [&a] { return PatrolList(a.camId); });
    CLI::App* show = patrol->add_subcommand(
        "show", "Load a patrol: presets the camera no longer has are dropped, and said so");
    show->add_option("ID", a.patrolId, "Patrol id")->required();
    on(show, [&a] { return PatrolShow(a.patrolId); });
    CLI::App* del = patrol->add_subcommand("delete", "Delete a patrol");
    del->add_option("ID", a.patrolId, "Patrol id")->required();
    changes(del, [&a] { return PatrolDelete(a.patrolId); });

    CLI::App* run = app.add_subcommand(
        "run",
        "Run a patrol once as a direct request, printing each move; Ctrl-C stops it (exit 130). "
        "When a ptzpatrold serves the database the camera's owner runs it");
    run->add_option("PATROL", a.patrolId, "Patrol id")->required();
    run->add_option("--snapshots", a.runOptions.snapshotDir,
                    "Take a snapshot after each move, into DIR");
    on(run, [&] { return Run(a.patrolId, a.runOptions); });

    CLI::App* stop = app.add_subcommand(
        "stop", "Stop the direct run on a camera (through the camera's ptzpatrold)");
    stop->add_option("CAMID", a.camId, "Camera id")->required();
    // Stop and release send 0 as the request's number; hold sends its --for seconds.
    on(stop, [&a] { return CameraRequest(ptzd::RequestKind::kStop, a.camId, 0); });
    CLI::App* hold = app.add_subcommand(
        "hold",
        "Hold a camera for steering by hand: whatever runs on it ends, and nothing starts until "
        "the hold ends or is released (through the camera's ptzpatrold)");
    hold->add_option("CAMID", a.camId, "Camera id")->required();
    hold->add_option("--for", a.holdSeconds, "Seconds (1 to 86400, default 300)");
    on(hold, [&] { return CameraRequest(ptzd::RequestKind::kHold, a.camId, a.holdSeconds); });
    CLI::App* release = app.add_subcommand(
        "release", "End a camera's hold: its guard judges the schedule at once");
    release->add_option("CAMID", a.camId, "Camera id")->required();
    on(release, [&a] { return CameraRequest(ptzd::RequestKind::kRelease, a.camId, 0); });

    CLI::App* guard = app.add_subcommand(
        "guard",
        "Guard a patrol: runs it from a schedule entry and two events. Reads lines on stdin: "
        "'first on|off', 'second on|off', 'direct ID' (a direct request), 'direct stop', 'quit'. "
        "End of input or Ctrl-C (exit 130) stops it");
    guard->add_option("PATROL", a.patrolId, "Patrol id")->required();
    // --mode is required; the other guard options keep their defaults from GuardOptions.
    guard->add_option("--mode", a.guardOptions.mode, "continuous, first, second, any (or off)")
        ->required();
    guard->add_option("--repeat", a.guardOptions.repeat,
                      "Runs per start (0: without end; default 1)");
    guard->add_option("--pause", a.guardOptions.pauseMinutes,
                      "Pause after the runs in continuous mode, minutes (default 1)");
    guard->add_option("--event-valid", a.guardOptions.eventValidSeconds,
                      "How long an event counts, seconds (default 10)");
    guard->add_option("--snapshots", a.guardOptions.snapshotDir,
                      "Take a snapshot after each move, into DIR");
    on(guard, [&] { return Guard(a.patrolId, a.guardOptions); });

    CLI::App* schedule = app.add_subcommand(
        "schedule", "Weekly guard schedules that ptzpatrold follows: add, list, remove");
    schedule->require_subcommand(1);
    CLI::App* scheduleAdd = schedule->add_subcommand(
        "add",
        "Add an entry: on DAYS from FROM to TO (server time zone; TO exclusive, at or before FROM: "
        "the next day; equal: a whole day) guard PATROL in MODE. Of overlapping entries the one "
        "started last is in force");
    scheduleAdd->add_option("CAMID", a.entry.camId, "Camera id")->required();
    scheduleAdd->add_option("--patrol", a.entry.patrolId, "Patrol id (of this camera)")->required();
    scheduleAdd->add_option("--mode", a.entry.mode, "continuous, first, second, any (or off)")
        ->required();
    // Each entry option left out keeps the default from ScheduleAddOptions.
    scheduleAdd->add_option("--days", a.entry.days, "mon,tue,... or mon-fri, or all (default)");
    scheduleAdd->add_option("--from", a.entry.from, "Start, HH:MM[:SS] (default 00:00)");
    scheduleAdd->add_option("--to", a.entry.to, "End, HH:MM[:SS] (default 00:00)");
    scheduleAdd->add_option("--repeat", a.entry.repeat, "Runs per start (0: without end; default 1)");
    scheduleAdd->add_option("--pause", a.entry.pauseMinutes,
                            "Pause after the runs in continuous mode, minutes (default 1)");
    scheduleAdd->add_option("--event-valid", a.entry.eventValidSeconds,
                            "How long an event counts, seconds (default 10)");
    changes(scheduleAdd, [&a] { return ScheduleAdd(a.entry); });
    CLI::App* scheduleList =
        schedule->add_subcommand("list", "A camera's entries; the one in force now is marked");
    scheduleList->add_option("CAMID", a.camId, "Camera id")->required();
    on(scheduleList, [&a] { return ScheduleList(a.camId); });
    CLI::App* scheduleRemove = schedule->add_subcommand("remove", "Remove an entry");
    scheduleRemove->add_option("ID", a.entryId, "Entry id")->required();
    changes(scheduleRemove, [&a] { return ScheduleRemove(a.entryId); });

    CLI::App* status = app.add_subcommand(
        "status",
        "What ptzpatrold does with every camera of the installation, whichever instance owns it: "
        "owner, guard, run, hold, events and last error (from the database); with --daemon, what "
        "one instance says of its own cameras");
    status->add_option("--daemon", a.daemon.address,
                       "Ask the instance at https://HOST:PORT (its certificate verified), or "
                       "http://HOST:PORT or HOST:PORT (plain HTTP) instead");
    status->add_option("--ca-file", a.daemon.caFile,
                       "Verify the instance's HTTPS certificate against the CA certificate(s) in "
                       "FILE (default: the system's)");
    status->add_option("--token-file", a.daemon.tokenFile,
                       "Send the instance's token, read from FILE (owner-only, one line of at "
                       "least 32 characters); never over plain HTTP but to loopback");
    on(status, [&a] {
        // Without --daemon the status comes from the database; with --daemon, from the instance at
        // that address.
        return a.daemon.address.empty() ? InstallationStatus() : Status(a.daemon);
    });

    CLI::App* snapshot = app.add_subcommand(
        "snapshot", "Take a snapshot: into /tmp/ov_snapshot_id_<CAMID>.jpg, or FILE with -o");
    snapshot->add_option("CAMID", a.camId, "Camera id")->required();
    snapshot->add_option("-o,--output", a.output, "Write the image to FILE");
    // Snapshot gets the empty output when -o is not given.
    on(snapshot, [&] { return Snapshot(a.camId, a.output); });

}

}  // namespace

// The order is: declare, then parse, then apply the global settings, then run the stored command,
// then record the audit.
int main(int argc, char** argv) {
    CLI::App app{
        "ptzpatrol: PTZ patrols, guards and snapshots of network cameras.\n"
        "The database comes from the libpq environment (PGHOST, PGPORT, PGDATABASE, PGUSER, ...)."};
    app.name("ptzpatrol");
    app.footer(kExitCodes);
    // A bare "ptzpatrol" is a parse error.
    app.require_subcommand(1);
    // Options a subcommand does not know go up to its parents, so global options work after the
    // command too.
    app.fallthrough();
    app.set_version_flag("--version", "ptzpatrol " PTZPATROL_VERSION, "Print the version and exit");
    bool json = false, verbose = false;
    int timeoutMs = 5000;
    std::string keyFile, caFile;
    app.add_flag("--json", json, "One JSON object per line instead of text");
    app.add_flag("-v,--verbose", verbose, "Also print the library's log lines on stderr");
    // Outside 100 to 600000 ms the value is a parse error.
    app.add_option("--camera-timeout", timeoutMs, "Bound of each camera call, in ms (default 5000)")
        ->check(CLI::Range(100, 600000))
        ->type_name("MS");
    app.add_option("--key-file", keyFile,
                   "Key sealing camera passwords (default $PTZPATROL_KEY_FILE)")
        ->type_name("FILE");
    app.add_option("--camera-ca-file", caFile,
                   "CA certificates (PEM) for HTTPS cameras without a pinned certificate "
                   "(default: the system's)")
        ->type_name("FILE");

    Args a;
    DeclareCommands(app, a);

    // Called only once every subcommand exists.
    SetFooters(&app, SubcommandFooter(app));

    // "ptzpatrol help [COMMAND...]" is "ptzpatrol [COMMAND...] --help".
    std::vector<char*> args(argv, argv + argc);
    // A writable array, because the vector holds char*. It lives until main returns, beyond the
    // parse.
    char helpFlag[] = "--help";
    // "ptzpatrol help camera add" becomes "ptzpatrol camera add --help".
    if (argc > 1 && strcmp(argv[1], "help") == 0) {
        args.erase(args.begin() + 1);
        args.push_back(helpFlag);
    }
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::Success& e) {  // --help, --version
        // For --help and --version, CLI11 prints the text and gives the exit code.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // UsageError may word the problem itself. When it returns empty, CLI11's message is used,
        // folded onto one line.
        std::string words = UsageError(app, static_cast<int>(args.size()), args.data());
        if (words.empty()) {  // CLI11's words, on one line
            words = std::string("ptzpatrol: ") + e.what() + " (see --help)";
            for (char& c : words)
                if (c == '\n') c = ' ';
        }
        fprintf(stderr, "%s\n", words.c_str());
        return kUsage;
    }
    // JSON output, the camera timeout and logging are set only after a successful parse, before
    // any command runs.
    Out::SetJson(json);
    onvif::SetCallTimeoutMs(timeoutMs);
    // LOG_PERROR also copies the library's syslog lines to stderr.
    if (verbose) openlog("ptzpatrol", LOG_PERROR, LOG_USER);
    try {
        // --key-file wins over $PTZPATROL_KEY_FILE; with neither, no key is loaded.
        if (keyFile.empty() && getenv("PTZPATROL_KEY_FILE") != nullptr)
            keyFile = getenv("PTZPATROL_KEY_FILE");
        if (!keyFile.empty()) UseKeyFile(keyFile);
        std::string caError;
        // An unusable CA file stops the run with kNoInput and its error text, before any command
        // runs.
        if (HostCameraCaFileSet(caFile, &caError) != 0) throw Error{kNoInput, caError};
        // When no command was stored, the exit code is kUsage.
        const int code = a.command ? a.command() : kUsage;
        // The audit is recorded with the exit code, whatever code the command returned.
        RecordAudit(code, "");
        return code;
    } catch (const Error& e) {
        fprintf(stderr, "ptzpatrol: %s\n", e.what());
        // A thrown Error gives both its code and its message to the audit, and its code becomes
        // the exit code.
        RecordAudit(e.code, e.what());
        return e.code;
    } catch (const std::exception& e) {
        fprintf(stderr, "ptzpatrol: %s\n", e.what());
        return kSoftware;
    }
}
