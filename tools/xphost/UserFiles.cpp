#include "UserFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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

} // namespace xphost
