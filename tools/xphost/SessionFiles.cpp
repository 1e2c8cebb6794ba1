// The work folder: made with mkdtemp, locked with flock on the folder itself, removed by
// descriptor. Every removal is an *at call relative to a folder held open, so a path never
// grows past what the system takes, and a symlink met on the way is removed, never followed.
#include "SessionFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace xphost {
namespace {

// mkdtemp's pattern: the prefix, then six letters or digits.
constexpr char kWorkPrefix[] = "xphost-";
constexpr size_t kWorkSuffix = 6;

bool isWorkFolderName(const std::string &name)
{
    const size_t prefix = sizeof kWorkPrefix - 1;
    if (name.size() != prefix + kWorkSuffix || name.compare(0, prefix, kWorkPrefix) != 0)
        return false;
    for (size_t i = prefix; i < name.size(); i++)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// The names in the folder open at fd, read before any is removed (removing while reading may
// skip entries); the folder's own offset is rewound so that it can be read again.
std::vector<std::string> namesIn(int fd)
{
    std::vector<std::string> names;
    int copy = dup(fd);
    DIR *dir = copy < 0 ? nullptr : fdopendir(copy);
    if (dir == nullptr) {
        if (copy >= 0)
            close(copy);
        return names;
    }
    rewinddir(dir);
    while (const dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

constexpr int kMaxDepth = 512; // deeper than any session makes; what lies below stays

// Removes what the folder open at fd holds, on the device `device` only; false with *error
// naming the first item that stayed.
bool removeContents(int fd, dev_t device, int depth, std::string *error)
{
    bool all = true;
    auto stayed = [&](const std::string &what) {
        if (all)
            *error = what;
        all = false;
    };
    for (const std::string &name : namesIn(fd)) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
                stayed(name + ": " + errorText(errno));
            continue;
        }
        if (st.st_dev != device) {
            stayed(name + ": another file system is mounted there");
            continue;
        }
        if (depth >= kMaxDepth) {
            stayed(name + ": nested too deeply");
            continue;
        }
        int inner = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0 && errno == EACCES && st.st_uid == geteuid() &&
            fchmodat(fd, name.c_str(), 0700, 0) == 0) // a folder of ours the plug-in closed
            inner = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
            stayed(name + ": " + errorText(errno));
            continue;
        }
        if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == geteuid())
            fchmod(inner, st.st_mode | S_IRWXU);
        std::string why;
        const bool emptied = removeContents(inner, device, depth + 1, &why);
        close(inner);
        if (!emptied)
            stayed(name + "/" + why);
        else if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            stayed(name + ": " + errorText(errno));
    }
    return all;
}

// Removes the folder `name` in the folder open at parentFd, which is the one open at fd,
// contents first; the name is removed only while it is still that folder.
bool removeFolderAt(int parentFd, const std::string &name, int fd, std::string *error)
{
    struct stat held, named;
    if (fstat(fd, &held) != 0) {
        *error = errorText(errno);
        return false;
    }
    if (!removeContents(fd, held.st_dev, 0, error))
        return false;
    if (fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return true; // already gone, or the name is another's now
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        *error = errorText(errno);
        return false;
    }
    return true;
}

// Removes the work folders of killed sessions in the temporary folder open at tmpFd, and
// says in one line which it removed and which it could not.
void removeLeftWorkFolders(int tmpFd, const std::string &tmpPath, std::ostream &err)
{
    struct stat tmp;
    if (fstat(tmpFd, &tmp) != 0)
        return;
    std::string removed, kept;
    std::vector<std::string> names = namesIn(tmpFd);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (!isWorkFolderName(name))
            continue;
        int fd = openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue; // a symlink, a file, or another user's folder closed to us
        struct stat st;
        // Locked by a live session, or made by one that has not locked it yet (it then makes
        // another): either way, not ours to touch while it is held.
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && st.st_dev == tmp.st_dev &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::string why;
            if (removeFolderAt(tmpFd, name, fd, &why))
                removed += (removed.empty() ? "" : ", ") + name;
            else
                kept += (kept.empty() ? "" : ", ") + name + " (" + why + ")";
        }
        close(fd);
    }
    if (!removed.empty())
        err << "xphost: removed what killed sessions left in " << tmpPath << ": " << removed
            << "\n";
    if (!kept.empty())
        err << "xphost: could not remove what killed sessions left in " << tmpPath << ": " << kept
            << "\n";
}

} // namespace

