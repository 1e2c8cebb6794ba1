// Running an xphost session as the simulator runs a plug-in: the simulator folder made ready
// (never touching a file the user has there), the module loaded, started and enabled, the
// actions carried out in order, and the plug-in disabled and stopped at the end, each call
// made only on a change of state, as the simulator makes it.
#include "Session.h"

#include "Actions.h"
#include "Output.h"
#include "SessionFiles.h"
#include "SettingsNotes.h"
#include "Supervisor.h"
#include "Text.h"
#include "UserFiles.h"

#include "corefoundation/CoreFoundationLayer.h"
#include "HostDouble.h"
#include "macho/MachOLoader.h"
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

// The journal a session keeps in a simulator folder of the user's while it has files there.
constexpr char kJournalName[] = ".xphost-session";

// The session's own folder, and the journal of the user's simulator folder when the session
// puts files there (null otherwise).
struct Places {
    WorkFolder *work;
    Journal *simulator;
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

// Puts the --ini file in place as the plug-in's settings file, under `simulator` relative to
// the journal's folder, making the folders above it that are missing. A settings file already
// there is the user's: the session refuses rather than replace it.
bool placeSettingsFile(Journal &journal, const std::string &simulator, const Options &options,
                       std::string *error)
{
    // Read whole before anything is made: a settings file is a few lines.
    std::string contents, why;
    if (!readRegularFile(options.ini, "a settings file", kMaxSettingsFile, &contents, &why)) {
        *error = "--ini " + shown(options.ini) + why;
        return false;
    }
    auto copy = [&](int target, std::string *copyError) {
        if (writeAll(target, contents.data(), contents.size()))
            return true;
        *copyError =
            "cannot copy --ini " + shown(options.ini) + " into place: " + std::strerror(errno);
        return false;
    };
    std::string path = simulator;
    bool placed = true;
    for (const fs::path &part : options.settingsFile) {
        path += (path.empty() ? "" : "/") + part.string();
        const bool last = part == options.settingsFile.filename();
        if (!last && journal.isFolder(path))
            continue;
        bool inTheWay = false;
        placed = journal.make(path, last ? Journal::Item::File : Journal::Item::Folder, copy,
                              &inTheWay, &why);
        if (!placed) {
            *error = !inTheWay ? why
                     : last    ? "--ini: " + journal.shownPath(path) +
                                  " already exists; xphost never replaces a settings file it "
                                  "did not make (leave out --ini to use that one)"
                            : journal.shownPath(path) + " is in the way: a file where a folder "
                                                        "should be";
            break;
        }
    }
    return placed;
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
    const ActionEntry *action = findAction(a.verb); // the parser let only known ones through
    if (action->needsWindow && !session.enabled)
        return "the plug-in is disabled, and a disabled plug-in's windows are hidden";
    if (action->needsWindow && host::mainWindows().empty())
        return "needs a window, and none is shown";
    return action->perform(session, a.argument);
}

// Starts and enables the plug-in as the simulator does, printing its identity and menus.
bool startPlugin(Session &session, std::ostream &err)
{
    char name[256] = "", sig[256] = "", desc[256] = "";
    int started = session.module.start(name, sig, desc);
    session.out << "plug-in: " << name << " (" << sig << "): " << desc << "\n";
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

// The session itself, in the session's process.
int runSession(const Options &options, const Places &places, std::ostream &err)
{
    LineOutput output(STDOUT_FILENO);
    std::ostream out(&output);
    // What the plug-in or the loader puts in the temporary folder goes with the session's own.
    setenv("TMPDIR", places.work->path.c_str(), 1);
    // A scratch simulator folder is made in the session's folder and goes with it.
    const bool scratch = options.systemPath.empty();
    Journal &journal = places.simulator ? *places.simulator : places.work->journal;
    const std::string simulatorInJournal = scratch ? "simulator" : "";
    const fs::path simulator =
        scratch ? fs::path(places.work->path) / "simulator" : fs::path(options.systemPath);
    bool inTheWay = false;
    std::string error;
    if (scratch &&
        !journal.make(simulatorInJournal, Journal::Item::Folder, nullptr, &inTheWay, &error)) {
        err << "xphost: " << error << "\n";
        return 1;
    }

    host::reset();
    cflayer::reset();
    host::macho::MacSystem macSystem;
    const bool chosen = host::macho::parseMacSystem(options.macSystem, &macSystem);
    host::macho::playSystem(chosen ? &macSystem : nullptr);
    std::unique_ptr<host::LoadedModule> module = host::LoadedModule::load(options.module, &error);
    if (!module) {
        // The loader's text begins with the module's path, which may be of any length.
        if (error.rfind(options.module, 0) == 0)
            error = shown(options.module) + error.substr(options.module.size());
        err << "xphost: cannot load " << error << "\n";
        return 1;
    }
    std::string systemPath = systemPathFor(simulator, *module);
    if (systemPath.size() + 1 > host::kSystemPathBuffer) {
        err << (scratch ? "xphost: the scratch simulator folder's path (in TMPDIR) is "
                        : "xphost: --system-path: the simulator folder's path is ")
            << systemPath.size() << " bytes as the plug-in gets it; with its NUL it must fit the "
            << host::kSystemPathBuffer << "-byte buffer the plug-in gives\n";
        return 2;
    }
    if (!options.ini.empty() && !placeSettingsFile(journal, simulatorInJournal, options, &error)) {
        err << "xphost: " << error << "\n";
        return 2;
    }
    host::setSystemPath(systemPath);
    // A scratch folder's path means nothing to the user: the file is named inside it.
    const std::string shownSettings =
        !options.systemPath.empty() ? shown((simulator / options.settingsFile).string())
        : options.ini.empty()
            ? options.settingsFile.string() + " (in the scratch simulator folder)"
            : options.settingsFile.string() + " (a copy of " + shown(options.ini) + ")";
    std::vector<std::string> notes;
    if (!settingsNotes(simulator / options.settingsFile, shownSettings, &notes, &error)) {
        err << "xphost: " << error << "\n";
        return 2;
    }
    for (const std::string &note : notes)
        out << note << "\n";
    Session session{*module, out, Reporter(out, options.showCalls), &places.work->journal};
    if (!startPlugin(session, err))
        return 1;

    for (const Action &a : options.actions) {
        std::string why = perform(session, a);
        session.report.flush();
        if (why.empty() && !host::faults().empty())
            why = "the plug-in misused the host: " + host::faults().front();
        const bool cannotWrite = why.empty() && outputFailed(out, output, err);
        if (!why.empty())
            err << "xphost: " << a.origin
                << (a.argument.empty() ? "" : " \"" + shown(a.argument) + "\"") << ": " << why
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
    if (outputFailed(out, output, err))
        return 1;
    if (!host::faults().empty()) {
        err << "xphost: the plug-in misused the host: " << host::faults().front() << "\n";
        return 1;
    }
    return 0;
}

// Opens the user's simulator folder and its journal: a session that will make something there
// holds the journal for its whole run, and any session first undoes what a dead one left.
// 0, or the exit status after the one line of error.
int openSimulatorFolder(const Options &options, int *folderFd, Journal *journal, bool *held,
                        std::ostream &err)
{
    const std::string folder = shown(options.systemPath);
    *folderFd = open(options.systemPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*folderFd < 0) {
        err << "xphost: --system-path " << folder
            << (errno == ENOENT || errno == ENOTDIR
                    ? " is not a folder"
                    : ": cannot open it: " + std::string(std::strerror(errno)))
            << "\n";
        return 2;
    }
    std::string error;
    const bool makesFiles = !options.ini.empty();
    switch (journal->open(*folderFd, options.systemPath, kJournalName, makesFiles, &error)) {
    case Journal::Opened::Busy:
        err << "xphost: another xphost session is using the simulator folder " << folder
            << "; run one session on a folder at a time\n";
        return 1;
    case Journal::Opened::Failed:
        err << "xphost: --system-path " << folder << ": " << error << "\n";
        return 1;
    case Journal::Opened::NotThere: *held = false; return 0;
    case Journal::Opened::Locked:
        *held = makesFiles;
        if (!makesFiles)
            journal->finish(); // only a dead session's leftovers were to be removed
        return 0;
    }
    return 1;
}

} // namespace

int run(const Options &options, std::ostream &err)
{
    Journal simulator;
    int simulatorFd = -1;
    bool holdsSimulator = false;
    if (!options.systemPath.empty())
        if (int status =
                openSimulatorFolder(options, &simulatorFd, &simulator, &holdsSimulator, err))
            return status;
    WorkFolder work;
    std::string error;
    if (!makeWorkFolder(&work, &error)) {
        err << "xphost: " << error << "\n";
        if (holdsSimulator)
            simulator.finish();
        return 1;
    }
    const Places places{&work, holdsSimulator ? &simulator : nullptr};
    int status =
        superviseSession([&] { return runSession(options, places, err); }, &work, places.simulator);
    if (simulatorFd >= 0)
        close(simulatorFd);
    return status;
}

} // namespace xphost
