// Running an xphost session as the simulator runs a plug-in: the simulator folder made ready
// (never touching a file the user has there), the module loaded, started and enabled, the
// actions carried out in order, and the plug-in disabled and stopped at the end, each call
// made only on a change of state, as the simulator makes it.
#include "Session.h"

#include "Actions.h"
#include "SessionFiles.h"
#include "SettingsNotes.h"

#include "corefoundation/CoreFoundationLayer.h"
#include "HostDouble.h"
#include "macho/MachOLoader.h"
#include "loader/ModuleLoader.h"

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace xphost {
namespace {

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
bool placeSettingsFile(const fs::path &simulator, const Options &options, MadeFiles *made,
                       std::string *error)
{
    std::error_code ec;
    const std::string &ini = options.ini;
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
    for (const fs::path &part : options.settingsFile.parent_path())
        if (!ensureFolder(folder /= part, made, error))
            return false;
    fs::path target = folder / options.settingsFile.filename();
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

// Carries out one action; the reason when it cannot be done.
std::string perform(Session &session, const Action &a)
{
    if (session.stopped)
        return "the plug-in has been stopped";
    const ActionSpec *action = findAction(a.verb); // the parser let only known ones through
    if (action->needsWindow && !session.enabled)
        return "the plug-in is disabled, and a disabled plug-in's windows are hidden";
    if (action->needsWindow && host::mainWindows().empty())
        return "needs a window, and none is shown";
    return action->perform(session, a.argument);
}

// The simulator folder for the session, made ready: a scratch one unless given, with the
// --ini file in place. 0, or the exit status after the one line of error.
int prepareSimulatorFolder(const Options &options, MadeFiles *made, fs::path *simulator,
                           std::ostream &err)
{
    std::string error;
    *simulator = options.systemPath;
    if (simulator->empty() && (*simulator = makeScratchFolder(made, &error)).empty()) {
        err << "xphost: " << error << "\n";
        return 1;
    }
    std::error_code ec;
    if (!fs::is_directory(*simulator, ec)) {
        err << "xphost: --system-path " << simulator->string() << " is not a folder\n";
        return 2;
    }
    if (!options.ini.empty() && !placeSettingsFile(*simulator, options, made, &error)) {
        err << "xphost: " << error << "\n";
        return 2;
    }
    return 0;
}

// Starts and enables the plug-in as the simulator does, printing its identity and menus.
bool startPlugin(Session &session, std::ostream &err)
{
    char name[256] = "", sig[256] = "", desc[256] = "";
    int started = session.module.entry().start(name, sig, desc);
    session.out << "plug-in: " << name << " (" << sig << "): " << desc << "\n";
    printMenus(session.out, host::pluginsMenu(), "Plugins");
    session.report.flush();
    if (started != 1) {
        err << "xphost: XPluginStart returned " << started << "\n";
        return false;
    }
    int enabled = session.module.entry().enable();
    session.report.flush();
    if (enabled != 1)
        session.out << "XPluginEnable returned " << enabled << "\n";
    return true;
}

} // namespace

int run(const Options &options, std::ostream &out, std::ostream &err)
{
    MadeFiles made;
    fs::path simulator;
    if (int status = prepareSimulatorFolder(options, &made, &simulator, err))
        return status;

    host::reset();
    cflayer::reset();
    std::string error;
    host::macho::MacSystem macSystem;
    const bool chosen = host::macho::parseMacSystem(options.macSystem, &macSystem);
    host::macho::playSystem(chosen ? &macSystem : nullptr);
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
    // A scratch folder's path means nothing to the user: the file is named inside it.
    const std::string shownSettings =
        !options.systemPath.empty() ? (simulator / options.settingsFile).string()
        : options.ini.empty() ? options.settingsFile.string() + " (in the scratch simulator folder)"
                              : options.settingsFile.string() + " (a copy of " + options.ini + ")";
    for (const std::string &note : settingsNotes(simulator / options.settingsFile, shownSettings))
        out << note << "\n";
    Session session{*module, out, Reporter(out, options.showCalls)};
    if (!startPlugin(session, err))
        return 1;

    for (const Action &a : options.actions) {
        std::string why = perform(session, a);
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
