// The session runs in a child process while the process the user started waits for it. However
// the child ends (the session's own end, exit or _exit called by the plug-in, a crash, a signal,
// a stack overflow), the waiting process removes what the session made, says in one line how it
// ended when the session could not say it itself, and then ends the same way: the same exit
// status, or the same signal.
#ifndef XPHOST_SUPERVISOR_H
#define XPHOST_SUPERVISOR_H

#include <functional>

namespace xphost {

struct WorkFolder;

// Runs `session` in a child process and returns the status to exit with; re-raises the
// signal that killed the child, after the session's work folder is removed. The folder is
// removed on every way out, a failed fork included; when anything of it stays, that is said
// and the status is not 0.
int superviseSession(const std::function<int()> &session, const WorkFolder &work);

// Ignores SIGPIPE and SIGXFSZ for the whole run, before anything is written: an output whose
// reader has gone, or a file size limit, is a failed write, said in one line.
void ignoreWriteSignals();

// Makes sure the three standard files are open, holding any closed one's place with
// /dev/null so that no file the session opens takes it; false when the standard output was
// closed, which a session cannot write to.
bool standardFilesOpen();

} // namespace xphost

#endif
