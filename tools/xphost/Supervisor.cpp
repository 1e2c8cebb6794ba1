// The waiting process and the session's process. They share one small record, mapped before
// the fork: the session's process writes into it how it is ending (from its signal handlers,
// which run on a stack of their own so that a stack overflow is reported too), and the waiting
// process reads it once the session's process is gone.
#include "Supervisor.h"

#include "Cleaner.h"
#include "SessionFiles.h"
#include "Text.h"

#include "HostDouble.h"
#include "Output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace xphost {
namespace {

struct Ending {
    volatile std::sig_atomic_t finished; // the session returned its status
    volatile std::sig_atomic_t said;     // the session's process said why it stops (quick_exit)
    volatile std::sig_atomic_t viaExit;  // exit() ran its handlers (_exit runs none)
    volatile std::sig_atomic_t signal;   // the signal its handler saw, 0 for none
    int code;                            // that signal's si_code
    pid_t sender;                        // si_pid, for a signal sent rather than a fault
    uintptr_t address;                   // si_addr, for a fault
    uintptr_t stackTop, stackSize;       // the main stack, to tell an overflow
    char where[64];                      // the plug-in call it is in (HostDouble.h), or ""
    char unsaid[2048];                   // error lines the session could not write, NUL-ended
};
Ending *ending = nullptr;
// The session's stack when its limit is unlimited: Linux's usual default.
constexpr rlim_t kUnlimitedStackCap = rlim_t(8) << 20;
volatile pid_t sessionProcess = 0;

// Every signal whose default action ends the process and that a process can catch, but for
// those the tool was started ignoring (nohup's SIGHUP), which stay ignored. Read once, before
// either process changes a disposition.
const std::vector<int> &deadlySignals()
{
    static const std::vector<int> deadly = [] {
        std::vector<int> all = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                SIGXCPU, SIGPROF, SIGVTALRM, SIGIO,   SIGPWR,  SIGSYS};
        for (int rt = SIGRTMIN; rt <= SIGRTMAX; rt++)
            all.push_back(rt);
        std::vector<int> out;
        for (int signal : all) {
            struct sigaction now = {};
            if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
                out.push_back(signal);
        }
        return out;
    }();
    return deadly;
}

// The signals that a crash raises; anything else ends the session from outside.
bool isCrashSignal(int signal)
{
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT})
        if (s == signal)
            return true;
    return false;
}

// Ends the process by `signal`, its default action restored and the signal let through.
void dieOf(int signal)
{
    struct sigaction fallBack = {};
    fallBack.sa_handler = SIG_DFL;
    sigemptyset(&fallBack.sa_mask);
    sigaction(signal, &fallBack, nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    raise(signal);
}

// Records the first signal only: a second one (Ctrl-C reaches both processes, and the waiting
// one forwards its own) waits, blocked by the handler's mask, until this one has ended the
// process, so the record always names the signal the process dies of.
void recordAndDie(int signal, siginfo_t *info, void *)
{
    if (ending->signal == 0) {
        ending->code = info->si_code;
        ending->sender = info->si_pid;
        ending->address = reinterpret_cast<uintptr_t>(info->si_addr);
        ending->signal = signal;
    }
    dieOf(signal);
}

// A stopped session's process is continued, so that the signal ends it now rather than when
// someone continues it.
void forwardToSession(int signal)
{
    if (sessionProcess > 0) {
        kill(sessionProcess, signal);
        kill(sessionProcess, SIGCONT);
    }
}

// Keeps an error line the session's process could not write, for the waiting process to say.
void keepUnsaid(const std::string &line)
{
    const size_t used = std::strlen(ending->unsaid);
    const size_t room = sizeof ending->unsaid - 1 - used;
    std::memcpy(ending->unsaid + used, line.data(), std::min(room, line.size()));
}

// The session's process: its signals recorded then left to end it, and an end of its own when
// the waiting process is killed.
[[noreturn]] void runSession(const std::function<int()> &session, pid_t waiter,
                             const sigset_t &mask)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != waiter)
        _exit(1);
    host::publishPluginCallName(ending->where, sizeof ending->where);
    static LineOutput errors(STDERR_FILENO, keepUnsaid);
    std::cerr.rdbuf(&errors);
    volatile char here = 0;
    struct rlimit stackLimit;
    ending->stackTop = reinterpret_cast<uintptr_t>(&here);
    // An unlimited stack grows until the machine has no memory left: the session caps its own,
    // so that a runaway recursion overflows it and is told as an overflow.
    if (getrlimit(RLIMIT_STACK, &stackLimit) == 0 && stackLimit.rlim_cur == RLIM_INFINITY) {
        stackLimit.rlim_cur = kUnlimitedStackCap;
        setrlimit(RLIMIT_STACK, &stackLimit);
    }
    ending->stackSize =
        getrlimit(RLIMIT_STACK, &stackLimit) == 0 && stackLimit.rlim_cur != RLIM_INFINITY
            ? stackLimit.rlim_cur
            : 0;
    static std::vector<char> signalStack(1 << 16);
    stack_t stack = {};
    stack.ss_sp = signalStack.data();
    stack.ss_size = signalStack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction record = {};
    sigfillset(&record.sa_mask); // every signal blocked while it records (see recordAndDie)
    record.sa_flags = SA_SIGINFO | SA_ONSTACK;
    record.sa_sigaction = recordAndDie;
    for (int signal : deadlySignals())
        sigaction(signal, &record, nullptr);
    std::at_quick_exit([] { ending->said = 1; });
    std::atexit([] { ending->viaExit = 1; });
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    int status = 1;
    try {
        status = session();
    } catch (const std::exception &e) {
        // Whatever the session did not foresee ends it with one line, never an abort.
        std::cerr << "xphost: " << e.what() << "\n";
    }
    ending->finished = 1;
    std::exit(status);
}

