// Where an xphost session keeps what it makes: one work folder, made fresh in the temporary
// folder (TMPDIR) and removed whole at the end, holding the scratch simulator folder, the
// settings file copied there for --ini and the module's private copies. The session writes
// nowhere else but the files a user names for output (UserFiles.h), and it removes nothing
// it did not make: the folder is removed through the descriptor opened when it was made,
// never found again by its name, and the walk never enters another mount.
//
// One process of the tool makes it and removes it: the cleaner (Cleaner.h). Nothing ever looks
// for folders other sessions left.
#ifndef XPHOST_SESSION_FILES_H
#define XPHOST_SESSION_FILES_H

#include <string>

namespace xphost {

struct WorkFolder {
    std::string path;  // as TMPDIR names it, for messages and for the paths the plug-in gets
    int fd = -1;       // the folder, open since it was made
    std::string name;  // the cleaner's alone, to remove the folder: its name in TMPDIR
    int parentFd = -1; // and TMPDIR, open since then too
};

// Makes a new work folder in the temporary folder (TMPDIR when set and not empty, else /tmp);
// false with *error set when none can be made.
bool makeWorkFolder(WorkFolder *work, std::string *error);

// Removes the folder with all it holds, by descriptor; false with *error naming, in one line,
// what stayed and why (a mount point, left with all under it). The descriptors stay open.
bool removeWorkFolder(const WorkFolder &work, std::string *error);

// Makes the folder `path` (relative, '/'-separated) inside the folder open at baseFd, with
// the folders above it that are missing; a file in the way is an error.
bool makeFoldersAt(int baseFd, const std::string &path, std::string *error);

} // namespace xphost

#endif
