#include "Cleaner.h"

#include "SessionFiles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace xphost {
namespace {

// The request to remove the folder now.
constexpr char kRemoveNow = 'R';

int toolEnd = -1;         // this process's end of the socket, kept by every process of the tool
pid_t cleanerProcess = 0; // reaped once it has answered

// A message of `size` bytes at `data` with room for one descriptor in `control`.
msghdr messageWithRoom(iovec *part, void *data, size_t size,
                       char (&control)[CMSG_SPACE(sizeof(int))])
{
    *part = {data, size};
    msghdr message = {};
    message.msg_iov = part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    return message;
}

// Sends the work folder's path and its descriptor, all the tool needs of it; false when the
// tool is gone.
bool sendFolder(int socketFd, const WorkFolder &work)
{
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message =
        messageWithRoom(&part, const_cast<char *>(work.path.data()), work.path.size(), control);
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &work.fd, sizeof(int));
    return sendmsg(socketFd, &message, MSG_NOSIGNAL) == ssize_t(work.path.size());
}

// The work folder the cleaner sent, or the reason it made none (the text alone).
bool receiveFolder(int socketFd, WorkFolder *work, std::string *error)
{
    char text[8192];
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = messageWithRoom(&part, text, sizeof text, control);
    ssize_t got;
    while ((got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const cmsghdr *rights = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS ||
        rights->cmsg_len != CMSG_LEN(sizeof(int))) {
        *error = got > 0 ? std::string(text, size_t(got))
                         : "the process that makes and removes the session's folder ended "
                           "before it made one";
        return false;
    }
    std::memcpy(&work->fd, CMSG_DATA(rights), sizeof(int));
    work->path.assign(text, size_t(got));
    return true;
}

// The cleaner: out of the tool's session before the folder exists, then the folder made,
// handed over and removed when asked or when the tool has gone.
[[noreturn]] void clean(int socketFd)
{
    setsid();
    WorkFolder work;
    std::string error;
    if (!makeWorkFolder(&work, &error)) {
        send(socketFd, error.data(), error.size(), MSG_NOSIGNAL);
        _exit(1);
    }
    const bool handed = sendFolder(socketFd, work);
    // Every other descriptor closed, the standard files too, as it writes nothing: none keeps a
    // mount busy, and a small descriptor limit leaves it the most room for the walk.
    int kept[3] = {socketFd, work.fd, work.parentFd};
    std::sort(kept, kept + 3);
    unsigned from = 0;
    for (int fd : kept) {
        if (unsigned(fd) > from)
            close_range(from, unsigned(fd) - 1, 0);
        from = unsigned(fd) + 1;
    }
    close_range(from, ~0u, 0);
    if (chdir("/") != 0) {
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char byte = 0;
    ssize_t got = 0;
    if (handed)
        do
            got = read(socketFd, &byte, 1);
        while (got < 0 && errno == EINTR);
    std::string left; // empty when the folder is gone
    removeWorkFolder(work, &left);
    if (got == 1 && byte == kRemoveNow) // the tool waits for the word; else none is left to tell
        send(socketFd, left.data(), left.size() + 1, MSG_NOSIGNAL);
    _exit(0);
}

} // namespace

bool startCleaner(WorkFolder *work, std::string *error)
{
    int ends[2] = {-1, -1};
    const pid_t cleaner =
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0 ? fork() : -1;
    if (cleaner == 0) {
        close(ends[0]);
        clean(ends[1]);
    }
    const int why = errno;
    if (cleaner < 0) {
        if (ends[0] >= 0) {
            close(ends[0]);
            close(ends[1]);
        }
        *error = std::string("cannot start the process that removes the session's folder: ") +
                 std::strerror(why);
        return false;
    }
    close(ends[1]);
    cleanerProcess = cleaner;
    if (!receiveFolder(ends[0], work, error)) {
        close(ends[0]);
        while (waitpid(cleaner, nullptr, 0) < 0 && errno == EINTR) {
        }
        cleanerProcess = 0;
        return false;
    }
    // Kept by whatever the plug-in starts too, even through exec: while any of them lives, it
    // may still be writing in the folder.
    fcntl(ends[0], F_SETFD, 0);
    toolEnd = ends[0];
    return true;
}

bool removeByCleaner(std::string *left)
{
    std::string said;
    char buffer[4096];
    ssize_t got = -1;
    if (cleanerProcess > 0) // a cleaner someone stopped (Ctrl-Z, a debugger) is continued
        kill(cleanerProcess, SIGCONT);
    if (toolEnd >= 0 && send(toolEnd, &kRemoveNow, 1, MSG_NOSIGNAL) == 1)
        do {
            got = read(toolEnd, buffer, sizeof buffer);
            if (got > 0)
                said.append(buffer, size_t(got));
        } while ((got > 0 && said.find('\0') == std::string::npos) || (got < 0 && errno == EINTR));
    if (cleanerProcess > 0)
        while (waitpid(cleanerProcess, nullptr, 0) < 0 && errno == EINTR) {
        }
    cleanerProcess = 0;
    close(toolEnd);
    toolEnd = -1;
    const size_t nul = said.find('\0');
    if (nul == std::string::npos) {
        *left = "the process that removes it ended without a word (" +
                std::string(got < 0 ? std::strerror(errno) : "killed") + ")";
        return false;
    }
    *left = said.substr(0, nul);
    return left->empty();
}

} // namespace xphost
