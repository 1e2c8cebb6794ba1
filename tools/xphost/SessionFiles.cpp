// The work folder: made with mkdirat in the temporary folder held open, removed by descriptor.
// Every removal is an *at call relative to a folder held open, so a path never grows past what
// the system takes, and a symlink met on the way is removed, never followed. The walk holds one
// folder open at a time besides the 64 above it, and from deeper climbs back through "..",
// checked to be the folder it came from, so a tree of any depth is removed with a bounded number of
// descriptors. Each item's mount ID is compared with its folder's: a mount point, even one of the
// same file system (a bind mount), is left with everything under it untouched.
#include "SessionFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace xphost {
namespace {

constexpr char kWorkPrefix[] = "xphost-";

std::string errorText(int error)
{
    return std::strerror(error);
}

std::string modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%o", unsigned(mode & 07777));
    return text;
}

// What tells one file from another, and the mount it is on: two items of one file system
// but different mounts (a bind mount) differ in their mount ID.
struct Identity {
    uint64_t device = 0, inode = 0, mount = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    bool same(const Identity &o) const
    {
        return device == o.device && inode == o.inode && mount == o.mount;
    }
};

// The item `name` in the folder open at dirFd, never followed (the folder itself for "").
bool identify(int dirFd, const char *name, Identity *id)
{
    struct statx sx = {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    if (statx(dirFd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID,
              &sx) != 0)
        return false;
    id->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id->inode = sx.stx_ino;
    // A kernel before 5.8 gives no mount ID: the device alone then tells mounts apart.
    id->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    id->mode = sx.stx_mode;
    id->owner = sx.stx_uid;
    return true;
}

// The names in the folder open at fd, read before any is removed (removing while reading may
// skip entries).
std::vector<std::string> namesIn(int fd, int *error)
{
    std::vector<std::string> names;
    int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = copy < 0 ? nullptr : fdopendir(copy);
    if (dir == nullptr) {
        *error = errno;
        if (copy >= 0)
            close(copy);
        return names;
    }
    errno = 0;
    while (const dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    *error = errno;
    closedir(dir);
    return names;
}

// Opens the folder `name` in the folder open at fd, only while it is the folder `id` names;
// a folder of ours the plug-in closed (mode 0) is opened for us again first.
int openFolder(int fd, const std::string &name, const Identity &id)
{
    int held = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Identity opened;
    if (held < 0 || !identify(held, "", &opened) || !opened.same(id)) {
        const int why = held < 0 ? errno : ESTALE;
        if (held >= 0)
            close(held);
        errno = why;
        return -1;
    }
    bool reopened = true;
    if ((opened.mode & S_IRWXU) != S_IRWXU && opened.owner == geteuid()) {
        // Through the descriptor's own name, which is that very folder whatever its name is
        // now; a name in the folder could be swapped for a symlink meanwhile.
        const std::string self = "/proc/self/fd/" + std::to_string(held);
        reopened = chmod(self.c_str(), (opened.mode & 07777) | S_IRWXU) == 0 || errno != ENOENT;
    }
    int inner = openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int why = inner < 0 && !reopened ? ENOPROTOOPT : errno;
    close(held);
    errno = why;
    return inner;
}

// What stayed: the first item named with its reason, and how many more.
struct Left {
    std::string first;
    size_t count = 0;
    void add(const std::string &what)
    {
        if (count++ == 0)
            first = what;
    }
};

std::string joined(const std::vector<std::string> &parts, const std::string &name)
{
    std::string out;
    for (const std::string &part : parts)
        out += part + "/";
    return out + name;
}

// The folders above the one being emptied that the walk holds open, 64 at most and fewer
// under a small descriptor limit (ulimit -n), which leaves room for the few the walk needs
// besides; deeper, it climbs back through "..", checked.
size_t heldLevels()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 64;
    return limit.rlim_cur > 16 ? std::min<size_t>(64, (limit.rlim_cur - 16) / 2) : 0;
}

// Empties the folder open at top, on its own mount only; what stayed is added to *left.
void emptyFolder(int top, Left *left)
{
    Identity topId;
    if (!identify(top, "", &topId)) {
        left->add(".: " + errorText(errno));
        return;
    }
    struct Level {
        Identity id;
        std::string name; // its name in the folder above
        int fd;           // the folder above, held open; -1 once deeper than heldLevels()
    };
    std::vector<Level> below;                       // the folders entered, from the top down
    std::vector<std::string> names;                 // their names, for messages
    std::set<std::pair<uint64_t, uint64_t>> stayed; // items not to try again
    int fd = openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        left->add(".: " + errorText(errno));
        return;
    }
    Identity here = topId;
    const size_t held = heldLevels();
    for (;;) {
        int readError = 0;
        bool entered = false;
        for (const std::string &name : namesIn(fd, &readError)) {
            Identity item;
            if (!identify(fd, name.c_str(), &item))
                continue; // gone meanwhile
            if (stayed.count({item.device, item.inode}))
                continue;
            const std::string shownName = joined(names, name);
            if (item.mount != here.mount || item.device != here.device) {
                left->add(shownName + ": a file system is mounted there; left as it is, with all "
                                      "it holds");
                stayed.insert({item.device, item.inode});
                continue;
            }
            if (!S_ISDIR(item.mode)) {
                if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                    left->add(shownName + ": " + errorText(errno));
                    stayed.insert({item.device, item.inode});
                }
                continue;
            }
            int inner = openFolder(fd, name, item);
            if (inner < 0) {
                if (errno != ENOENT) {
                    left->add(shownName + ": " +
                              (errno == ENOPROTOOPT
                                   ? "closed (mode " + modeText(item.mode) +
                                         "), and without /proc this tool cannot open it again "
                                         "through its descriptor; left as it is"
                                   : errorText(errno)));
                    stayed.insert({item.device, item.inode});
                }
                continue;
            }
            const bool hold = below.size() < held;
            below.push_back({item, name, hold ? fd : -1});
            names.push_back(name);
            if (!hold)
                close(fd);
            fd = inner;
            here = item;
            entered = true;
            break;
        }
        if (entered)
            continue;
        if (readError != 0) {
            left->add(joined(names, ".") + ": " + errorText(readError));
            stayed.insert({here.device, here.inode});
        }
        if (below.empty())
            break;
        // Back up to the folder above: held open, or reached through "..", which must then be
        // the folder this walk came from (a mount over it would give another).
        const Level done = below.back();
        below.pop_back();
        names.pop_back();
        const Identity &above = below.empty() ? topId : below.back().id;
        int up = done.fd >= 0 ? done.fd : openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Identity upId;
        close(fd);
        if (up < 0 || !identify(up, "", &upId) || !upId.same(above)) {
            if (up >= 0)
                close(up);
            for (const Level &level : below)
                if (level.fd >= 0)
                    close(level.fd);
            left->add(joined(names, done.name) + ": moved while it was being removed; left there");
            return;
        }
        fd = up;
        here = above;
        Identity named;
        if (stayed.count({done.id.device, done.id.inode}) == 0 &&
            identify(fd, done.name.c_str(), &named) && named.same(done.id) &&
            unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            // Not empty: something in it stayed, and is named already.
            if (errno != ENOTEMPTY && errno != EEXIST)
                left->add(joined(names, done.name) + ": " + errorText(errno));
            stayed.insert({done.id.device, done.id.inode});
        }
    }
    close(fd);
}

