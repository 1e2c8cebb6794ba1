// Where an xphost session keeps what it makes: one work folder, made fresh in the temporary
// folder (TMPDIR) and removed whole at the end, holding the scratch simulator folder, the
// settings file copied there for --ini and the module's private copies. The session writes
// nowhere else but the files a user names for output (UserFiles.h), and it removes nothing
// it did not make: no path it removes is ever read from a file.
//
// The folder is locked (flock) for the session's life, by the waiting process and the
// session's process both. Only a SIGKILL of both can leave it; the next session removes such
// folders: only those directly in TMPDIR that carry the tool's name pattern, belong to this
// user and are not locked by a live session, walked with *at calls without ever following a
// symlink or leaving the file system.
#ifndef XPHOST_SESSION_FILES_H
#define XPHOST_SESSION_FILES_H

#include <ostream>
#include <string>

namespace xphost {

struct WorkFolder {
    std::string path; // absolute, as TMPDIR names it
    int fd = -1;      // the folder, open and locked while the session lives
};

// Removes the folders killed sessions left (said in one line on `err`), then makes and locks
// a new one; false with *error set when none can be made.
bool makeWorkFolder(WorkFolder *work, std::ostream &err, std::string *error);

// Removes the folder with all it holds, by descriptor; false with *error set when something
// in it could not be removed (the next session tries again).
bool removeWorkFolder(WorkFolder *work, std::string *error);

// Makes the folder `path` (relative, '/'-separated) inside the folder open at baseFd, with
// the folders above it that are missing; a file in the way is an error.
bool makeFoldersAt(int baseFd, const std::string &path, std::string *error);

} // namespace xphost

#endif
