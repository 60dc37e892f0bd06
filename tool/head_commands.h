// The tool's head commands: `move`, `presets save|rename|remove`, and the
// head settings of `camera set` (park, manual hold, arrival limit).
#ifndef TOOL_HEAD_COMMANDS_H
#define TOOL_HEAD_COMMANDS_H

#include <CLI/CLI.hpp>
#include <functional>

namespace ptztool {

// Declares `move` on `app` and the subcommands of `presets`; `on` leaves a
// command's work for main (as the other commands do).
void DeclareHeadCommands(CLI::App& app, CLI::App* presets,
                         const std::function<void(CLI::App*, std::function<int()>)>& on);

// The head options of `camera set`: whether any was given, and writing them.
struct CameraHeadSet {
    std::function<bool()> given;
    std::function<int(int camId)> apply;  // kOk when none was given
};
CameraHeadSet DeclareCameraHeadSet(CLI::App* set);

}  // namespace ptztool

#endif  // TOOL_HEAD_COMMANDS_H
