// Why a command line is refused, in the words of the rest of the tool: the
// command, the argument, what was given and what is taken, with "did you
// mean" for a mistyped command or option (see usage.h).
#include "usage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ptztool {

namespace {

// The edit distance of `a` and `b`, a swap of two neighbours counting one.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The one of `names` nearest `word`, when near enough to be a slip of the
// keys (at most 2 edits, and fewer than half its letters); "" else.
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    size_t bestDistance = 3;
    for (const std::string& name : names) {
        const size_t d = Distance(word, name);
        if (d < bestDistance && 2 * d < std::max<size_t>(word.size(), 2)) {
            best = name;
            bestDistance = d;
        }
    }
    return best;
}

std::vector<CLI::App*> Subcommands(CLI::App* app) {
    return app->get_subcommands([](CLI::App*) { return true; });
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text.substr(0, 60)) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
}

// An option's value type is a number, and `value` is none.
bool NotANumber(const CLI::Option* o, const std::string& value) {
    const std::string type = o->get_type_name();
    if (type != "INT" && type != "UINT") return false;
    char* end = nullptr;
    errno = 0;
    (void)strtoll(value.c_str(), &end, 10);
    return value.empty() || *end != '\0' || errno != 0;
}

// "must be a number (a patrol id), got "abc"" of an option's description.
std::string NumberWanted(const CLI::Option* o, const std::string& value) {
    std::string what = o->get_description();
    what = what.substr(0, what.find_first_of("(,;"));
    while (!what.empty() && what.back() == ' ') what.pop_back();
    if (!what.empty()) what[0] = static_cast<char>(tolower(static_cast<unsigned char>(what[0])));
    // "a patrol id"; "seconds at each preset" as it is.
    const bool id = what.size() > 3 && what.compare(what.size() - 3, 3, " id") == 0;
    return " must be a number" +
           (what.empty() ? std::string() : " (" + std::string(id ? "a " : "") + what + ")") +
           ", got " + Quoted(value);
}

// The option `name` ("--json", "-o") of `at` or a command above it.
const CLI::Option* FindOption(CLI::App* at, const std::string& name) {
    for (CLI::App* a = at; a != nullptr; a = a->get_parent())
        if (const CLI::Option* o = a->get_option_no_throw(name)) return o;
    return nullptr;
}

std::string UnknownOption(CLI::App* at, const std::string& path, const std::string& name) {
    std::vector<std::string> names;
    for (CLI::App* a = at; a != nullptr; a = a->get_parent())
        for (const CLI::Option* o : a->get_options())
            for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
    const std::string near = Nearest(name, names);
    return path + ": unknown option " + name +
           (near.empty() ? " (see '" + path + " --help')" : "; did you mean " + near + "?");
}

std::string UnknownCommand(CLI::App* at, const std::string& path, const std::string& word) {
    std::vector<std::string> names;
    std::string all;
    for (CLI::App* sub : Subcommands(at)) {
        names.push_back(sub->get_name());
        all += (all.empty() ? "" : ", ") + sub->get_name();
    }
    const std::string near = Nearest(word, names);
    return path + ": unknown command " + Quoted(word) +
           (near.empty() ? "; the commands are: " + all + " (see '" + path + " --help')"
                         : "; did you mean " + Quoted(near) + "?");
}

}  // namespace

std::string UsageError(CLI::App& app, int argc, char** argv) {
    CLI::App* at = &app;
    std::string path = app.get_name();
    size_t positional = 0;  // of `at`'s
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (arg.size() > 1 && arg[0] == '-' && !isdigit(static_cast<unsigned char>(arg[1]))) {
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            const CLI::Option* o = FindOption(at, name);
            if (o == nullptr) return UnknownOption(at, path, name);
            if (o->get_items_expected_max() == 0) continue;
            if (eq == std::string::npos && i + 1 >= argc) continue;  // CLI11 says it
            const std::string value = eq != std::string::npos ? arg.substr(eq + 1) : argv[++i];
            if (NotANumber(o, value)) return path + ": " + name + NumberWanted(o, value);
            continue;
        }
        if (CLI::App* sub = [&]() -> CLI::App* {
                for (CLI::App* s : Subcommands(at))
                    if (s->get_name() == arg) return s;
                return nullptr;
            }()) {
            at = sub;
            path += " " + arg;
            positional = 0;
            continue;
        }
        if (!Subcommands(at).empty()) return UnknownCommand(at, path, arg);
        std::vector<const CLI::Option*> slots;
        for (const CLI::Option* o : at->get_options())
            if (o->get_positional() && o->get_lnames().empty()) slots.push_back(o);
        if (slots.empty()) return path + ": unexpected " + Quoted(arg) + " (it takes no arguments)";
        // A list (PRESETS) takes the rest.
        const CLI::Option* o = slots[std::min(positional, slots.size() - 1)];
        if (positional >= slots.size() && o->get_items_expected_max() <= 1)
            return path + ": unexpected " + Quoted(arg) + " after " + o->get_name();
        ++positional;
        if (NotANumber(o, arg)) return path + ": " + o->get_name() + NumberWanted(o, arg);
    }
    if (!Subcommands(at).empty() && at->get_require_subcommand_min() > 0) {
        std::string all;
        for (CLI::App* sub : Subcommands(at)) all += (all.empty() ? "" : ", ") + sub->get_name();
        return path + ": a command is required: " + all + " (see '" + path + " --help')";
    }
    return "";
}

}  // namespace ptztool
