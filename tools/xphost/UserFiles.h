// Reading the files a user names (scripts, settings files) so that what goes wrong is one clear
// message: only regular files are read, never waited on (a FIFO), and a read error is an error,
// not the file's end.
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

// Writes all of `size` bytes, through interruptions; false with errno set on failure.
bool writeAll(int fd, const char *data, size_t size);

} // namespace xphost

#endif
