// The tool's head commands (see head_commands.h). A move or a preset change
// goes to the camera's live owner as a 'move' or 'preset' request, as run
// and hold do; with no live ptzpatrold the camera is claimed and driven in
// this process.
#include "head_commands.h"

#include <array>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "audit_record.h"
#include "camera_claim.h"
#include "commands.h"
#include "hostlib/camera/onvif_head.h"
#include "hostlib/db/camera_edit.h"
#include "protocol/change.h"
#include "tool.h"

namespace ptztool {

namespace {

using nlohmann::json;

// "PAN,TILT,ZOOM" as three numbers; throws kUsage.
void Triple(const std::string& text, const char* option, json* args) {
    // Reads "0.5,-0.2,0" as pan 0.5, tilt -0.2, zoom 0. Each separator must be a comma, and the
    // stream must end right after the third number. So "1,2" fails to parse, and "1,2,3,4" is
    // rejected by the eof test.
    std::istringstream in(text);
    double v[3];
    char c1 = 0, c2 = 0;
    if (!(in >> v[0] >> c1 >> v[1] >> c2 >> v[2]) || c1 != ',' || c2 != ',' || !in.eof())
        throw Error{kUsage, std::string(option) + " takes PAN,TILT,ZOOM (three numbers), got '" + text + "'"};
    (*args)["pan"] = v[0];
    (*args)["tilt"] = v[1];
    (*args)["zoom"] = v[2];
}

// The request done in this process on the camera's head; its result.
std::string InProcess(const Camera& camera, ptzd::RequestKind kind, const json& a) {
    // A head is built from the camera's stored settings for each request. In the chain below,
    // "stop", "continuous" and "relative" are picked by name, and any other mode, "absolute"
    // included, becomes AbsoluteMove.
    const CameraSettings& c = camera.Settings();
    std::unique_ptr<onvif::Head> head = onvif::NewHead(c.host, c.port, c.username, c.password, c.channel);
    const double pan = a.value("pan", 0.0), tilt = a.value("tilt", 0.0), zoom = a.value("zoom", 0.0);
    const std::string mode = a.value("mode", ""), op = a.value("op", "");
    int made = 0, rc = 0;
    std::string what;
    if (kind == ptzd::RequestKind::kMove) {
        what = mode + " move";
        rc = mode == "stop"         ? head->Stop()
             : mode == "continuous" ? head->ContinuousMove(pan, tilt, zoom,
                                                           static_cast<int>(a.value("seconds", 1.0) * 1000))
             : mode == "relative"   ? head->RelativeMove(pan, tilt, zoom, -1)
                                    : head->AbsoluteMove(pan, tilt, zoom, -1);
    } else if (op == "remove") {
        what = "removing preset";
        rc = head->RemovePreset(a.value("position", 0));
    } else {
        what = "storing preset";
        rc = head->SetPreset(a.value("name", ""), a.value("position", 0), &made);
    }
    // A nonzero return is turned into the camera error for this step, e.g. "storing preset".
    if (rc != 0) ThrowCameraError(camera, what);
    // Only save and set answer JSON with the position and name, which lets HeadRequest print
    // "(preset N)". Every other request answers plain text.
    if (op == "save" || op == "set")
        return json{{"position", made}, {"name", a.value("name", "")}}.dump();
    return what + " done";
}

// Sends `args` to the camera's owner, or does it here with the camera claimed.
int HeadRequest(ptzd::RequestKind kind, int camId, const json& args, const std::string& said) {
    // Audit, then camera load, then the ONVIF check. A camera without an ONVIF head is refused
    // before anything is sent.
    RequireDatabase(true);
    MarkAudit(kind == ptzd::RequestKind::kMove ? ptzd::AuditAction::kMove
                                               : ptzd::AuditAction::kPresetChange,
              camId, args.dump());
    const Camera camera = LoadCamera(camId);
    if (!IsOnvif(camera)) throw Error{kCameraRefused, CameraName(camera.Settings()) + " has no ONVIF head"};
    std::string result;
    // With a live service, the camera's owner gets the request as JSON text. Otherwise the claim
    // is held only for the scope of the in-process request.
    if (ServiceLive()) {
        result = OwnerRequest(kind, camId, args.dump());
    } else {
        CameraClaim claim(camId);
        result = InProcess(camera, kind, args);
    }
    // Parsing runs without exceptions, so a plain-text answer is not an object. Its position
    // counts as 0, and the raw text is emitted as the result.
    const json answer = json::parse(result, nullptr, false);
    const int position = answer.is_object() ? answer.value("position", 0) : 0;
    Out::Emit(CameraName(camera.Settings()) + ": " + said +
                  (position > 0 ? " (preset " + std::to_string(position) + ")" : ""),
              {{"event", ptzd::Name(kind)}, {"camera", camId}, {"result", answer.is_object() ? answer : json(result)}});
    // Only preset changes announce the camera as changed; moves do not.
    if (kind == ptzd::RequestKind::kPreset) ptzd::NotifyChange({"camera", camId, camId, "set"});
    return kOk;
}

// The move options, shared through a shared_ptr with the move callback. seconds defaults to 1 as
// --seconds' help says.
struct MoveArgs {
    int camId = 0;
    double pan = 0, tilt = 0, zoom = 0, seconds = 1;
    std::string to, by;
    bool stop = false;
};

int Move(CLI::App* move, const MoveArgs& m) {
    // Velocities are recognised by whether --pan or --tilt appeared, not by their values, since 0
    // is a valid velocity. --zoom alone counts as no way, so it is a usage error.
    const bool velocity = move->count("--pan") + move->count("--tilt") > 0;
    const int ways = velocity + !m.to.empty() + !m.by.empty() + m.stop;
    // Exactly one way is allowed. For example, "--to 0,0,0 --stop" counts two and is rejected.
    if (ways != 1)
        throw Error{kUsage, "move takes one of --pan/--tilt (velocities), --to, --by or --stop"};
    json args;
    if (m.stop) {
        args["mode"] = "stop";
    } else if (!m.to.empty() || !m.by.empty()) {
        // --to wins the mode choice: "absolute" when --to is given, "relative" when only --by is.
        args["mode"] = m.to.empty() ? "relative" : "absolute";
        Triple(m.to.empty() ? m.by : m.to, m.to.empty() ? "--by" : "--to", &args);
    } else {
        // The duration bound applies only to velocity moves.
        if (m.seconds < 0.1 || m.seconds > 60) throw Error{kUsage, "--seconds must be 0.1 to 60"};
        args = {{"mode", "continuous"}, {"pan", m.pan}, {"tilt", m.tilt}, {"zoom", m.zoom}, {"seconds", m.seconds}};
    }
    // Every pan, tilt or zoom the request carries must lie in [-1, 1], whichever mode set it. A
    // stop carries none and is not checked.
    for (const char* k : {"pan", "tilt", "zoom"})
        if (args.contains(k) && std::fabs(args[k].get<double>()) > 1)
            throw Error{kUsage, std::string(k) + " must be -1 to 1"};
    // The message names the mode, e.g. "continuous move done".
    return HeadRequest(ptzd::RequestKind::kMove, m.camId, args, args["mode"].get<std::string>() + " move done");
}

}  // namespace

void DeclareHeadCommands(CLI::App& app, CLI::App* presets,
                         const std::function<void(CLI::App*, std::function<int()>)>& on) {
    // shared_ptr so the callback keeps the parsed values alive after this function returns.
    auto m = std::make_shared<MoveArgs>();
    CLI::App* move = app.add_subcommand(
        "move", "Steer a camera's head (generic space, -1 to 1): velocities for --seconds, --to a "
                "position, --by an offset, or --stop; the camera is then held for its manual-hold time");
    move->add_option("CAMID", m->camId, "Camera id")->required();
    move->add_option("--pan", m->pan, "Pan velocity");
    move->add_option("--tilt", m->tilt, "Tilt velocity");
    move->add_option("--zoom", m->zoom, "Zoom velocity");
    move->add_option("--seconds", m->seconds, "How long the velocities last (0.1 to 60, default 1)");
    move->add_option("--to", m->to, "Move to PAN,TILT,ZOOM");
    move->add_option("--by", m->by, "Move by PAN,TILT,ZOOM");
    move->add_flag("--stop", m->stop, "Stop the head");
    on(move, [m, move] { return Move(move, *m); });

    // One pair (camera id, name) and one position serve save, rename and remove, because one
    // subcommand runs per line.
    auto p = std::make_shared<std::pair<int, std::string>>();
    auto position = std::make_shared<int>(0);
    CLI::App* save = presets->add_subcommand("save", "Save the head's current position as a new preset");
    save->add_option("CAMID", p->first, "Camera id")->required();
    save->add_option("NAME", p->second, "Preset name")->required();
    on(save, [p] {
        return HeadRequest(ptzd::RequestKind::kPreset, p->first, {{"op", "save"}, {"name", p->second}},
                           "preset '" + p->second + "' saved");
    });
    // Rename goes out as op "set" with the given position, the new name and here false.
    CLI::App* rename = presets->add_subcommand("rename", "Rename a preset (the head must rest at it)");
    rename->add_option("CAMID", p->first, "Camera id")->required();
    rename->add_option("POSITION", *position, "Preset position")->required();
    rename->add_option("NAME", p->second, "New name")->required();
    on(rename, [p, position] {
        return HeadRequest(ptzd::RequestKind::kPreset, p->first,
                           {{"op", "set"}, {"position", *position}, {"name", p->second}, {"here", false}},
                           "renamed '" + p->second + "'");
    });
    CLI::App* remove = presets->add_subcommand("remove", "Remove a preset from the camera");
    remove->add_option("CAMID", p->first, "Camera id")->required();
    remove->add_option("POSITION", *position, "Preset position")->required();
    on(remove, [p, position] {
        return HeadRequest(ptzd::RequestKind::kPreset, p->first, {{"op", "remove"}, {"position", *position}},
                           "preset " + std::to_string(*position) + " removed");
    });
}

CameraHeadSet DeclareCameraHeadSet(CLI::App* set) {
    // Slots 0 to 3 hold --park, --park-after, --manual-hold and --arrival-limit, in that order.
    auto v = std::make_shared<std::array<int, 4>>();
    auto noPark = std::make_shared<bool>(false);
    set->add_option("--park", (*v)[0], "Preset to send the camera to when idle");
    set->add_option("--park-after", (*v)[1], "Idle seconds before it parks (1 to 86400, default 300)");
    set->add_flag("--no-park", *noPark, "No park preset");
    set->add_option("--manual-hold", (*v)[2],
                    "Seconds it is held when steered by hand or elsewhere (0 to 86400, default 60)");
    set->add_option("--arrival-limit", (*v)[3],
                    "Seconds a move may take before it counts as stuck (1 to 120, default 10)");
    // The lambda below copies this array of option names, so it outlives this call.
    const char* names[] = {"--park", "--park-after", "--manual-hold", "--arrival-limit", "--no-park"};
    CameraHeadSet out;
    // True when any head option, --no-park included, appeared on the line.
    out.given = [set, names] {
        for (const char* n : names)
            if (set->count(n) > 0) return true;
        return false;
    };
    out.apply = [set, v, noPark, given = out.given](int camId) {
        // With no head option given, apply does no database work and returns kOk.
        if (!given()) return static_cast<int>(kOk);
        // The conflict and --park checks run before the database is touched.
        if (*noPark && set->count("--park") > 0) throw Error{kUsage, "--park and --no-park exclude each other"};
        if (set->count("--park") > 0 && (*v)[0] < 1) throw Error{kUsage, "--park takes a preset position (1 or more)"};
        // Only the fields whose options appeared are set. --no-park stores park 0 and is applied
        // after --park, but the checks above keep the two from being given together.
        CameraHeadEdit e;
        if (set->count("--park") > 0) e.park = (*v)[0];
        if (*noPark) e.park = 0;
        if (set->count("--park-after") > 0) e.parkAfter = (*v)[1];
        if (set->count("--manual-hold") > 0) e.manualHold = (*v)[2];
        if (set->count("--arrival-limit") > 0) e.arrivalLimit = (*v)[3];
        RequireDatabase(true);
        MarkAudit(ptzd::AuditAction::kCameraChange, camId, "head settings");
        std::string error;
        // HostCameraHeadEdit's result and error text go to ThrowCameraEditFailure for this camera
        // id.
        ThrowCameraEditFailure(HostCameraHeadEdit(camId, e, &error), camId, error);
        Out::Emit("camera " + std::to_string(camId) + ": head settings changed",
                  {{"event", "camera-changed"}, {"id", camId}});
        ptzd::NotifyChange({"camera", camId, camId, "set"});
        return static_cast<int>(kOk);
    };
    return out;
}

}  // namespace ptztool
