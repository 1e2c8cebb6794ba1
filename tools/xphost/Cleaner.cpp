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

std::string failure(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// Sends the work folder, its name and its two descriptors; false when the tool is gone.
bool sendFolder(int socketFd, const WorkFolder &work)
{
    const std::string text = work.path + '\0' + work.name;
    iovec part = {const_cast<char *>(text.data()), text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {work.fd, work.parentFd};
    std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
    return sendmsg(socketFd, &message, MSG_NOSIGNAL) == ssize_t(text.size());
}

// The work folder the cleaner sent, or the reason it made none ("E" and the text).
bool receiveFolder(int socketFd, WorkFolder *work, std::string *error)
{
    char text[8192];
    iovec part = {text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const cmsghdr *rights = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS ||
        rights->cmsg_len != CMSG_LEN(2 * sizeof(int))) {
        *error = got > 0 ? std::string(text, size_t(got))
                         : "the process that makes and removes the session's folder ended "
                           "before it made one";
        return false;
    }
    int fds[2];
    std::memcpy(fds, CMSG_DATA(rights), sizeof fds);
    const std::string both(text, size_t(got));
    const size_t nul = both.find('\0');
    work->path = both.substr(0, nul);
    work->name = both.substr(nul + 1);
    work->fd = fds[0];
    work->parentFd = fds[1];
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
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = failure("cannot start the process that removes the session's folder", errno);
        return false;
    }
    const pid_t cleaner = fork();
    if (cleaner == 0) {
        close(ends[0]);
        clean(ends[1]);
    }
    const int why = errno;
    close(ends[1]);
    if (cleaner < 0) {
        close(ends[0]);
        *error = failure("cannot start the process that removes the session's folder", why);
        return false;
    }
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
