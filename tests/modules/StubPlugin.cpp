// A plug-in that does nothing: the five entry points with empty bodies. Built whole as the
// baseline a real plug-in is measured against; without XPluginStop to show how the loader
// reports a missing entry point; with STUB_TRACE to log each entry point the host calls, in
// order, so a test can see the host's sequence of calls, and to misuse the host in
// XPluginEnable as the STUB_MISUSE environment variable names (see misuseTheHost), so a test
// can see the host report it; with STUB_CRASH to end the process in
// XPluginEnable in the way the STUB_END environment variable names (see endTheProcess), so a
// test can see what the host says and leaves behind when a plug-in crashes, exits or hangs;
// or to leave in its temporary folder what the host must remove, or must leave alone (see
// leaveSomething), or to crash in XPluginStop.
#if defined(_WIN32)
#define STUB_API extern "C" __declspec(dllexport)
#else
#define STUB_API extern "C" __attribute__((visibility("default")))
#endif

#if STUB_CRASH
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
volatile int depth;

bool is(const char *name)
{
    const char *how = std::getenv("STUB_END");
    return how != nullptr && std::strcmp(how, name) == 0;
}

// What a plug-in may leave in its temporary folder (the session's): a bind mount of the
// folder STUB_MOUNT_SOURCE names, in it or over it; 600 nested folders; folders it closed (mode 0);
// a symlink to that folder, in it and in a folder of its own. Or it closes descriptors 0 to 20,
// the host's among them. False for any other STUB_END.
bool leaveSomething()
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string mnt = std::string(tmp ? tmp : "/tmp") + "/mnt";
    if (std::getenv("STUB_LINGER")) { // a process of the plug-in's that outlives the session
        if (fork() == 0) {
            char line[64];
            write(2, line, std::snprintf(line, sizeof line, "stub: lingering %d\n", int(getpid())));
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            char byte;
            while (read(0, &byte, 1) > 0) { // until the test closes its end
            }
            _exit(0);
        }
    }
    if (is("bind-mount") || is("bind-mount-over")) { // in the folder, or over it
        const std::string at = is("bind-mount") ? mnt : std::string(tmp ? tmp : "/tmp");
        const char *source = std::getenv("STUB_MOUNT_SOURCE");
        if ((is("bind-mount") && mkdir(mnt.c_str(), 0755) != 0) || !source ||
            mount(source, at.c_str(), nullptr, MS_BIND, nullptr) != 0)
            write(2, "stub: no mount\n", 15);
        return true;
    }
    if (is("symlink")) { // the removal must take the link, never what it points to
        const std::string inner = std::string(tmp ? tmp : "/tmp") + "/inner";
        const char *source = std::getenv("STUB_MOUNT_SOURCE");
        if (!source || mkdir(inner.c_str(), 0755) != 0 ||
            symlink(source, (inner + "/link").c_str()) != 0 ||
            symlink(source, (std::string(tmp ? tmp : "/tmp") + "/link").c_str()) != 0)
            write(2, "stub: no link\n", 14);
        return true;
    }
    if (is("close-descriptors")) {
        for (int fd = 0; fd <= 20; fd++)
            close(fd);
        return true;
    }
    if (is("deep") || is("closed")) {
        int fd = open(tmp ? tmp : "/tmp", O_RDONLY | O_DIRECTORY);
        for (int level = 0; fd >= 0 && level < (is("deep") ? 600 : 3); level++) {
            mkdirat(fd, "d", 0755);
            int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
            if (file >= 0)
                close(file);
            int inner = openat(fd, "d", O_RDONLY | O_DIRECTORY);
            if (is("closed"))
                fchmod(fd, 0); // closed behind it: no one may list or change it now
            close(fd);
            fd = inner;
        }
        if (fd >= 0)
            close(fd);
        return true;
    }
    return is("crash-in-stop");
}

int overflow(int n)
{
    volatile char page[4096];
    page[0] = static_cast<char>(n);
    return n > 1 << 30 ? page[0] : overflow(n + 1) + page[0] + depth;
}

void endTheProcess()
{
    if (is("jump-to-zero"))
        reinterpret_cast<void (*volatile)()>(0)();
    else if (is("exit"))
        std::exit(3);
    else if (is("_exit"))
        _exit(4);
    else if (is("stack-overflow"))
        depth = overflow(0);
    else if (is("trap"))
        raise(SIGTRAP);
    else if (is("sys"))
        raise(SIGSYS);
    else if (is("abort"))
        std::abort();
    else if (is("hang")) { // says so, then waits for the test's signal
        write(2, "stub: waiting\n", 14);
        for (;;)
            pause();
    } else
        *static_cast<volatile int *>(nullptr) = 0;
}
} // namespace
#endif

#if STUB_TRACE
#include <cstdlib>
#include <cstring>

// The host's, found in the host process.
extern "C" void XPLMDebugString(const char *text);
extern "C" int XPLMRegisterDrawCallback(int (*callback)(int, int, void *), int phase,
                                        int wantsBefore, void *refcon);
#define TRACE(text) XPLMDebugString(text "\n")

namespace {
int answerZero(int, int, void *)
{
    return 0;
}

// What a careless plug-in asks of the host: the same registration twice, or one for a drawing
// phase the host does not have.
void misuseTheHost()
{
    const char *how = std::getenv("STUB_MISUSE");
    if (how != nullptr && std::strcmp(how, "register-twice") == 0) {
        XPLMRegisterDrawCallback(answerZero, 5, 1, nullptr);
        XPLMRegisterDrawCallback(answerZero, 5, 1, nullptr);
    } else if (how != nullptr && std::strcmp(how, "unknown-phase") == 0) {
        XPLMRegisterDrawCallback(answerZero, 7, 1, nullptr);
    }
}
} // namespace
#else
#define TRACE(text)
#endif

STUB_API int XPluginStart(char *name, char *sig, char *desc)
{
    TRACE("XPluginStart");
    name[0] = sig[0] = desc[0] = '\0';
    return 1;
}
#if !STUB_OMIT_STOP
STUB_API void XPluginStop(void)
{
    TRACE("XPluginStop");
#if STUB_CRASH
    if (is("crash-in-stop"))
        *static_cast<volatile int *>(nullptr) = 0;
#endif
}
#endif
STUB_API int XPluginEnable(void)
{
    TRACE("XPluginEnable");
#if STUB_TRACE
    misuseTheHost();
#endif
#if STUB_CRASH
    if (!leaveSomething())
        endTheProcess();
#endif
    return 1;
}
STUB_API void XPluginDisable(void)
{
    TRACE("XPluginDisable");
}
STUB_API void XPluginReceiveMessage(int, int, void *) {}