bool makeWorkFolder(WorkFolder *work, std::ostream &err, std::string *error)
{
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) {
        *error = "no temporary folder for the session's files (" + ec.message() + "; see TMPDIR)";
        return false;
    }
    const std::string tmpPath = temporary.string();
    int tmpFd = open(tmpPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmpFd < 0) {
        *error = "cannot open the temporary folder " + tmpPath + ": " + errorText(errno);
        return false;
    }
    // A folder is made, then locked: in between, it looks like one a killed session left. So
    // the sessions making theirs share a lock on the temporary folder itself (a flock, which
    // writes nothing there), and a sweep needs it alone; one that cannot have it now leaves
    // the sweep to a later session.
    if (flock(tmpFd, LOCK_EX | LOCK_NB) == 0) {
        removeLeftWorkFolders(tmpFd, tmpPath, err);
        flock(tmpFd, LOCK_UN);
    }
    // Waited for while a sweep runs, but not for ever: someone else may hold it (the folder
    // may be shared), and the checks below keep a session right without it.
    for (int waited = 0; flock(tmpFd, LOCK_SH | LOCK_NB) != 0 && waited < 500; waited++)
        usleep(10000);
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made && error->empty(); attempt++) {
        std::string pattern = (temporary / (std::string(kWorkPrefix) + "XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot make the session's folder in " + tmpPath + ": " + errorText(errno);
            break;
        }
        const std::string name = fs::path(pattern).filename().string();
        int fd = openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            *error = "cannot open the session's folder " + pattern + ": " + errorText(errno);
        if (fd < 0)
            continue; // a sweep took it first
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                *error = "cannot lock the session's folder " + pattern + ": " + errorText(errno);
            close(fd);
            continue; // a sweep holds it, and removes it
        }
        // Still the folder of that name, not one a sweep removed before this lock was had.
        struct stat held, named;
        made = fstat(fd, &held) == 0 &&
               fstatat(tmpFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink > 0;
        if (made) {
            work->path = pattern;
            work->fd = fd;
        } else {
            close(fd);
        }
    }
    close(tmpFd); // and with it the shared lock
    if (!made && error->empty())
        *error =
            "cannot make a session's folder in " + tmpPath + ": other sessions keep removing them";
    return made;
}

bool removeWorkFolder(WorkFolder *work, std::string *error)
{
    if (work->fd < 0)
        return true;
    const fs::path path(work->path);
    int parentFd = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool removed =
        parentFd >= 0 && removeFolderAt(parentFd, path.filename().string(), work->fd, error);
    if (parentFd < 0)
        *error = "cannot open " + path.parent_path().string() + ": " + errorText(errno);
    if (parentFd >= 0)
        close(parentFd);
    close(work->fd); // and with it the lock
    work->fd = -1;
    return removed;
}

bool makeFoldersAt(int baseFd, const std::string &path, std::string *error)
{
    std::string sofar;
    for (const fs::path &part : fs::path(path)) {
        sofar += (sofar.empty() ? "" : "/") + part.string();
        if (mkdirat(baseFd, sofar.c_str(), 0755) == 0)
            continue;
        int why = errno;
        struct stat st;
        if (why == EEXIST && fstatat(baseFd, sofar.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            if (S_ISDIR(st.st_mode))
                continue;
        *error =
            "cannot make the folder " + sofar + ": " + errorText(why == EEXIST ? ENOTDIR : why);
        return false;
    }
    return true;
}

} // namespace xphost
