#include "Cleaner.h"

#include "SessionFiles.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace xphost {
namespace {

// The cleaner's own descriptors, moved to these numbers once every other is closed.
constexpr int kPipeFd = 3, kFolderFd = 4, kParentFd = 5;

pid_t cleanerProcess = 0; // a child of this process, never reaped before it is dismissed

[[noreturn]] void clean(WorkFolder work, int pipeFd)
{
    setsid();
    // Above the three it keeps, then into place: none of them can be lost to another's number.
    const int pipeHigh = fcntl(pipeFd, F_DUPFD_CLOEXEC, 10);
    const int folderHigh = fcntl(work.fd, F_DUPFD_CLOEXEC, 10);
    const int parentHigh = fcntl(work.parentFd, F_DUPFD_CLOEXEC, 10);
    if (pipeHigh < 0 || folderHigh < 0 || parentHigh < 0 || dup2(pipeHigh, kPipeFd) < 0 ||
        dup2(folderHigh, kFolderFd) < 0 || dup2(parentHigh, kParentFd) < 0)
        _exit(1);
    close_range(kParentFd + 1, ~0u, 0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null >= 0 ? null : kPipeFd, fd);
    if (null > 2)
        close(null);
    // Nothing it holds keeps a mount busy: not even its working folder.
    if (chdir("/") != 0) {
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char byte;
    ssize_t got;
    do
        got = read(kPipeFd, &byte, 1);
    while (got > 0 || (got < 0 && errno == EINTR));
    work.fd = kFolderFd;
    work.parentFd = kParentFd;
    std::string error;
    removeWorkFolder(work, &error); // no one is left to tell what stayed
    _exit(0);
}

} // namespace

bool startCleaner(const WorkFolder &work, int *holdFd, std::string *error)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *error = "cannot start the process that removes the session's folder: " +
                 std::string(std::strerror(errno));
        return false;
    }
    const pid_t cleaner = fork();
    if (cleaner == 0) {
        close(ends[1]);
        clean(work, ends[0]);
    }
    const int why = errno;
    close(ends[0]);
    if (cleaner < 0) {
        close(ends[1]);
        *error = "cannot start the process that removes the session's folder: " +
                 std::string(std::strerror(why));
        return false;
    }
    // Kept by whatever the plug-in starts too, even through exec: while any of them lives, it
    // may still be writing in the folder.
    fcntl(ends[1], F_SETFD, 0);
    *holdFd = ends[1];
    cleanerProcess = cleaner;
    return true;
}

void dismissCleaner()
{
    if (cleanerProcess <= 0)
        return;
    kill(cleanerProcess, SIGKILL);
    while (waitpid(cleanerProcess, nullptr, 0) < 0 && errno == EINTR) {
    }
    cleanerProcess = 0;
}

} // namespace xphost
