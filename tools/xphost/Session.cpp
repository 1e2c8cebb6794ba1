// Parsing and running an xphost session.
#include "Session.h"

#include "CoreFoundationLayer.h"
#include "HostDouble.h"
#include "ModuleLoader.h"
#include "Snapshot.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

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

// The host's names for the phases it draws and a plug-in may hide.
const std::pair<int, const char *> kPhaseNames[] = {
    {5, "Terrain"},    {10, "Airports"}, {15, "Vectors"}, {20, "Objects"},
    {25, "Airplanes"}, {40, "Panel"},    {45, "Gauges"},  {50, "Window"}};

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
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read script " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::string where = path + ":" + std::to_string(number);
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

namespace {

// Prints what the plug-in did since the last look: its log lines and, asked for, its calls.
class Reporter {
  public:
    Reporter(std::ostream &out, bool showCalls) : out_(out), showCalls_(showCalls) {}
    void flush()
    {
        std::string log = host::logText();
        std::string fresh = log.substr(logSeen_);
        logSeen_ = log.size();
        std::istringstream lines(fresh);
        for (std::string line; std::getline(lines, line);)
            out_ << "log: " << line << "\n";
        std::vector<std::string> calls = host::callTexts();
        if (showCalls_)
            for (size_t i = callsSeen_; i < calls.size(); i++)
                out_ << "  call " << calls[i] << "\n";
        callsSeen_ = calls.size();
    }

  private:
    std::ostream &out_;
    bool showCalls_;
    size_t logSeen_ = 0, callsSeen_ = 0;
};

void printMenus(std::ostream &out, XPLMMenuID id, const std::string &path)
{
    auto menu = host::menu(id);
    if (!menu)
        return;
    for (const host::MenuItem &item : menu->items) {
        std::string itemPath = path + " > " + item.caption;
        if (item.submenu)
            printMenus(out, item.submenu, itemPath);
        else
            out << "menu: " << itemPath << "\n";
    }
}

std::string frameLine(int number, const host::Frame &frame)
{
    std::string line = "frame " + std::to_string(number) + ":";
    for (const auto &[phase, name] : kPhaseNames)
        line += std::string(" ") + name + (frame.isDrawn(phase) ? " drawn" : " HIDDEN") + ",";
    line.pop_back();
    return line;
}

fs::path makeScratchFolder()
{
    std::random_device rd;
    for (;;) {
        fs::path p = fs::temp_directory_path() / ("xphost-" + std::to_string(rd()));
        if (fs::create_directory(p))
            return p;
    }
}

} // namespace

