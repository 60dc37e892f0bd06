// Why a command line is refused, in words a person acts on.
#ifndef TOOL_USAGE_H
#define TOOL_USAGE_H

#include <CLI/CLI.hpp>
#include <string>

namespace ptztool {

// The command line walked as CLI11 walks it, to the first argument it cannot
// take: "ptzpatrol run: PATROL must be a number (a patrol id), got "abc"",
// "ptzpatrol: unknown option --jsn; did you mean --json?", "ptzpatrol:
// unknown command "stauts"; did you mean "status"?", a command that needs one
// of its own; "" when every argument is one the commands take (then CLI11's
// own words say what is wrong: a missing argument, a value out of range).
std::string UsageError(CLI::App& app, int argc, char** argv);

}  // namespace ptztool

#endif  // TOOL_USAGE_H