// Six letters or digits from the system's random source.
std::string randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        for (unsigned char &b : bytes)
            b = static_cast<unsigned char>(std::rand());
    std::string out;
    for (unsigned char b : bytes)
        out += letters[b % (sizeof letters - 1)];
    return out;
}

} // namespace

bool makeWorkFolder(WorkFolder *work, std::string *error)
{
    // TMPDIR when set and not empty, as for other tools: no folder has an empty name.
    const char *tmp = std::getenv("TMPDIR");
    const std::string tmpPath = tmp && *tmp ? tmp : "/tmp";
    int tmpFd = open(tmpPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmpFd < 0) {
        *error =
            "no temporary folder for the session's files (" + errorText(errno) + "; see TMPDIR)";
        return false;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = kWorkPrefix + randomSuffix();
        if (mkdirat(tmpFd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            *error = "cannot make the session's folder in " + tmpPath + ": " + errorText(errno);
            break;
        }
        int fd = openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Identity made;
        // Ours, made a moment ago; in a shared folder no one else can take a name of ours.
        if (fd < 0 || !identify(fd, "", &made) || made.owner != geteuid()) {
            *error = "cannot open the session's folder " + tmpPath + "/" + name + ": " +
                     errorText(fd < 0 ? errno : EPERM);
            if (fd >= 0)
                close(fd);
            break;
        }
        work->path = (fs::path(tmpPath) / name).string();
        work->name = name;
        work->fd = fd;
        work->parentFd = tmpFd;
        return true;
    }
    if (error->empty())
        *error = "cannot make a session's folder in " + tmpPath + ": every name tried was taken";
    close(tmpFd);
    return false;
}

bool removeWorkFolder(const WorkFolder &work, std::string *error)
{
    Identity held, named;
    if (!identify(work.fd, "", &held)) {
        *error = errorText(errno);
        return false;
    }
    if ((held.mode & S_IRWXU) != S_IRWXU && held.owner == geteuid())
        fchmod(work.fd, (held.mode & 07777) | S_IRWXU); // closed by the plug-in
    Left left;
    emptyFolder(work.fd, &left);
    // The name is removed only while it is still this folder.
    if (left.count == 0 && identify(work.parentFd, work.name.c_str(), &named)) {
        if (!named.same(held))
            left.add("its name is no longer this folder (a file system mounted on it, or "
                     "another folder moved there); left as it is");
        else if (unlinkat(work.parentFd, work.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            left.add("the folder itself: " + errorText(errno));
    }
    if (left.count == 0)
        return true;
    *error =
        left.first + (left.count > 1 ? " (and " + std::to_string(left.count - 1) + " more)" : "");
    return false;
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
