// Reading an xphost session: the command line and script files, into the options and actions
// that SessionRun.cpp carries out.
#include "Session.h"

#include "Actions.h"
#include "Text.h"
#include "UserFiles.h"

#include "macho/MachOLoader.h"

#include <cctype>
#include <climits>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace xphost {
namespace {

// The actions' names, for a message about an unknown one.
std::string actionList()
{
    std::string out;
    for (const ActionEntry &a : actionTable())
        out += std::string(out.empty() ? "" : ", ") + a.name;
    return out;
}

constexpr size_t kMaxScript = 64u << 20;

// A count of 1 to INT_MAX, in decimal digits alone.
bool parsePositiveCount(const std::string &text, int *count)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long long value = 0;
    for (char digit : text) {
        value = value * 10 + (digit - '0');
        if (value > INT_MAX)
            return false;
    }
    *count = static_cast<int>(value);
    return *count > 0;
}

// Splits a script line into its verb and its argument; the argument may be quoted to keep
// its spaces (" Enable All").
bool splitScriptLine(const std::string &line, std::string *verb, std::string *argument,
                     std::string *error)
{
    size_t begin = line.find_first_not_of(" \t");
    size_t end = line.find_first_of(" \t", begin);
    *verb = line.substr(begin, end == std::string::npos ? end : end - begin);
    argument->clear();
    if (end == std::string::npos)
        return true;
    size_t argBegin = line.find_first_not_of(" \t", end);
    if (argBegin == std::string::npos)
        return true;
    std::string rest = line.substr(argBegin);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.pop_back();
    if (rest[0] == '"') {
        size_t close = rest.find('"', 1);
        if (close == std::string::npos || close != rest.size() - 1) {
            *error = "a quoted argument must end with its closing quote";
            return false;
        }
        *argument = rest.substr(1, close - 1);
    } else {
        *argument = rest;
    }
    return true;
}

} // namespace

std::string usage()
{
    return "usage: xphost MODULE [options] [actions]\n"
           "       xphost -h | --help | --version\n"
           "  options:\n"
           "    --                    ends the options: the next argument is the module, even\n"
           "                          one whose name begins with a dash\n"
           "    --calls               print every host call the plug-in makes\n"
           "    --system-path DIR     the simulator folder, only read (a scratch folder by\n"
           "                          default)\n"
           "    --ini FILE            the settings file for the session, copied into the\n"
           "                          scratch folder (not with --system-path)\n"
           "    --script FILE         actions one a line, without the --\n"
           "    --renderer opengl|modern\n"
           "                          the simulator's renderer: OpenGL (the default) calls every\n"
           "                          phase; the modern ones (Vulkan, Metal) no scene phase\n"
           "    --mac-system VERSION  the Mac system whose loader runs a Mac module: " +
           host::macho::knownSystemList() +
           "\n"
           "                          (the newest that runs the module's slice by default);\n"
           "                          all: one line for each that runs this host's slice\n"
           "    --simulator-sdk X.Y   the SDK the simulator was built with, which switches some "
           "of\n"
           "                          the Mac loader's checks on (by default 10.11 for i386, "
           "10.15\n"
           "                          for x86_64, 11 for arm64)\n"
           "    --haswell             the Mac is an Intel one whose processor runs x86_64h code\n"
           "                          (Haswell or later), whose loader prefers such slices\n"
           "                          (from 13 on every Intel Mac is one)\n"
           "  actions, carried out in order:\n" +
           actionHelp();
}

bool readScript(const std::string &path, std::vector<Action> *actions, std::string *error)
{
    std::string contents, why;
    if (!readRegularFile(path, "a script", kMaxScript, &contents, &why)) {
        *error = "--script " + shown(path) + why;
        return false;
    }
    std::istringstream in(contents);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::string where = shown(path) + ":" + std::to_string(number);
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) // a UTF-8 byte-order mark
            line.erase(0, 3);
        if (!line.empty() && line.back() == '\r') // a CRLF line end
            line.pop_back();
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::string verb, argument, why;
        if (!splitScriptLine(line, &verb, &argument, &why)) {
            *error = where + ": " + why;
            return false;
        }
        const ActionEntry *v = findAction(verb);
        if (v == nullptr) {
            *error = where + ": unknown action '" + shortened(verb) + "', expected one of " +
                     actionList();
            return false;
        }
        if (v->argument && argument.empty()) {
            *error = where + ": '" + verb + "' needs " + v->needs;
            return false;
        }
        if (!v->argument && !argument.empty()) {
            *error = where + ": '" + verb + "' takes no argument";
            return false;
        }
        actions->push_back(Action{verb, argument, where});
    }
    return true;
}

