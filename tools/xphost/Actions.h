// The host tool's actions, in one table: each one's name, its argument, what it does and the
// code that does it. The command line, the scripts, the help text and the session's dispatch
// all read this table, so an action is added in one place.
#ifndef XPHOST_ACTIONS_H
#define XPHOST_ACTIONS_H

#include "HostDouble.h"
#include "loader/ModuleLoader.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace xphost {

// Prints what the plug-in did since the last look: its log lines and, asked for, its calls.
class Reporter {
  public:
    Reporter(std::ostream &out, bool showCalls) : out_(out), showCalls_(showCalls) {}
    void flush();

  private:
    std::ostream &out_;
    bool showCalls_;
    size_t logSeen_ = 0, callsSeen_ = 0;
};

// One session's state, as the simulator keeps it for a plug-in.
struct Session {
    host::LoadedModule &module;
    std::ostream &out;
    Reporter report;
    bool enabled = true, stopped = false;
    int frames = 0;

    // Disabled first when it is enabled, as the simulator always disables before it stops.
    void stop();
};

struct ActionEntry {
    const char *name;     // as in "--name" on the command line and "name" in a script
    const char *argument; // what it takes, for the help ("CAPTION"); null when nothing
    const char *needs;    // what the argument must be, for messages; null when nothing
    const char *help;     // what it does
    bool needsWindow;     // acts on the plug-in's window, which a disabled plug-in hides
    // Carries it out; returns why it cannot be done, or "".
    std::string (*perform)(Session &session, const std::string &argument);
};

const std::vector<ActionEntry> &actionTable();
const ActionEntry *findAction(const std::string &name);
// The actions as the help lists them, one a line.
std::string actionHelp();

} // namespace xphost

#endif
