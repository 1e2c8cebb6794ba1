#include "UserFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace xphost {

int openRegularFile(const std::string &path, const char *what, std::string *error)
{
    // Without waiting: opening a FIFO for reading would wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ENOENT ? ": no such file"
                                 : ": cannot be read: " + std::string(std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = ": cannot be read: " + std::string(std::strerror(errno));
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? std::string(" is a folder, not ") + what
                                     : std::string(" is not a regular file (a device, a FIFO or a "
                                                   "socket), so not ") +
                                           what;
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool readRegularFile(const std::string &path, const char *what, size_t maxSize,
                     std::string *contents, std::string *error)
{
    int fd = openRegularFile(path, what, error);
    if (fd < 0)
        return false;
    // Emptied only after a successful open; a later failure leaves the bytes read so far in it.
    contents->clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = ": cannot be read: " + std::string(std::strerror(errno));
            close(fd);
            return false;
        }
        if (got == 0)
            break;
        // Checked before appending, so contents never exceeds maxSize; a file of exactly maxSize
        // bytes is accepted.
        if (contents->size() + static_cast<size_t>(got) > maxSize) {
            *error = " is larger than " + std::string(what) + " can be (" +
                     std::to_string(maxSize >> 20) + " MiB at most)";
            close(fd);
            return false;
        }
        contents->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

bool writeAll(int fd, const char *data, size_t size)
{
    // A write may take only part: if 4 of 10 bytes go out, the next turn starts at data + 4 with 6
    // left.
    while (size > 0) {
        ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

namespace {

// Fills fd with the contents, with the owner and permissions of the file it replaces; errno on
// failure. Run as root, a file made in another user's folder is that user's, and one replaced
// stays its owner's; a set-user-ID or set-group-ID bit is never carried over to new contents.
bool fill(int fd, const std::string &contents, const struct stat *replaced,
          const struct stat &folder)
{
    const bool replacesFile = replaced && S_ISREG(replaced->st_mode);
    const struct stat &owner = replacesFile ? *replaced : folder;
    if (geteuid() == 0 && fchown(fd, owner.st_uid, owner.st_gid) != 0)
        return false;
    if (replacesFile && fchmod(fd, replaced->st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0)
        return false;
    return writeAll(fd, contents.data(), contents.size()) && fsync(fd) == 0;
}

// Holds back every signal that can be caught while a temporary name stands, so that no ending
// the process can see comes between the link and the rename; restored when it goes.
class SignalsHeld {
  public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

  private:
    sigset_t before_;
};

// Puts the complete unnamed file open at fd in place as `name` in the folder open at folderFd,
// through a temporary name when something stands there; errno, or 0.
int linkIntoPlace(int fd, int folderFd, const std::string &name, const std::string &temporary,
                  bool replacing)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (!replacing &&
        linkat(AT_FDCWD, self.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (!replacing && errno != EEXIST)
        return errno;
    SignalsHeld held;
    if (linkat(AT_FDCWD, self.c_str(), folderFd, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    if (renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
        int why = errno;
        unlinkat(folderFd, temporary.c_str(), 0);
        return why;
    }
    return 0;
}

// Writes the file `name` in the folder open at folderFd: errno, or 0.
int writeIn(int folderFd, const std::string &name, const std::string &contents)
{
    struct stat st, folderSt;
    if (fstat(folderFd, &folderSt) != 0)
        return errno;
    const bool replacing = fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const struct stat *replaced = replacing ? &st : nullptr;
    const std::string temporary = name + ".xphost-unfinished-" + std::to_string(getpid());
    int fd = openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const int why = fill(fd, contents, replaced, folderSt)
                            ? linkIntoPlace(fd, folderFd, name, temporary, replacing)
                            : errno;
        close(fd);
        // Linked nowhere when /proc is not there to name the file: written under a name then.
        if (why != ENOENT)
            return why;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return errno;
    }
    SignalsHeld held; // while the temporary name stands
    fd = openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644);
    if (fd < 0)
        return errno;
    bool written = fill(fd, contents, replaced, folderSt);
    int why = errno;
    if (close(fd) != 0 && written) {
        written = false;
        why = errno;
    }
    if (written && renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
        written = false;
        why = errno;
    }
    if (!written)
        unlinkat(folderFd, temporary.c_str(), 0);
    return written ? 0 : why;
}

std::string cannotWrite(int why)
{
    return "cannot write the file: " + std::string(std::strerror(why));
}

bool writeHere(const std::string &path, const std::string &contents, std::string *error)
{
    const std::filesystem::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int why = folderFd < 0 ? errno : writeIn(folderFd, target.filename().string(), contents);
    if (folderFd >= 0)
        close(folderFd);
    if (why != 0)
        *error = cannotWrite(why);
    return why == 0;
}

// The first item another user owns on the way to `folder` (each folder from / down, as it is
// named, a symlink's own owner for a symlink); false when root owns them all.
bool otherOwnerOnTheWay(const std::string &folder, uid_t *uid, gid_t *gid)
{
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(folder, ec);
    std::filesystem::path at;
    for (const std::filesystem::path &part : whole) {
        at /= part;
        struct stat st;
        if (lstat(at.c_str(), &st) == 0 && st.st_uid != 0) {
            *uid = st.st_uid;
            *gid = st.st_gid;
            return true;
        }
    }
    return false;
}

// Writes the file in a process of its own with that user's rights: the uid, the gid and, when
// the system knows the user, its groups (numeric: a uid without a passwd entry works too).
bool writeAsUser(uid_t uid, gid_t gid, const std::string &path, const std::string &contents,
                 std::string *error)
{
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        *error = cannotWrite(errno);
        return false;
    }
    const pid_t writer = fork();
    if (writer == 0) {
        close(said[0]);
        const passwd *user = getpwuid(uid);
        std::string why;
        const bool dropped = (user ? initgroups(user->pw_name, gid) : setgroups(0, nullptr)) == 0 &&
                             setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
        if (!dropped)
            why = "cannot write the file with its folder's owner's rights: " +
                  std::string(std::strerror(errno));
        const bool written = dropped && writeHere(path, contents, &why);
        writeAll(said[1], why.data(), why.size());
        _exit(written ? 0 : 1);
    }
    const int forkError = errno;
    close(said[1]);
    if (writer < 0) {
        close(said[0]);
        *error = cannotWrite(forkError);
        return false;
    }
    std::string why;
    char buffer[512];
    for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            why.append(buffer, size_t(got));
        else if (errno != EINTR)
            break;
    }
    close(said[0]);
    int status = 0;
    while (waitpid(writer, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *error = why.empty() ? "cannot write the file: its writer ended early" : why;
    return false;
}

} // namespace

bool writeOutputFile(const std::string &path, const std::string &contents, std::string *error)
{
    // Run as root where another user owns a folder on the way, the file is written with that
    // user's rights: that user can swap what is there (the folder for a symlink to one of
    // root's) while it is written.
    const std::filesystem::path target(path);
    uid_t uid = 0;
    gid_t gid = 0;
    if (geteuid() == 0 &&
        otherOwnerOnTheWay(target.has_parent_path() ? target.parent_path().string() : ".", &uid,
                           &gid))
        return writeAsUser(uid, gid, path, contents, error);
    return writeHere(path, contents, error);
}

} // namespace xphost