int run(const Options &options, std::ostream &out, std::ostream &err)
{
    std::error_code ec;
    fs::path scratch;
    fs::path simulator = options.systemPath;
    if (simulator.empty())
        simulator = scratch = makeScratchFolder();
    struct Cleanup {
        fs::path folder;
        ~Cleanup()
        {
            std::error_code ignored;
            if (!folder.empty())
                fs::remove_all(folder, ignored);
        }
    } cleanup{scratch};

    if (!fs::is_directory(simulator, ec)) {
        err << "xphost: --system-path " << simulator.string() << " is not a folder\n";
        return 2;
    }
    if (!options.ini.empty()) {
        fs::path target = simulator / "Resources" / "plugins" / "PhaseBlanker" / "PhaseBlanker.ini";
        fs::create_directories(target.parent_path(), ec);
        if (!fs::copy_file(options.ini, target, fs::copy_options::overwrite_existing, ec)) {
            err << "xphost: cannot copy --ini " << options.ini << ": " << ec.message() << "\n";
            return 2;
        }
    }

    host::reset();
    cflayer::reset();
    std::string error;
    std::unique_ptr<host::LoadedModule> module = host::LoadedModule::load(options.module, &error);
    if (!module) {
        err << "xphost: cannot load " << options.module << ": " << error << "\n";
        return 1;
    }
    // The simulator folder as the module's platform names it: an HFS path for a Mac module.
    std::string systemPath = fs::absolute(simulator).string();
    if (systemPath.back() != '/')
        systemPath += '/';
    if (module->kind() == host::ModuleKind::MachO)
        systemPath = cflayer::hfsFolderFromPosix(systemPath);
    host::setSystemPath(systemPath);
    const host::EntryPoints &entry = module->entry();
    Reporter report(out, options.showCalls);

    char name[256] = "", sig[256] = "", desc[256] = "";
    int started = entry.start(name, sig, desc);
    out << "plug-in: " << name << " (" << sig << "): " << desc << "\n";
    printMenus(out, host::pluginsMenu(), "Plugins");
    report.flush();
    if (started != 1) {
        err << "xphost: XPluginStart returned " << started << "\n";
        return 1;
    }
    int enabled = entry.enable();
    report.flush();
    if (enabled != 1)
        out << "XPluginEnable returned " << enabled << "\n";

    bool stopped = false;
    int frames = 0;
    auto fail = [&](const Action &a, const std::string &why) {
        err << "xphost: " << a.origin << (a.argument.empty() ? "" : " \"" + a.argument + "\"")
            << ": " << why << "\n";
        if (!stopped)
            entry.stop();
        return 1;
    };

    for (const Action &a : options.actions) {
        if (stopped)
            return fail(a, "the plug-in has been stopped");
        bool needsWindow =
            a.verb == "tick" || a.verb == "clear" || a.verb == "press" || a.verb == "close";
        std::vector<XPWidgetID> windows = host::mainWindows();
        if (needsWindow && windows.empty())
            return fail(a, "needs a window, and none is shown");

        if (a.verb == "menu") {
            std::vector<std::string> path;
            std::stringstream parts(a.argument);
            for (std::string part; std::getline(parts, part, '/');)
                path.push_back(part);
            if (!host::chooseMenuItem(path, &error))
                return fail(a, "unknown menu path: " + error);
            out << "chose " << a.argument << "\n";
        } else if (a.verb == "tick" || a.verb == "clear") {
            XPWidgetID box = host::findCheckBoxInRow(a.argument);
            if (box == nullptr)
                return fail(a, "no check box stands in a row with that caption");
            intptr_t want = a.verb == "tick" ? 1 : 0;
            for (int click = 0; click < 2 && host::isLive(box) &&
                                host::widget(box)->property(xpProperty_ButtonState) != want;
                 click++)
                host::clickCheckBox(box);
            out << (want ? "ticked " : "cleared ") << a.argument << "\n";
        } else if (a.verb == "press") {
            XPWidgetID button = host::findButton(a.argument);
            if (button == nullptr)
                return fail(a, "no push button has that caption");
            host::pressButton(button);
            out << "pressed \"" << a.argument << "\"\n";
        } else if (a.verb == "close") {
            host::clickCloseBox(windows.back());
            out << "closed the window\n";
        } else if (a.verb == "frame" || a.verb == "frames") {
            int count = a.verb == "frame" ? 1 : std::stoi(a.argument);
            for (int i = 0; i < count; i++) {
                host::Frame frame = host::runFrame();
                out << frameLine(++frames, frame) << "\n";
            }
        } else if (a.verb == "disable") {
            module->disable();
            out << "disabled\n";
        } else if (a.verb == "enable") {
            int result = module->enable();
            out << "enabled"
                << (result == 1 ? "" : " (XPluginEnable returned " + std::to_string(result) + ")")
                << "\n";
        } else if (a.verb == "stop") {
            entry.disable();
            entry.stop();
            stopped = true;
            out << "stopped\n";
        } else if (a.verb == "snapshot") {
            std::ofstream svg(a.argument);
            svg << snapshotSvg();
            if (!svg.good())
                return fail(a, "cannot write the file");
            out << "wrote " << a.argument << "\n";
        }
        report.flush();
        std::vector<std::string> faults = host::faults();
        if (!faults.empty())
            return fail(a, "the plug-in misused the host: " + faults.front());
    }

    if (!stopped) {
        entry.disable();
        entry.stop();
        report.flush();
    }
    if (!host::faults().empty()) {
        err << "xphost: the plug-in misused the host: " << host::faults().front() << "\n";
        return 1;
    }
    return 0;
}

} // namespace xphost
