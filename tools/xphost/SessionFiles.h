// What an xphost session makes, and how it is undone however the session ends. The session
// works in a folder of its own in the temporary folder (its scratch simulator folder, the
// module's private copies), which goes whole at the end. What it makes anywhere else (a
// settings file in the user's simulator folder, and the folders above it) is put in place
// under a temporary name and renamed, and recorded in a journal beforehand, so that whoever
// cleans up (the session, the process waiting for it, or the next session after a SIGKILL)
// removes exactly that and never a file of the user's.
#ifndef XPHOST_SESSION_FILES_H
#define XPHOST_SESSION_FILES_H

#include <functional>
#include <string>

namespace xphost {

// A file recording what a session made, locked while the session lives. An item is removed
// only while it is still the very file or folder made (same device and inode), a folder only
// while it is empty.
class Journal {
  public:
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal(); // closes (and unlocks) without undoing anything

    enum class Opened { Locked, Busy, NotThere, Failed };
    // Opens the journal `name` in the folder open at baseFd (named basePath in messages), made
    // when missing if `create`, and locks it without waiting: Busy when a live session holds
    // it. What a dead session left recorded in it is undone at once. Recorded paths are
    // relative to baseFd.
    Opened open(int baseFd, const std::string &basePath, const std::string &name, bool create,
                std::string *error);

    // A path relative to the journal's folder, as messages name it; whether it is a folder.
    std::string shownPath(const std::string &path) const;
    bool isFolder(const std::string &path) const;

    // How make() puts an item in place: a folder or a file that the session's end removes,
    // put only where nothing is; or a file that stays (a snapshot), replacing what is there.
    enum class Item { Folder, File, KeptFile };
    // Makes `path` (relative to the base) under a temporary name beside it, the file's bytes
    // written by `fill`, and renames it into place: false with *error set otherwise, and
    // *inTheWay set when something already stood where a Folder or File should go.
    bool make(const std::string &path, Item item,
              const std::function<bool(int fd, std::string *)> &fill, bool *inTheWay,
              std::string *error);

    // Removes what is recorded, newest first, and forgets it.
    void undo();
    // Undoes, then removes the journal file itself and unlocks it.
    void finish();

  private:
    bool record(const std::string &line);
    int baseFd_ = -1, fd_ = -1;
    std::string basePath_, name_;
};

// The session's own folder in the temporary folder (TMPDIR), with its journal: folders left by
// sessions that died without cleaning up are removed first.
struct WorkFolder {
    std::string path;
    int fd = -1;
    Journal journal;
};
bool makeWorkFolder(WorkFolder *work, std::string *error);
// Undoes the journal and removes the folder with all it holds.
void removeWorkFolder(WorkFolder *work);

} // namespace xphost

#endif
