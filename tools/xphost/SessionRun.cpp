// Running an xphost session as the simulator runs a plug-in: the simulator folder made ready
// (a scratch one in the session's own folder; a user's is only read), the module loaded, started
// and enabled, the actions carried out in order, and the plug-in disabled and stopped at the end,
// each call made only on a change of state, as the simulator makes it.
#include "Session.h"

#include "Actions.h"
#include "OtherHosts.h"
#include "Cleaner.h"
#include "ModuleFile.h"
#include "Output.h"
#include "SessionFiles.h"
#include "SettingsNotes.h"
#include "Supervisor.h"
#include "Text.h"
#include "UserFiles.h"

#include "loader/SystemPath.h"
#include "HostDouble.h"
#include "macho/MachOLoader.h"
#include "loader/DoubleReset.h"
#include "loader/ModuleLoader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace xphost {
namespace {

// The buffer a Mac plug-in converts its settings file's path into, with its NUL.
constexpr size_t kMacConvertedPathBuffer = 256;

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
            out << "menu: " << shown(itemPath) << "\n";
    }
}

// Copies the --ini file into the scratch simulator folder as the plug-in's settings file.
bool placeSettingsFile(const WorkFolder &work, const Options &options, std::string *error)
{
    // Read whole before anything is made: a settings file is a few lines.
    std::string contents, why;
    if (!readRegularFile(options.ini, "a settings file", kMaxSettingsFile, &contents, &why)) {
        *error = "--ini " + shown(options.ini) + why;
        return false;
    }
    const fs::path file = fs::path("simulator") / options.settingsFile;
    if (!makeFoldersAt(work.fd, file.parent_path().string(), &why)) {
        *error = "cannot copy --ini " + shown(options.ini) + " into the scratch folder: " + why;
        return false;
    }
    int fd =
        openat(work.fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool copied = fd >= 0 && writeAll(fd, contents.data(), contents.size());
    int failure = errno;
    if (fd >= 0 && close(fd) != 0 && copied) {
        copied = false;
        failure = errno;
    }
    if (!copied)
        *error = "cannot copy --ini " + shown(options.ini) +
                 " into the scratch folder: " + std::strerror(failure);
    return copied;
}

// The simulator folder as the module's platform names it: for a Mac module the legacy HFS
// path, in Mac Roman, which cannot carry every folder name: said in one line.
std::string systemPathFor(const fs::path &simulator, const host::LoadedModule &module,
                          std::ostream &err)
{
    bool carried = true;
    std::string path = host::systemPathOf(fs::absolute(simulator),
                                          host::systemPathFormOf(module.kind()), &carried);
    if (!carried)
        err << "xphost: the simulator folder's name holds characters Mac Roman cannot hold, and "
               "a Mac simulator's legacy HFS path cannot carry them: the plug-in gets '?' for "
               "each (this stand-in's choice), so it will not find its settings file\n";
    return path;
}

// An action's argument as a message shows it: a file's path whole, a caption shortened.
std::string shownArgument(const Action &a)
{
    return a.verb == "snapshot" ? shown(a.argument) : shortened(a.argument);
}

// Carries out one action; the reason when it cannot be done.
std::string perform(Session &session, const Action &a)
{
    if (session.stopped)
        return "the plug-in has been stopped";
    const ActionEntry *action = findAction(a.verb); // the parser let only known ones through
    if (action->needsWindow && !session.enabled)
        return "the plug-in is disabled, and a disabled plug-in's windows are hidden";
    if (action->needsWindow && host::mainWindows().empty())
        return "needs a window, and none is shown";
    return action->perform(session, a.argument);
}

// Starts and enables the plug-in as the simulator does, printing its identity, what it reads
// of its settings file when it is PhaseBlanker (another plug-in's files are its own affair),
// and its menus.
bool startPlugin(Session &session, const std::vector<std::string> &settings, std::ostream &err)
{
    char name[256] = "", sig[256] = "", desc[256] = "";
    int started = session.module.start(name, sig, desc);
    session.out << "plug-in: " << shown(name) << " (" << shown(sig) << "): " << shown(desc) << "\n";
    if (std::string(name) == "PhaseBlanker")
        for (const std::string &note : settings)
            session.out << note << "\n";
    printMenus(session.out, host::pluginsMenu(), "Plugins");
    session.report.flush();
    if (started != 1) {
        err << "xphost: XPluginStart returned " << started << "\n";
        return false;
    }
    int enabled = session.module.enable();
    session.report.flush();
    if (enabled != 1)
        session.out << "XPluginEnable returned " << enabled << "\n";
    return true;
}

// False once the session's output can no longer be written (a full disk, a closed pipe).
// True, after its one line, once the session's output could not be written.
bool outputFailed(std::ostream &out, const LineOutput &output, std::ostream &err)
{
    if (out.flush() && output.error() == 0)
        return false;
    err << "xphost: cannot write the session's output: " << std::strerror(output.error()) << "\n";
    return true;
}

// The simulator folder the session runs with: a scratch one made in the session's folder,
// which goes with it, or the user's, only read. False after its one line of error.
bool prepareSimulatorFolder(const Options &options, const WorkFolder &work, fs::path *simulator,
                            std::ostream &err)
{
    const bool scratch = options.systemPath.empty();
    *simulator = scratch ? fs::path(work.path) / "simulator" : fs::path(options.systemPath);
    std::string error;
    if (scratch && !makeFoldersAt(work.fd, "simulator", &error)) {
        err << "xphost: " << error << "\n";
        return false;
    }
    return true;
}

// Loads the module under the loader the options choose, its private copies in the session's
// folder; null after its one line of error.
std::unique_ptr<host::LoadedModule> loadModule(const Options &options, const WorkFolder &work,
                                               std::ostream &err)
{
    host::resetDouble();
    host::setRenderer(options.modernRenderer ? host::Renderer::Modern : host::Renderer::OpenGL);
    host::macho::MacSystem macSystem;
    bool chosen = host::macho::parseMacSystem(options.macSystem, &macSystem);
    macSystem.haswell = options.haswell;
    if (host::macho::parseSdkVersion(options.simulatorSdk, &macSystem.simulatorSdkVersion) ||
        options.haswell) {
        if (!chosen)
            macSystem.version = host::macho::newestSystemFor(host::macho::hostCpu()).version;
        chosen = true;
    }
    std::string error;
    std::unique_ptr<host::LoadedModule> module = host::LoadedModule::load(
        options.module, &error, host::LoadOptions{chosen ? &macSystem : nullptr, work.path});
    if (!module) {
        // The loader's text begins with the module's path, which is shown escaped.
        if (error.rfind(options.module, 0) == 0)
            error = shown(options.module) + error.substr(options.module.size());
        err << "xphost: cannot load " << error << "\n";
        if (std::string other = otherHostFor(options.module); !other.empty())
            err << "  " << other << "\n";
    }
    return module;
}

// What the plug-in's own reading makes of its settings file's path: the simulator folder as
// it gets it and the relative path, with its NUL, must fit its 1024-byte buffer, and a Mac
// plug-in's path converted to POSIX its 256-byte one. The note when they do not, or "".
std::string settingsPathNote(const std::string &systemPath, const fs::path &simulator,
                             const Options &options, const host::LoadedModule &module)
{
    const std::string relative = options.settingsFile.string();
    if (systemPath.size() + relative.size() + 1 > host::kSystemPathBuffer)
        return "settings: the simulator folder's path is " + std::to_string(systemPath.size()) +
               " bytes as the plug-in gets it, too long for its " +
               std::to_string(host::kSystemPathBuffer) + "-byte buffer with " + relative +
               " after it, so the plug-in logs that the path is too long and starts with every "
               "phase drawn";
    const size_t posix = (fs::absolute(simulator) / options.settingsFile).string().size();
    if (module.kind() == host::ModuleKind::MachO && posix + 1 > kMacConvertedPathBuffer)
        return "settings: the settings file's path is " + std::to_string(posix) +
               " bytes, more than the " + std::to_string(kMacConvertedPathBuffer - 1) +
               " a Mac plug-in converts it into, so the plug-in logs that it cannot convert it, "
               "then that the file is not found, and starts with every phase drawn";
    return "";
}

// Gives the plug-in its simulator folder, settings file in place, and reads what the plug-in
// will read there into *settings; 0, or the exit status after the one line of error.
int placeSimulatorFolder(const Options &options, const WorkFolder &work, const fs::path &simulator,
                         const host::LoadedModule &module, std::vector<std::string> *settings,
                         std::ostream &err)
{
    const bool scratch = options.systemPath.empty();
    std::string systemPath = systemPathFor(simulator, module, err), error;
    if (systemPath.size() + 1 > host::kSystemPathBuffer) {
        err << (scratch ? "xphost: the scratch simulator folder's path (in TMPDIR) is "
                        : "xphost: --system-path: the simulator folder's path is ")
            << systemPath.size() << " bytes as the plug-in gets it; with its NUL it must fit the "
            << host::kSystemPathBuffer << "-byte buffer the plug-in gives\n";
        return 2;
    }
    if (!options.ini.empty() && !placeSettingsFile(work, options, &error)) {
        err << "xphost: " << error << "\n";
        return 2;
    }
    host::setSystemPath(systemPath);
    // A scratch folder's path means nothing to the user: the file is named inside it.
    const std::string shownSettings =
        !scratch ? shown((simulator / options.settingsFile).string())
        : options.ini.empty()
            ? options.settingsFile.string() + " (in the scratch simulator folder)"
            : options.settingsFile.string() + " (a copy of " + shown(options.ini) + ")";
    if (std::string note = settingsPathNote(systemPath, simulator, options, module);
        !note.empty()) {
        *settings = {note};
        return 0;
    }
    if (!settingsNotes(simulator / options.settingsFile, shownSettings, settings, &error)) {
        err << "xphost: " << error << "\n";
        return 2;
    }
    return 0;
}

// Starts the plug-in, carries out the actions in order and stops it: 0, or 1 after the one
// line that says why the session stopped early.
int runActions(Session &session, const Options &options, const std::vector<std::string> &settings,
               const LineOutput &output, std::ostream &err)
{
    if (!startPlugin(session, settings, err))
        return 1;
    for (const Action &a : options.actions) {
        std::string why = perform(session, a);
        session.report.flush();
        if (why.empty() && !host::faults().empty())
            why = "the plug-in misused the host: " + host::faults().front();
        const bool cannotWrite = why.empty() && outputFailed(session.out, output, err);
        if (!why.empty())
            err << "xphost: " << a.origin
                << (a.argument.empty() ? "" : " \"" + shownArgument(a) + "\"") << ": " << shown(why)
                << "\n";
        if (!why.empty() || cannotWrite) {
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
    if (outputFailed(session.out, output, err))
        return 1;
    if (!host::faults().empty()) {
        err << "xphost: the plug-in misused the host: " << host::faults().front() << "\n";
        return 1;
    }
    return 0;
}

// The session itself, in the session's process.
int runSession(const Options &options, const WorkFolder &work, std::ostream &err)
{
    LineOutput output(STDOUT_FILENO);
    std::ostream out(&output);
    // What the plug-in puts in the temporary folder goes with the session's own.
    setenv("TMPDIR", work.path.c_str(), 1);
    fs::path simulator;
    if (!prepareSimulatorFolder(options, work, &simulator, err))
        return 1;
    std::unique_ptr<host::LoadedModule> module = loadModule(options, work, err);
    if (!module)
        return 1;
    std::vector<std::string> settings;
    if (int status = placeSimulatorFolder(options, work, simulator, *module, &settings, err))
        return status;
    Session session{*module, out, Reporter(out, options.showCalls)};
    return runActions(session, options, settings, output, err);
}

// Checks the user's simulator folder, which the session only reads: 0, or the exit status
// after the one line of error.
int checkSimulatorFolder(const Options &options, std::ostream &err)
{
    const std::string folder = shown(options.systemPath);
    int fd = open(options.systemPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err << "xphost: --system-path " << folder
            << (errno == ENOENT || errno == ENOTDIR
                    ? " is not a folder"
                    : ": cannot open it: " + std::string(std::strerror(errno)))
            << "\n";
        return 2;
    }
    close(fd);
    return 0;
}

} // namespace

int run(const Options &options, std::ostream &err)
{
    if (std::string problem = moduleFileProblem(options); !problem.empty()) {
        err << "xphost: " << problem << "\n";
        return 2;
    }
    if (!options.systemPath.empty())
        if (int status = checkSimulatorFolder(options, err))
            return status;
    WorkFolder work;
    std::string error;
    if (!startCleaner(&work, &error)) {
        err << "xphost: " << error << "\n";
        return 1;
    }
    return superviseSession([&] { return runSession(options, work, err); }, work);
}

} // namespace xphost
