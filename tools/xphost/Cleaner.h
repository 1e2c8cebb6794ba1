// The process that removes a session's work folder when every other process of the tool is
// gone, however they went (a SIGKILL of the tool, of its whole process group). It runs in a
// session of its own, so a kill of the tool's process group does not reach it, with its
// standard files on /dev/null, so that nothing reading the tool's output waits for it; it holds
// the work folder's descriptors and the read end of a pipe whose write end every other process
// of the tool holds, and removes the folder once that pipe's last writer has gone.
#ifndef XPHOST_CLEANER_H
#define XPHOST_CLEANER_H

#include <string>

namespace xphost {

struct WorkFolder;

// Starts the cleaner of `work`; true with *holdFd the pipe's write end, which this process
// and those it starts keep open for as long as they may write in the folder; false with *error
// set when no process can be started.
bool startCleaner(const WorkFolder &work, int *holdFd, std::string *error);

// Ends the cleaner once the folder is gone, removed whole by this process: it has nothing left
// to do, and no process of the tool outlives the tool holding a folder of TMPDIR open (which
// would keep a mount there busy).
void dismissCleaner();

} // namespace xphost

#endif
