// The files and folders an xphost session makes (a scratch simulator folder, a settings file
// copied into place and the folders above it), removed when the session ends, and also when
// the process dies of a signal or is stopped by the Mac loader's lazy binder. The tool never
// removes anything it did not make.
#ifndef XPHOST_SESSION_FILES_H
#define XPHOST_SESSION_FILES_H

#include <filesystem>
#include <string>

namespace xphost {

class MadeFiles {
  public:
    MadeFiles();
    ~MadeFiles(); // removes what it was told of, newest first; a folder only when empty
    MadeFiles(const MadeFiles &) = delete;
    MadeFiles &operator=(const MadeFiles &) = delete;

    // Records a file or folder the session has just made.
    void add(const std::filesystem::path &path);
};

// A fresh folder under the system's temporary folder, recorded in *made; empty with *error set
// when there is none to be had.
std::filesystem::path makeScratchFolder(MadeFiles *made, std::string *error);

} // namespace xphost

#endif
