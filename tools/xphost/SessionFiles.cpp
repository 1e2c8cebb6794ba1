// The journal and the work folder. What a journal records is made and removed with the *at
// calls relative to the folder it was opened in, so a path never grows past what the system
// takes however deep that folder lies, and a symlink is never followed into another folder.
// The work folder, private to the session and shallow, is removed by its path.
#include "SessionFiles.h"

#include "UserFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace xphost {
namespace {

// The journal's first line: what the file is, for whoever finds it, and how a later session
// knows a journal of its own from a user's file of the same name.
const char kHeader[] = "xphost journal: what an xphost session made, removed when it ends\n";

std::string errorText(int error)
{
    return std::strerror(error);
}

// A name no one else uses, for an item being made beside where it goes.
std::string temporaryName(const std::string &path)
{
    static std::random_device random;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".xphost-" + std::to_string(getpid()) + "-" +
           std::to_string(random());
}

// Removes one item relative to baseFd: a folder only when it is empty.
void removeItem(int baseFd, const std::string &path, const struct stat &st)
{
    unlinkat(baseFd, path.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

// Puts temporary at path without replacing anything there; renameat2's RENAME_NOREPLACE where
// the file system has it, else a hard link for a file or a checked rename for a folder.
int renameWithoutReplacing(int baseFd, const std::string &temporary, const std::string &path,
                           bool folder)
{
    if (renameat2(baseFd, temporary.c_str(), baseFd, path.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (!folder) {
        if (linkat(baseFd, temporary.c_str(), baseFd, path.c_str(), 0) != 0)
            return errno;
        unlinkat(baseFd, temporary.c_str(), 0);
        return 0;
    }
    struct stat st;
    if (fstatat(baseFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return renameat(baseFd, temporary.c_str(), baseFd, path.c_str()) == 0 ? 0 : errno;
}

} // namespace

Journal::~Journal()
{
    if (fd_ >= 0)
        close(fd_);
}

Journal::Opened Journal::open(int baseFd, const std::string &basePath, const std::string &name,
                              bool create, std::string *error)
{
    // A session that ends removes its journal while it still holds the lock; one opened just
    // then is locked once that session is gone, but is no longer the file under the name.
    for (int attempt = 0; attempt < 10; attempt++) {
        int fd = openat(baseFd, name.c_str(),
                        O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
        if (fd < 0) {
            if (errno == ENOENT && !create)
                return Opened::NotThere;
            *error = errno == ELOOP ? name + " is a symlink, not an xphost journal"
                                    : "cannot open " + name + ": " + errorText(errno);
            return Opened::Failed;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int why = errno;
            close(fd);
            if (why == EWOULDBLOCK)
                return Opened::Busy;
            *error = "cannot lock " + name + ": " + errorText(why);
            return Opened::Failed;
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0 ||
            fstatat(baseFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        std::string head(sizeof kHeader - 1, '\0');
        const bool headed =
            pread(fd, head.data(), head.size(), 0) == ssize_t(head.size()) && head == kHeader;
        if (!S_ISREG(held.st_mode) || (held.st_size > 0 && !headed)) {
            close(fd);
            *error = name + " is not an xphost journal; xphost leaves it alone (move it away)";
            return Opened::Failed;
        }
        if (held.st_size == 0 && !create) {
            close(fd); // being made by a session that has not yet written its first line
            return Opened::NotThere;
        }
        baseFd_ = baseFd;
        fd_ = fd;
        basePath_ = basePath;
        name_ = name;
        if (held.st_size == 0 && !record(kHeader)) {
            *error = "cannot write " + name + ": " + errorText(errno);
            return Opened::Failed;
        }
        undo(); // what a session that died without cleaning up recorded
        return Opened::Locked;
    }
    *error = "cannot lock " + name + ": it keeps being replaced";
    return Opened::Failed;
}

std::string Journal::shownPath(const std::string &path) const
{
    return (fs::path(basePath_) / path).string();
}

bool Journal::isFolder(const std::string &path) const
{
    struct stat st;
    return fstatat(baseFd_, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool Journal::record(const std::string &line)
{
    return writeAll(fd_, line.data(), line.size());
}

bool Journal::make(const std::string &path, Item item,
                   const std::function<bool(int fd, std::string *)> &fill, bool *inTheWay,
                   std::string *error)
{
    *inTheWay = false;
    if (path.find('\n') != std::string::npos) { // the journal holds a path a line
        *error = "cannot make a file whose path holds a line break";
        return false;
    }
    const bool folder = item == Item::Folder;
    const std::string temporary = temporaryName(path);
    if (!record("T " + temporary + "\n")) {
        *error = "cannot write the session's journal: " + errorText(errno);
        return false;
    }
    auto fail = [&](const std::string &why) {
        unlinkat(baseFd_, temporary.c_str(), folder ? AT_REMOVEDIR : 0);
        *error = why;
        return false;
    };
    if (folder) {
        if (mkdirat(baseFd_, temporary.c_str(), 0755) != 0)
            return fail("cannot make the folder " + path + ": " + errorText(errno));
    } else {
        int fd = openat(baseFd_, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("cannot write " + path + ": " + errorText(errno));
        std::string why;
        bool filled = fill(fd, &why);
        int closeError = close(fd) == 0 ? 0 : errno;
        if (!filled)
            return fail(why);
        if (closeError)
            return fail("cannot write " + path + ": " + errorText(closeError));
    }
    struct stat made;
    if (fstatat(baseFd_, temporary.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("cannot look at " + temporary + ": " + errorText(errno));
    // A kept file is the user's once in place; only its temporary name is the session's.
    if (item != Item::KeptFile && !record("M " + std::to_string(made.st_dev) + " " +
                                          std::to_string(made.st_ino) + " " + path + "\n"))
        return fail("cannot write the session's journal: " + errorText(errno));
    int why = item == Item::KeptFile
                  ? (renameat(baseFd_, temporary.c_str(), baseFd_, path.c_str()) == 0 ? 0 : errno)
                  : renameWithoutReplacing(baseFd_, temporary, path, folder);
    if (why == EEXIST || why == ENOTEMPTY) {
        *inTheWay = true;
        return fail(path + " is there already");
    }
    if (why != 0)
        return fail("cannot put " + path + " in place: " + errorText(why));
    return true;
}

void Journal::undo()
{
    if (fd_ < 0)
        return;
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        ssize_t got = pread(fd_, buffer, sizeof buffer, at);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    std::vector<std::string> lines;
    std::istringstream in(text.substr(std::min(text.size(), sizeof kHeader - 1)));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        struct stat st;
        if (line->rfind("T ", 0) == 0) {
            std::string path = line->substr(2);
            if (fstatat(baseFd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                removeItem(baseFd_, path, st);
        } else if (line->rfind("M ", 0) == 0) {
            unsigned long long dev = 0, ino = 0;
            int used = 0;
            if (std::sscanf(line->c_str(), "M %llu %llu %n", &dev, &ino, &used) < 2 || used == 0)
                continue;
            std::string path = line->substr(static_cast<size_t>(used));
            if (fstatat(baseFd_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
                st.st_ino == ino)
                removeItem(baseFd_, path, st);
        }
    }
    if (ftruncate(fd_, 0) == 0)
        record(kHeader);
}

void Journal::finish()
{
    if (fd_ < 0)
        return;
    undo();
    unlinkat(baseFd_, name_.c_str(), 0);
    close(fd_);
    fd_ = -1;
}

namespace {

constexpr char kWorkPrefix[] = "xphost-";

// Work folders of sessions that died without cleaning up (a SIGKILL): each holds a journal
// that no live session has locked. Another user's, or one still being made, is left alone.
void removeDeadWorkFolders(const fs::path &temporary)
{
    int tmpFd = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = tmpFd < 0 ? nullptr : fdopendir(tmpFd);
    if (dir == nullptr) {
        if (tmpFd >= 0)
            close(tmpFd);
        return;
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(kWorkPrefix, 0) != 0 || name.size() != sizeof kWorkPrefix - 1 + 6)
            continue;
        int fd = openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0)
            continue;
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
            Journal journal;
            std::string ignored;
            if (journal.open(fd, name, "journal", false, &ignored) == Journal::Opened::Locked) {
                std::error_code ec;
                fs::remove_all(temporary / name, ec);
            }
        }
        close(fd);
    }
    closedir(dir);
}

} // namespace

bool makeWorkFolder(WorkFolder *work, std::string *error)
{
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    if (ec) {
        *error = "no temporary folder for the session's files (" + ec.message() + "; see TMPDIR)";
        return false;
    }
    removeDeadWorkFolders(temporary);
    std::string pattern = (temporary / (std::string(kWorkPrefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        *error =
            "cannot make the session's folder in " + temporary.string() + ": " + errorText(errno);
        return false;
    }
    work->path = pattern;
    work->fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    if (work->fd < 0 ||
        work->journal.open(work->fd, pattern, "journal", true, &why) != Journal::Opened::Locked) {
        *error = "cannot start the session's folder " + pattern + ": " +
                 (why.empty() ? errorText(errno) : why);
        removeWorkFolder(work);
        return false;
    }
    return true;
}

void removeWorkFolder(WorkFolder *work)
{
    work->journal.undo();
    if (!work->path.empty()) {
        std::error_code ec;
        fs::remove_all(work->path, ec);
        work->path.clear();
    }
    work->journal.finish();
    if (work->fd >= 0)
        close(work->fd);
    work->fd = -1;
}

} // namespace xphost
