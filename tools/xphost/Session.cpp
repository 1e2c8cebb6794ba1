// Reading an xphost session: the command line and script files, into the options and actions
// that SessionRun.cpp carries out.
#include "Session.h"

#include "Actions.h"
#include "Text.h"
#include "UserFiles.h"

#include "macho/MachOLoader.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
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

// 64 * 2^20 = 67108864, the limit readScript hands to readRegularFile.
constexpr size_t kMaxScript = 64u << 20;

// A count of 1 to INT_MAX, in decimal digits alone (from_chars alone would take a sign).
bool parsePositiveCount(const std::string &text, int *count)
{
    // Refuses the empty string and any sign, space or letter, so "+5", "-5" and "5x" all fail
    // here. Leading zeros pass: "007" is read as 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::from_chars_result read =
        std::from_chars(text.data(), text.data() + text.size(), *count);
    // 2147483648 does not fit an int, so from_chars reports it through ec; "0" is read without
    // error and fails the second test.
    return read.ec == std::errc() && *count > 0;
}

// Splits a script line into its verb and its argument; the argument may be quoted to keep
// its spaces (" Enable All").
bool splitScriptLine(const std::string &line, std::string *verb, std::string *argument,
                     std::string *error)
{
    // The line must hold something besides spaces and tabs, or begin is npos and substr throws;
    // readScript skips blank lines before calling. For "  frames 10", begin is 2 and end is 8,
    // which gives the verb "frames" and the argument "10".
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
    // Trailing blanks go before the quotes are looked at, so blanks after a closing quote do no
    // harm while those inside the quotes stay. If nothing is left, rest[0] below is the string's
    // terminating null and the argument comes out empty.
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.pop_back();
    if (rest[0] == '"') {
        size_t close = rest.find('"', 1);
        // There is no escape for a quote: the second one found must be the last character, so "a"
        // b" is refused. Quotes inside an argument that does not begin with one are kept as they
        // are.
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
    // The Mac systems and the actions come from their own lists when this is called, but the
    // options are written out here, so a change to optionTable() needs the same change in this
    // text.
    return "usage: xphost MODULE [options] [actions]\n"
           "       xphost -h | --help | --version\n"
           "  options (a value after its option, or joined to it by '=': --ini=FILE; given\n"
           "  twice, --script and the actions are taken each time, any other is refused):\n"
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

// Actions are appended as their lines are read, so after a failure *actions still holds those of
// the lines before the bad one. Only the verb and the presence of an argument are checked here;
// parseCommandLine checks frame counts and picture names once everything is read.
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
        // Left in place, the mark would become part of the first verb, which would then be
        // unknown.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) // a UTF-8 byte-order mark
            line.erase(0, 3);
        if (!line.empty() && line.back() == '\r') // a CRLF line end
            line.pop_back();
        size_t first = line.find_first_not_of(" \t\r");
        // '#' starts a comment only as the first character that is not blank; later in the line it
        // belongs to the argument.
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
        // A quoted empty argument ("") ends here too, as its quotes are already gone.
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

namespace {

// Each option of the command line (the actions aside: Actions.h), with the check of its value.
// Given twice, an option that sets something is refused, as the last would win unseen; one
// that adds to the session (--script, each action) is taken each time, in order.
struct OptionEntry {
    const char *name;  // as typed: "--ini"
    const char *needs; // what its value must be, for messages; null for a switch
    bool repeats;      // taken each time it is given
    Parsed answer;     // Help and Version answer at once; Run goes on reading
    // Checks the value (empty for a switch) and puts it in the options; false with *error set.
    bool (*take)(const std::string &name, const std::string &value, Options *options,
                 std::string *error);
};

// For the entries whose answer is not Run: parseCommandLine returns that answer before it would
// call take, so this just fills the member.
bool takeNothing(const std::string &, const std::string &, Options *, std::string *)
{
    return true;
}

// A path must not be empty: an unset variable in a script, most likely.
bool checkPath(const std::string &name, const std::string &value, std::string *error)
{
    if (value.empty())
        *error = name + " '' is empty, and " + name + " needs a path";
    return !value.empty();
}

// Built on the first call and never changed afterwards, so the pointers findOption returns into it
// stay valid.
const std::vector<OptionEntry> &optionTable()
{
    static const std::vector<OptionEntry> table = {
        {"-h", nullptr, false, Parsed::Help, takeNothing},
        {"--help", nullptr, false, Parsed::Help, takeNothing},
        {"--version", nullptr, false, Parsed::Version, takeNothing},
        {"--calls", nullptr, false, Parsed::Run,
         [](const std::string &, const std::string &, Options *o, std::string *) {
             // The assignment yields true, so it sets the switch and reports success at once.
             return o->showCalls = true;
         }},
        {"--haswell", nullptr, false, Parsed::Run,
         [](const std::string &, const std::string &, Options *o, std::string *) {
             return o->haswell = true;
         }},
        {"--mac-system", "a Mac system version", false, Parsed::Run,
         [](const std::string &name, const std::string &v, Options *o, std::string *error) {
             // Parsed only to check the text: the session keeps the version as typed, and "all"
             // goes through without being parsed.
             host::macho::MacSystem system;
             if (v != "all" && !host::macho::parseMacSystem(v, &system)) {
                 *error = name + " " + shortened(v) + ": no Mac system the loader knows (" +
                          host::macho::knownSystemList() + ")";
                 return false;
             }
             o->macSystem = v;
             return true;
         }},
        {"--simulator-sdk", "an SDK version such as 10.15", false, Parsed::Run,
         [](const std::string &name, const std::string &v, Options *o, std::string *error) {
             // The parsed number is dropped as well; simulatorSdk keeps the text.
             uint32_t sdk = 0;
             if (!host::macho::parseSdkVersion(v, &sdk)) {
                 *error = name + " " + shortened(v) + ": no SDK version (10.6 to 99.99, as 10.15)";
                 return false;
             }
             o->simulatorSdk = v;
             return true;
         }},
        {"--renderer", "a renderer: opengl or modern", false, Parsed::Run,
         [](const std::string &name, const std::string &v, Options *o, std::string *error) {
             if (v != "opengl" && v != "modern") {
                 *error = name + " " + shortened(v) + ": the renderers are opengl and modern";
                 return false;
             }
             o->modernRenderer = v == "modern";
             return true;
         }},
        {"--system-path", "a path", false, Parsed::Run,
         [](const std::string &name, const std::string &v, Options *o, std::string *error) {
             // checkPath comes first, so an empty path leaves the option as it was; the comma then
             // stores the value and yields true.
             return checkPath(name, v, error) && (o->systemPath = v, true);
         }},
        {"--ini", "a path", false, Parsed::Run,
         [](const std::string &name, const std::string &v, Options *o, std::string *error) {
             return checkPath(name, v, error) && (o->ini = v, true);
         }},
        {"--script", "a path", true, Parsed::Run,
         [](const std::string &name, const std::string &v, Options *o, std::string *error) {
             // The script is read during the parse, so its actions land at its place on the
             // command line: with --frames 1 --script F --frames 2, those of F run between the
             // two.
             return checkPath(name, v, error) && readScript(v, &o->actions, error);
         }},
    };
    return table;
}

// Names must match in full, as no abbreviation is accepted; null when there is none, and the
// caller then looks among the actions.
const OptionEntry *findOption(const std::string &name)
{
    for (const OptionEntry &o : optionTable())
        if (name == o.name)
            return &o;
    return nullptr;
}

} // namespace

// Works in two passes: the loop takes the arguments from left to right, then come the checks that
// need the whole session, such as a missing module or options that exclude each other. The first
// error ends the parse, and *options may by then be partly filled.
Parsed parseCommandLine(int argc, char **argv, Options *options, std::string *error)
{
    std::map<std::string, std::string> given; // each option that is given once, with its value
    bool optionsEnded = false; // after "--", every argument is a name, whatever it looks like
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Only the first "--" is dropped; one after it names the module.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Options begin with "--" (-h aside); anything else names the module, "-odd.xpl" too.
        if (optionsEnded || (arg != "-h" && arg.rfind("--", 0) != 0)) {
            if (!options->module.empty()) {
                *error = "unexpected argument '" + shown(arg) + "' (only one module can be given)";
                return Parsed::Error;
            }
            options->module = arg;
            continue;
        }
        // "--name=value" as git and ripgrep take it: the value is everything after the first
        // '=', an empty one included.
        const size_t equals = arg.find('=');
        // Without an '=', equals is npos and substr returns the whole argument.
        const std::string name = arg.substr(0, equals);
        const bool valueGiven = equals != std::string::npos;
        const OptionEntry *option = findOption(name);
        // Options are looked up first, so an option would hide an action of the same name. The
        // size test leaves out a bare "--", as in "--=x", which has no action name after its
        // dashes.
        const ActionEntry *action =
            option || name.size() <= 2 ? nullptr : findAction(name.substr(2));
        if (option == nullptr && action == nullptr) {
            *error = "unknown option or action " + shortened(name);
            return Parsed::Error;
        }
        // Null means that no value is taken, for a switch and for an action without an argument
        // alike; the branches below rely on it.
        const char *needs = option ? option->needs : action->argument ? action->needs : nullptr;
        std::string value;
        if (needs == nullptr && valueGiven) {
            *error = name + " takes no value ('" + shown(arg) + "')";
            return Parsed::Error;
        }
        if (needs != nullptr && valueGiven) {
            value = arg.substr(equals + 1);
        } else if (needs != nullptr) {
            if (i + 1 >= argc) {
                *error = name + " needs " + needs;
                return Parsed::Error;
            }
            // The next argument is the value whatever it looks like: in "--ini --calls", the path
            // is "--calls". Moving i past it keeps the loop from reading it again as an option or
            // the module.
            value = argv[++i];
        }
        if (action) {
            // The verb comes from the table, without the dashes, and the name as typed becomes the
            // origin. The value is checked after the loop, together with those from scripts.
            options->actions.push_back(Action{action->name, value, name});
            continue;
        }
        // Comes after the value checks, so "--help=x" is refused, but before the check for a
        // module, so --help needs none.
        if (option->answer != Parsed::Run)
            return option->answer;
        if (!option->repeats) {
            // The key is the name without its value, so "--ini=a --ini b" counts as twice, and so
            // does the same value given again.
            if (auto first = given.find(name); first != given.end()) {
                *error = name + " given twice" +
                         (needs ? " (" + shown(first->second) + ", then " + shown(value) + ")"
                                : std::string()) +
                         ": give it once";
                return Parsed::Error;
            }
            given.emplace(name, value);
        }
        if (!option->take(name, value, options, error))
            return Parsed::Error;
    }
    // Tested only after the loop, as the module may come before, between or after the options.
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
        // Not null for the actions added above: those of the command line carry a name from the
        // table, and readScript adds only verbs that findAction knows.
        const ActionEntry *entry = findAction(a.verb);
        // Catches an empty value from the command line, such as "--frames="; readScript has
        // already refused one in a script.
        if (entry->argument && a.argument.empty()) {
            *error = a.origin + ": '' is empty, and '" + a.verb + "' needs " + entry->needs;
            return Parsed::Error;
        }
        // Only the check matters here: the action keeps its text and the number is dropped.
        int count = 0;
        if (a.verb == "frames" && !parsePositiveCount(a.argument, &count)) {
            *error = a.origin + ": '" + shortened(a.argument) +
                     "' is not a number of frames (1 to 2147483647)";
            return Parsed::Error;
        }
        std::string extension = fs::path(a.argument).extension().string();
        // Lowered so that "Out.SVG" passes. The cast matters because tolower is undefined for a
        // negative char, which a byte of a UTF-8 name can be.
        for (char &c : extension)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // A file named just ".svg" is refused as well, since std::filesystem takes a leading dot
        // as part of the name and finds no extension.
        if (a.verb == "snapshot" && extension != ".svg") {
            *error = a.origin + ": '" + shown(a.argument) +
                     "' does not end in .svg, and the picture is SVG; name the file .svg";
            return Parsed::Error;
        }
    }
    return Parsed::Run;
}

} // namespace xphost
