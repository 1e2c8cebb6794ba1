// The module file a user names, checked before the session makes anything: a regular file
// that can be read, opened without waiting (a FIFO is refused at once, never waited on), and a
// Mac module when a Mac system's loader is asked for (--mac-system, --simulator-sdk,
// --haswell), which runs nothing else.
#ifndef XPHOST_MODULE_FILE_H
#define XPHOST_MODULE_FILE_H

#include <string>

namespace xphost {

struct Options;

// "" when the module file can go to the loader; else the one line that refuses it.
std::string moduleFileProblem(const Options &options);

} // namespace xphost

#endif
