// `--mac-system all`: the session run once under each Mac system whose loader runs this host's
// slice, each in a process of its own (a first call that fails stops the process, as on the
// Mac), and one line for each: the module loads and runs, the loader refuses it and why, or the
// process stops at an import's first call. A developer without a Mac reads there on which
// releases the module loads.
#include "Session.h"

#include "ModuleFile.h"

#include "macho/MachOLoader.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <sstream>

namespace xphost {
namespace {

// Runs one session with `options` in a child process, its standard output and error read
// back whole; its exit status, or 128 + the signal that ended it.
int runCaptured(const Options &options, std::string *output)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]), close(fds[1]);
        return -1;
    }
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]), close(fds[1]);
        const int status = run(options, std::cerr);
        std::cout.flush();
        std::cerr.flush();
        _exit(status);
    }
    close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output->append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first line of `output` that begins with `prefix`, without it; "" when none does.
std::string lineAfter(const std::string &output, const std::string &prefix)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return "";
}

// What one session's end says about the release: "loads and runs", "refused: ...", "stops at
// the first call of an import: ...", or how else it ended.
std::string verdict(int status, const std::string &output, const std::string &module)
{
    if (status == 0)
        return "loads and runs";
    std::string refused = lineAfter(output, "xphost: cannot load ");
    if (!refused.empty()) {
        // The loader's text begins with the module's name and ends with the system played,
        // which the line names already.
        if (refused.rfind(module + ": ", 0) == 0)
            refused = refused.substr(module.size() + 2);
        const size_t bracket = refused.rfind(" [");
        return "refused: " + refused.substr(0, bracket);
    }
    for (const char *stop : {"dyld: lazy symbol binding failed: ", "dyld: missing lazy symbol "
                                                                   "called: "}) {
        const std::string why = lineAfter(output, stop);
        if (!why.empty())
            return "stops at the first call of an import: " + std::string(stop) + why;
    }
    const std::string said = lineAfter(output, "xphost: ");
    return "fails (exit status " + std::to_string(status) + ")" + (said.empty() ? "" : ": " + said);
}

} // namespace

int runEveryMacSystem(const Options &options, std::ostream &err)
{
    const uint32_t cpu = host::macho::hostCpu();
    if (cpu == 0) {
        err << "xphost: --mac-system all: this host's architecture runs no Mac module\n";
        return 2;
    }
    if (std::string problem = moduleFileProblem(options); !problem.empty()) {
        err << "xphost: " << problem << "\n";
        return 2;
    }
    Options one = options;
    // Each release loads, starts and enables the module and draws a frame, unless the user
    // gave actions of his own.
    if (one.actions.empty())
        one.actions.push_back(Action{"frame", "", "--mac-system all"});
    std::cout << "the module's " << host::macho::hostCpuName()
              << " slice under each Mac system that runs it (another slice needs the host tool "
                 "of its architecture):\n";
    bool everyOneLoads = true;
    for (const host::macho::MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(cpu))
            continue;
        one.macSystem = system.number();
        std::string output;
        const int status = runCaptured(one, &output);
        everyOneLoads = everyOneLoads && status == 0;
        std::cout << system.name() << ": " << verdict(status, output, options.module) << "\n";
    }
    std::cout.flush();
    return everyOneLoads && std::cout ? 0 : 1;
}

} // namespace xphost
