// Running an xphost session as the simulator runs a plug-in: the simulator folder made ready
// (never touching a file the user has there), the module loaded, started and enabled, the
// actions carried out in order, and the plug-in disabled and stopped at the end, each call
// made only on a change of state, as the simulator makes it.
#include "Session.h"
#include "SessionFiles.h"

#include "CoreFoundationLayer.h"
#include "HostDouble.h"
#include "ModuleLoader.h"
#include "Snapshot.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace xphost {
namespace {

// The phases a plug-in may hide, by the host's drawing-phase numbers, in the order of the
// window's rows and the settings file's lines (the host draws Objects before Airplanes).
const std::pair<int, const char *> kPhaseNames[] = {
    {5, "Terrain"},  {10, "Airports"}, {15, "Vectors"}, {25, "Airplanes"},
    {20, "Objects"}, {40, "Panel"},    {45, "Gauges"},  {50, "Window"}};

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

// Makes the folder if it is missing, recording it; false with *error when it cannot be made
// or a file stands in its way.
bool ensureFolder(const fs::path &folder, MadeFiles *made, std::string *error)
{
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return true;
    if (fs::exists(fs::symlink_status(folder, ec))) {
        *error = folder.string() + " is in the way: a file where a folder should be";
        return false;
    }
    if (!fs::create_directory(folder, ec)) {
        *error = "cannot create the folder " + folder.string() + ": " + ec.message();
        return false;
    }
    made->add(folder);
    return true;
}

// Copies --ini into place as the plug-in's settings file. A settings file already there is the
// user's: the session refuses rather than replace it.
bool placeSettingsFile(const fs::path &simulator, const std::string &ini, MadeFiles *made,
                       std::string *error)
{
    std::error_code ec;
    fs::file_status source = fs::status(ini, ec);
    std::string wrong = !fs::exists(source)        ? ": no such file"
                        : fs::is_directory(source) ? " is a folder, not a settings file"
                        : !fs::is_regular_file(source)
                            ? " is not a regular file (a device, a FIFO or a socket)"
                            : "";
    if (!wrong.empty()) {
        *error = "--ini " + ini + wrong;
        return false;
    }
    fs::path folder = simulator;
    for (const char *part : {"Resources", "plugins", "PhaseBlanker"})
        if (!ensureFolder(folder /= part, made, error))
            return false;
    fs::path target = folder / "PhaseBlanker.ini";
    if (fs::exists(fs::symlink_status(target, ec))) {
        *error = "--ini: " + target.string() +
                 " already exists; xphost never replaces a settings file it did not make "
                 "(leave out --ini to use that one)";
        return false;
    }
    if (!fs::copy_file(ini, target, fs::copy_options::none, ec)) {
        *error = "cannot copy --ini " + ini + " to " + target.string() + ": " + ec.message();
        return false;
    }
    made->add(target);
    return true;
}

// The simulator folder as the module's platform names it: an HFS path for a Mac module.
std::string systemPathFor(const fs::path &simulator, const host::LoadedModule &module)
{
    std::string path = fs::absolute(simulator).string();
    if (path.back() != '/')
        path += '/';
    if (module.kind() == host::ModuleKind::MachO)
        path = cflayer::hfsFolderFromPosix(path);
    return path;
}

// One session's state, as the simulator keeps it for a plug-in.
struct Session {
    host::LoadedModule &module;
    std::ostream &out;
    Reporter report;
    bool enabled = true, stopped = false;
    int frames = 0;

