// A session of the command-line host: the actions a user can ask for, read from the command
// line or a script, and their run against a loaded module with the output a user wants.
#ifndef XPHOST_SESSION_H
#define XPHOST_SESSION_H

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace xphost {

struct Action {
    std::string verb;     // an action's name in actionTable() (Actions.h)
    std::string argument; // menu path, caption, file, or frame count
    std::string origin;   // where it came from, for error messages ("--clear", "file:3")
};

struct Options {
    std::string module;
    std::string systemPath;      // empty: a scratch folder
    std::string ini;             // copied into place when given
    std::string macSystem;       // the Mac system whose loader runs a Mac module; empty: the newest
    std::string simulatorSdk;    // the SDK that system's simulator was built with; empty: its own
    bool haswell = false;        // the Mac is an Intel one of a Haswell-class processor
    bool modernRenderer = false; // Vulkan or Metal: the scene phases are never called
    // Where the plug-in reads its settings, under the simulator's folder.
    std::filesystem::path settingsFile = "Resources/plugins/PhaseBlanker/PhaseBlanker.ini";
    bool showCalls = false;
    std::vector<Action> actions;
};

// Parses the command line: a session to run, a request for the help or the version, or an
// error, with its message in *error. Each option, and each action as --NAME, takes its value
// as the next argument or after '=' (--ini=FILE); given twice, --script and the actions are
// taken each time, any other option is refused.
enum class Parsed { Run, Help, Version, Error };
Parsed parseCommandLine(int argc, char **argv, Options *options, std::string *error);
// Appends the actions of a script file (one action a line, '#' comments).
bool readScript(const std::string &path, std::vector<Action> *actions, std::string *error);

// Runs the session in a process of its own (Supervisor.h), its output on the standard output,
// and cleans up after it; returns the process exit code (0 on success).
int run(const Options &options, std::ostream &err);
// `--mac-system all`: the session under each Mac system that runs this host's slice, one
// line for each (MacSystemsRun.cpp); 0 only when every one loads and runs the module.
int runEveryMacSystem(const Options &options, std::ostream &err);

std::string usage();

} // namespace xphost

#endif
