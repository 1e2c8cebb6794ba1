/*
 * Decides from a file's type and its first 16 bytes whether a module can go to the loader, and
 * words the refusal if not. The first failing check fills in the message, and the Mac format is
 * looked at only when an option asks for a Mac system.
 */
#include "ModuleFile.h"

#include "Session.h"
#include "Text.h"

#include "macho/MachOFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xphost {

std::string moduleFileProblem(const Options &options)
{
    const std::string refused = "cannot load " + shown(options.module) + ": ";
    // O_NOCTTY keeps a terminal named by mistake from becoming the tool's controlling terminal.
    const int fd = open(options.module.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refused + (errno == ENOENT ? "no such module file"
                          : errno == ENOTDIR
                              ? "no such module file (a part of its path is not a folder)"
                              : "cannot open it: " + std::string(std::strerror(errno)));
    struct stat st;
    unsigned char head[16] = {};
    ssize_t got = -1;
    std::string problem;
    // Asks about the open descriptor, not the path, so the type checked belongs to the very file
    // that is read.
    if (fstat(fd, &st) != 0)
        problem = refused + "cannot read it: " + std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        problem = refused + "a folder, not a module file";
    else if (!S_ISREG(st.st_mode))
        problem = refused + "not a regular file (a device, FIFO or socket), so no module file";
    else if ((got = read(fd, head, sizeof head)) < 0)
        problem = refused + "cannot read it: " + std::strerror(errno);
    // Each message that uses errno is already built here, so close cannot change the reason given.
    close(fd);
    if (!problem.empty())
        return problem;
    const std::string asked = !options.macSystem.empty()      ? "--mac-system " + options.macSystem
                              : !options.simulatorSdk.empty() ? "--simulator-sdk"
                              : options.haswell               ? "--haswell"
                                                              : "";
    // got is zero or more by now, as a failed read has already returned, so the cast holds. The
    // closing substr cuts the option's value off and leaves "--haswell", which has no space,
    // whole.
    if (!asked.empty() && !host::macho::looksLikeMachO(head, size_t(got)))
        return asked + ": " + shown(options.module) +
               " is not a Mac module (neither a Mach-O image nor a universal file), and only a "
               "Mac module runs under a Mac system's loader; leave out " +
               asked.substr(0, asked.find(' '));
    return "";
}

} // namespace xphost