std::string signalName(int signal)
{
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// How the session's process ended, when it could not say so itself; empty when it did.
std::string howItEnded(int status, pid_t child)
{
    const std::string where = ending->where;
    if (WIFEXITED(status)) {
        if (ending->finished || ending->said)
            return "";
        std::string call = std::string(ending->viaExit ? "exit(" : "_exit(") +
                           std::to_string(WEXITSTATUS(status)) + ")";
        return where.empty() ? "the session's process ended with " + call + " before its end"
                             : "the plug-in called " + call + " in " + where +
                                   ", ending the session before its end";
    }
    const int signal = WTERMSIG(status);
    if (ending->signal != signal)
        return "the session's process was killed by " + signalName(signal);
    const bool fault = ending->code > 0 && ending->code < SI_KERNEL;
    if (isCrashSignal(signal) && (ending->code > 0 || ending->sender == child)) {
        char at[64] = "";
        // An overflow faults just past the stack's limit, below where the session began.
        const bool overflow = signal == SIGSEGV && ending->stackSize != 0 &&
                              ending->address < ending->stackTop &&
                              ending->stackTop - ending->address < ending->stackSize + (1u << 20);
        if (fault)
            std::snprintf(at, sizeof at, " at 0x%" PRIxPTR "%s", ending->address,
                          overflow ? " (the stack overflowed)" : "");
        return (where.empty() ? std::string("the session crashed outside the plug-in")
                              : "the plug-in crashed in " + where) +
               ": " + signalName(signal) + at;
    }
    return "the session was ended by " + signalName(signal) +
           (where.empty() ? "" : " while the plug-in was in " + where);
}

// Has the cleaner remove the session's work folder, saying in one line what stayed; false then.
bool removeSaying(const WorkFolder &work)
{
    std::string left;
    if (removeByCleaner(&left))
        return true;
    std::cerr << "xphost: left the session's folder " << shown(work.path)
              << " with what it could not remove: " << shown(left)
              << "; remove it yourself once that is dealt with\n";
    return false;
}

} // namespace

bool standardFilesOpen()
{
    bool outputOpen = true;
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0) {
            outputOpen = outputOpen && fd != 1;
            int held = open("/dev/null", O_RDWR);
            if (held >= 0 && held != fd) { // a lower one was closed too and is held already
                dup2(held, fd);
                close(held);
            }
        }
    return outputOpen;
}

void ignoreWriteSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

int superviseSession(const std::function<int()> &session, const WorkFolder &work)
{
    void *shared =
        mmap(nullptr, sizeof(Ending), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::cerr << "xphost: cannot share memory with the session's process: "
                  << std::strerror(errno) << "\n";
        removeSaying(work);
        return 1;
    }
    ending = static_cast<Ending *>(shared);
    deadlySignals();
    // Signals wait until each process has its own handlers for them.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    std::cout.flush();
    std::cerr.flush();
    const pid_t waiter = getpid();
    const pid_t child = fork();
    if (child == 0)
        runSession(session, waiter, before);
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        std::cerr << "xphost: cannot start the session's process: " << std::strerror(errno) << "\n";
        removeSaying(work);
        return 1;
    }
    sessionProcess = child;
    struct sigaction forward = {};
    sigemptyset(&forward.sa_mask);
    forward.sa_handler = forwardToSession;
    for (int signal : deadlySignals())
        sigaction(signal, &forward, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);

    // Waited for without reaping it first, so that a signal forwarded meanwhile can only reach
    // the session's process, never another that has taken its number.
    siginfo_t ended = {};
    while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &all, nullptr);
    sessionProcess = 0;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // What the session made goes before anything is said or the process ends.
    const bool removed = removeSaying(work);
    std::cerr << ending->unsaid;
    if (std::string line = howItEnded(status, child); !line.empty())
        std::cerr << "xphost: " << line << "\n";
    std::cerr << std::flush;
    // 1 for a status of 0 when the session did not get to its end, or left anything.
    if (WIFEXITED(status))
        return WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : ending->finished && removed ? 0 : 1;

    // Ended as the session's process did; its core, if any, is the one worth having.
    const int signal = WTERMSIG(status);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dieOf(signal);
    return 128 + signal;
}

} // namespace xphost
