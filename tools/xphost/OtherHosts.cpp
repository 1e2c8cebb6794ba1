// The other hosts a refused module can run in. The commands name the build folders that
// build.sh and test.sh make, relative to the project's folder, where a user runs them.
#include "OtherHosts.h"

#include "Text.h"
#include "UserFiles.h"

#include "macho/MachOLoader.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace xphost {
namespace {

#if defined(__x86_64__)
const char *const kThisProcessor = "x86_64";
#elif defined(__i386__)
const char *const kThisProcessor = "i386";
#elif defined(__aarch64__)
const char *const kThisProcessor = "arm64";
#else
const char *const kThisProcessor = "";
#endif

// The host that runs a Mac slice of one processor, and where it comes from.
std::string macHostFor(const std::string &processor, const std::string &module)
{
    if (processor == "x86_64")
        return "the 64-bit xphost runs its x86_64 slice: build/dist-linux/bin/xphost " + module +
               " (./build.sh builds it)";
    if (processor == "i386")
        return "the 32-bit xphost runs its i386 code: build/mac32/bin/xphost " + module +
               " (./test.sh builds it)";
    if (processor == "arm64")
        return "the arm64 xphost runs its arm64 slice under qemu-user: qemu-aarch64 -L "
               "/usr/aarch64-linux-gnu build/macarm64/bin/xphost " +
               module + " (./test.sh builds it)";
    return "";
}

} // namespace

std::string otherHostFor(const std::string &path)
{
    unsigned char head[4096];
    std::string why;
    // A regular file only, never waited on (a FIFO).
    const int fd = openRegularFile(path, "a module file", &why);
    const ssize_t bytes = fd < 0 ? 0 : ::read(fd, head, sizeof head);
    if (fd >= 0)
        close(fd);
    const size_t got = bytes > 0 ? size_t(bytes) : 0;
    const std::string module = shown(path);
    if (got >= 2 && head[0] == 'M' && head[1] == 'Z')
        return "no xphost runs a Windows module: the Windows test build runs the suite on its "
               "own win.xpl under wine (./test.sh; then, by hand, scripts/wine-run.sh "
               "build/windows/bin/plugin_tests.exe)";
    std::vector<std::string> named = host::macho::architecturesNamed(head, got);
    if (named.empty() || std::find(named.begin(), named.end(), kThisProcessor) != named.end())
        return "";
    std::string hosts;
    for (const char *processor : {"x86_64", "arm64", "i386"}) {
        if (std::find(named.begin(), named.end(), processor) == named.end())
            continue;
        std::string host = macHostFor(processor, module);
        if (!host.empty())
            hosts += (hosts.empty() ? "" : "; ") + host;
    }
    return hosts;
}

} // namespace xphost
