// Reading an xphost session: the command line and script files, into the options and actions
// that SessionRun.cpp carries out.
#include "Session.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace xphost {
namespace {

// The verbs and whether each takes an argument.
struct Verb {
    const char *name;
    const char *argument; // null when it takes none
};
const Verb kVerbs[] = {{"menu", "a menu path such as PhaseBlanker/PhaseBlanker"},
                       {"tick", "the caption of a check box's row"},
                       {"clear", "the caption of a check box's row"},
                       {"press", "a push button's caption"},
                       {"close", nullptr},
                       {"frame", nullptr},
                       {"frames", "a number of frames"},
                       {"stop", nullptr},
                       {"disable", nullptr},
                       {"enable", nullptr},
                       {"snapshot", "an .svg file to write"}};

const Verb *findVerb(const std::string &name)
{
    for (const Verb &v : kVerbs)
        if (name == v.name)
            return &v;
    return nullptr;
}

std::string verbList()
{
    std::string out;
    for (const Verb &v : kVerbs)
        out += std::string(out.empty() ? "" : ", ") + v.name;
    return out;
}

bool parsePositiveCount(const std::string &text, int *count)
{
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *count = std::stoi(text);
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
           "  options: --calls  --system-path DIR  --ini FILE  --script FILE\n"
           "  actions: --menu A/B  --tick CAPTION  --clear CAPTION  --press CAPTION  --close\n"
           "           --frame  --frames N  --disable  --enable  --stop  --snapshot FILE.svg\n";
}

bool readScript(const std::string &path, std::vector<Action> *actions, std::string *error)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        *error = "--script " + path + " is a folder, not a script";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read script " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::string where = path + ":" + std::to_string(number);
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
        const Verb *v = findVerb(verb);
        if (v == nullptr) {
            *error = where + ": unknown action '" + verb + "', expected one of " + verbList();
            return false;
        }
        if (v->argument && argument.empty()) {
            *error = where + ": '" + verb + "' needs " + v->argument;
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

bool parseCommandLine(int argc, char **argv, Options *options, std::string *error)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                *error = arg + " needs " + what;
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            *error = "help";
            return false;
        } else if (arg == "--calls") {
            options->showCalls = true;
        } else if (arg == "--system-path" || arg == "--ini" || arg == "--script") {
            const char *v = value("a path");
            if (!v)
                return false;
            if (arg == "--system-path")
                options->systemPath = v;
            else if (arg == "--ini")
                options->ini = v;
            else if (!readScript(v, &options->actions, error))
                return false;
        } else if (arg.rfind("--", 0) == 0) {
            const Verb *verb = findVerb(arg.substr(2));
            if (verb == nullptr) {
                *error = "unknown option or action " + arg;
                return false;
            }
            std::string argument;
            if (verb->argument) {
                const char *v = value(verb->argument);
                if (!v)
                    return false;
                argument = v;
            }
            options->actions.push_back(Action{verb->name, argument, arg});
        } else if (options->module.empty()) {
            options->module = arg;
        } else {
            *error = "unexpected argument '" + arg + "' (only one module can be given)";
            return false;
        }
    }
    if (options->module.empty()) {
        *error = "no module given";
        return false;
    }
    for (const Action &a : options->actions) {
        int count = 0;
        if (a.verb == "frames" && !parsePositiveCount(a.argument, &count)) {
            *error = a.origin + ": '" + a.argument + "' is not a number of frames";
            return false;
        }
    }
    return true;
}

} // namespace xphost