    // Disabled first when it is enabled, as the simulator always disables before it stops.
    void stop()
    {
        if (enabled)
            module.disable();
        enabled = false;
        module.entry().stop();
        stopped = true;
    }
    std::string perform(const Action &a);
    std::string performWindowAction(const Action &a, const std::vector<XPWidgetID> &windows);
};

std::string Session::performWindowAction(const Action &a, const std::vector<XPWidgetID> &windows)
{
    if (!enabled)
        return "the plug-in is disabled, and a disabled plug-in's windows are hidden";
    if (windows.empty())
        return "needs a window, and none is shown";
    if (a.verb == "tick" || a.verb == "clear") {
        XPWidgetID box = host::findCheckBoxInRow(a.argument);
        if (box == nullptr)
            return "no check box stands in a row with that caption";
        intptr_t want = a.verb == "tick" ? 1 : 0;
        for (int click = 0; click < 2 && host::isLive(box) &&
                            host::widget(box)->property(xpProperty_ButtonState) != want;
             click++)
            host::clickCheckBox(box);
        out << (want ? "ticked " : "cleared ") << a.argument << "\n";
    } else if (a.verb == "press") {
        XPWidgetID button = host::findButton(a.argument);
        if (button == nullptr)
            return "no push button has that caption";
        host::pressButton(button);
        out << "pressed \"" << a.argument << "\"\n";
    } else {
        host::clickCloseBox(windows.back());
        out << "closed the window\n";
    }
    return "";
}

// Carries out one action; the reason when it cannot be done.
std::string Session::perform(const Action &a)
{
    if (stopped)
        return "the plug-in has been stopped";
    std::vector<XPWidgetID> windows = host::mainWindows();
    if (a.verb == "tick" || a.verb == "clear" || a.verb == "press" || a.verb == "close")
        return performWindowAction(a, windows);
    if (a.verb == "menu") {
        std::vector<std::string> path;
        std::stringstream parts(a.argument);
        for (std::string part; std::getline(parts, part, '/');)
            path.push_back(part);
        std::string error;
        if (!host::chooseMenuItem(path, &error))
            return "unknown menu path: " + error;
        out << "chose " << a.argument << "\n";
    } else if (a.verb == "frame" || a.verb == "frames") {
        int count = a.verb == "frame" ? 1 : std::stoi(a.argument);
        for (int i = 0; i < count; i++)
            out << frameLine(++frames, host::runFrame()) << "\n";
    } else if (a.verb == "disable") {
        if (enabled)
            module.disable();
        out << (enabled ? "disabled" : "already disabled") << "\n";
        enabled = false;
    } else if (a.verb == "enable") {
        int result = enabled ? 1 : module.enable();
        out << (enabled ? "already enabled" : "enabled")
            << (result == 1 ? "" : " (XPluginEnable returned " + std::to_string(result) + ")")
            << "\n";
        enabled = true;
    } else if (a.verb == "stop") {
        stop();
        out << "stopped\n";
    } else if (a.verb == "snapshot") {
        std::ofstream svg(a.argument);
        svg << snapshotSvg();
        if (!svg.good())
            return "cannot write the file";
        out << "wrote " << a.argument
            << (windows.empty() ? " (no window is shown: the picture is empty)" : "") << "\n";
    }
    return "";
}

} // namespace

int run(const Options &options, std::ostream &out, std::ostream &err)
{
    MadeFiles made;
    std::string error;
    fs::path simulator = options.systemPath;
    if (simulator.empty() && (simulator = makeScratchFolder(&made, &error)).empty()) {
        err << "xphost: " << error << "\n";
        return 1;
    }
    std::error_code ec;
    if (!fs::is_directory(simulator, ec)) {
        err << "xphost: --system-path " << simulator.string() << " is not a folder\n";
        return 2;
    }
    if (!options.ini.empty() && !placeSettingsFile(simulator, options.ini, &made, &error)) {
        err << "xphost: " << error << "\n";
        return 2;
    }

    host::reset();
    cflayer::reset();
    std::unique_ptr<host::LoadedModule> module = host::LoadedModule::load(options.module, &error);
    if (!module) {
        err << "xphost: cannot load " << error << "\n";
        return 1;
    }
    std::string systemPath = systemPathFor(simulator, *module);
    if (systemPath.size() + 1 > host::kSystemPathBuffer) {
        err << "xphost: --system-path: the simulator folder's path is " << systemPath.size()
            << " bytes as the plug-in gets it; with its NUL it must fit the "
            << host::kSystemPathBuffer << "-byte buffer the plug-in gives\n";
        return 2;
    }
    host::setSystemPath(systemPath);
    Session session{*module, out, Reporter(out, options.showCalls)};

    char name[256] = "", sig[256] = "", desc[256] = "";
    int started = module->entry().start(name, sig, desc);
    out << "plug-in: " << name << " (" << sig << "): " << desc << "\n";
    printMenus(out, host::pluginsMenu(), "Plugins");
    session.report.flush();
    if (started != 1) {
        err << "xphost: XPluginStart returned " << started << "\n";
        return 1;
    }
    int enabled = module->entry().enable();
    session.report.flush();
    if (enabled != 1)
        out << "XPluginEnable returned " << enabled << "\n";

    for (const Action &a : options.actions) {
        std::string why = session.perform(a);
        session.report.flush();
        if (why.empty() && !host::faults().empty())
            why = "the plug-in misused the host: " + host::faults().front();
        if (!why.empty()) {
            err << "xphost: " << a.origin << (a.argument.empty() ? "" : " \"" + a.argument + "\"")
                << ": " << why << "\n";
            if (!session.stopped)
                session.stop();
            session.report.flush();
            return 1;
        }
    }
    if (!session.stopped) {
        session.stop();
        session.report.flush();
    }
    if (!host::faults().empty()) {
        err << "xphost: the plug-in misused the host: " << host::faults().front() << "\n";
        return 1;
    }
    return 0;
}

} // namespace xphost
