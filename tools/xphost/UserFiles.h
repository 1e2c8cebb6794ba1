// The files a user names, read (scripts, settings files) and written (snapshots), so that what
// goes wrong is one clear message: only regular files are read, never waited on (a FIFO), and a
// read error is an error, not the file's end; a file written appears whole or not at all.
#ifndef XPHOST_USER_FILES_H
#define XPHOST_USER_FILES_H

#include <cstddef>
#include <string>

namespace xphost {

// Opens a regular file for reading; -1 otherwise, with *error set to what follows the file's
// name in a message (" is a folder, not a script", ": cannot be read: Permission denied").
// `what` names the kind of file ("a script").
int openRegularFile(const std::string &path, const char *what, std::string *error);

// The whole of a regular file, refused when it is larger than maxSize bytes.
bool readRegularFile(const std::string &path, const char *what, size_t maxSize,
                     std::string *contents, std::string *error);

// Writes `contents` as the file `path` names, whole or not at all: into an unnamed file in the
// target's folder (O_TMPFILE), linked into place once complete; where the file system has no
// unnamed files, into "NAME.xphost-unfinished-PID" beside it, renamed into place, which only
// a SIGKILL can leave. What stands at `path` (a file, or a symlink, which is replaced and never
// written through) is replaced only then; a file replaced keeps its permissions. Run as root
// where another user owns a folder on the way, it is written with that user's rights, in a
// process of its own. False with
// *error set ("cannot write the file: ...") otherwise, and the target's folder as it was.
bool writeOutputFile(const std::string &path, const std::string &contents, std::string *error);

// Writes all of `size` bytes, through interruptions; false with errno set on failure.
bool writeAll(int fd, const char *data, size_t size);

} // namespace xphost

#endif