Parsed parseCommandLine(int argc, char **argv, Options *options, std::string *error)
{
    bool optionsEnded = false; // after "--", every argument is a name, whatever it looks like
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded) {
            if (!options->module.empty()) {
                *error = "unexpected argument '" + shown(arg) + "' (only one module can be given)";
                return Parsed::Error;
            }
            options->module = arg;
            continue;
        }
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                *error = arg + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            return Parsed::Help;
        } else if (arg == "--version") {
            return Parsed::Version;
        } else if (arg == "--calls") {
            options->showCalls = true;
        } else if (arg == "--mac-system") {
            const char *v = value("a Mac system version");
            host::macho::MacSystem system;
            if (!v)
                return Parsed::Error;
            if (std::string(v) != "all" && !host::macho::parseMacSystem(v, &system)) {
                *error = "--mac-system " + shortened(v) + ": no Mac system the loader knows (" +
                         host::macho::knownSystemList() + ")";
                return Parsed::Error;
            }
            options->macSystem = v;
        } else if (arg == "--simulator-sdk") {
            const char *v = value("an SDK version such as 10.15");
            uint32_t sdk = 0;
            if (!v)
                return Parsed::Error;
            if (!host::macho::parseSdkVersion(v, &sdk)) {
                *error = "--simulator-sdk " + shortened(v) +
                         ": no SDK version (10.6 to 99.99, as 10.15)";
                return Parsed::Error;
            }
            options->simulatorSdk = v;
        } else if (arg == "--haswell") {
            options->haswell = true;
        } else if (arg == "--renderer") {
            const char *v = value("a renderer: opengl or modern");
            if (!v)
                return Parsed::Error;
            if (std::string(v) != "opengl" && std::string(v) != "modern") {
                *error = "--renderer " + shortened(v) + ": the renderers are opengl and modern";
                return Parsed::Error;
            }
            options->modernRenderer = std::string(v) == "modern";
        } else if (arg == "--system-path" || arg == "--ini" || arg == "--script") {
            const char *v = value("a path");
            if (!v)
                return Parsed::Error;
            if (*v == '\0') { // an unset variable in a script, most likely
                *error = arg + " '' is empty, and " + arg + " needs a path";
                return Parsed::Error;
            }
            std::string *path = arg == "--system-path" ? &options->systemPath
                                : arg == "--ini"       ? &options->ini
                                                       : nullptr;
            if (path && !path->empty()) { // the last would win, unseen
                *error = arg + " given twice (" + shown(*path) + ", then " + shown(v) +
                         "): give it once";
                return Parsed::Error;
            }
            if (path)
                *path = v;
            else if (!readScript(v, &options->actions, error))
                return Parsed::Error;
        } else if (arg.rfind("--", 0) == 0) {
            const ActionEntry *verb = findAction(arg.substr(2));
            if (verb == nullptr) {
                *error = "unknown option or action " + shortened(arg);
                return Parsed::Error;
            }
            std::string argument;
            if (verb->argument) {
                const char *v = value(verb->needs);
                if (!v)
                    return Parsed::Error;
                argument = v;
            }
            options->actions.push_back(Action{verb->name, argument, arg});
        } else if (options->module.empty()) {
            options->module = arg;
        } else {
            *error = "unexpected argument '" + shown(arg) + "' (only one module can be given)";
            return Parsed::Error;
        }
    }
    if (options->module.empty()) {
        *error = "no module given";
        return Parsed::Error;
    }
    if (!options->ini.empty() && !options->systemPath.empty()) {
        *error = "--ini and --system-path together: a simulator folder of yours is only read, "
                 "never written; to try a settings file, leave out --system-path (the copy goes "
                 "in a scratch folder), or put it in that folder yourself";
        return Parsed::Error;
    }
    for (const Action &a : options->actions) {
        const ActionEntry *entry = findAction(a.verb);
        if (entry->argument && a.argument.empty()) {
            *error = a.origin + ": '' is empty, and '" + a.verb + "' needs " + entry->needs;
            return Parsed::Error;
        }
        int count = 0;
        if (a.verb == "frames" && !parsePositiveCount(a.argument, &count)) {
            *error = a.origin + ": '" + shortened(a.argument) +
                     "' is not a number of frames (1 to 2147483647)";
            return Parsed::Error;
        }
        std::string extension = fs::path(a.argument).extension().string();
        for (char &c : extension)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (a.verb == "snapshot" && extension != ".svg") {
            *error = a.origin + ": '" + shown(a.argument) +
                     "' does not end in .svg, and the picture is SVG; name the file .svg";
            return Parsed::Error;
        }
    }
    return Parsed::Run;
}

} // namespace xphost
