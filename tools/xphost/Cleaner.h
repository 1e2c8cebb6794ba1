// The one process that makes a session's work folder and removes it. It starts before any
// folder exists and puts itself in a session of its own first, so that no kill of the tool or
// of its process group reaches it once there is a folder to remove. It hands the folder's
// descriptor to the tool over a socket whose other end every other process of the tool holds
// (whatever the plug-in starts too), and removes the folder when asked, saying what stayed, or
// when that end's last holder has gone, however it went. Nothing else ever removes the folder,
// so what the tool says of it is what happens.
#ifndef XPHOST_CLEANER_H
#define XPHOST_CLEANER_H

#include <string>

namespace xphost {

struct WorkFolder;

// Starts the cleaner, which makes the work folder; true with *work filled in; false with
// *error set when no process can be started or no folder made (nothing is left then).
bool startCleaner(WorkFolder *work, std::string *error);

// Asks the cleaner to remove the folder now and waits for its word: true when it is gone,
// false with *left naming what stayed and why, in one line.
bool removeByCleaner(std::string *left);

} // namespace xphost

#endif
