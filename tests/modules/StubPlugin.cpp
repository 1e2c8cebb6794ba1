// A plug-in that does nothing: the five entry points with empty bodies. Built whole as the
// baseline a real plug-in is measured against; without XPluginStop to show how the loader
// reports a missing entry point; with STUB_TRACE to log each entry point the host calls, in
// order, so a test can see the host's sequence of calls, and to misuse the host in
// XPluginEnable as the STUB_MISUSE environment variable names (see misuseTheHost), so a test
// can see the host report it; with STUB_CRASH to end the process in
// XPluginEnable in the way the STUB_END environment variable names (see endTheProcess), so a
// test can see what the host says and leaves behind when a plug-in crashes, exits or hangs.
#if defined(_WIN32)
#define STUB_API extern "C" __declspec(dllexport)
#else
#define STUB_API extern "C" __attribute__((visibility("default")))
#endif

#if STUB_CRASH
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
volatile int depth;

int overflow(int n)
{
    volatile char page[4096];
    page[0] = static_cast<char>(n);
    return n > 1 << 30 ? page[0] : overflow(n + 1) + page[0] + depth;
}

void endTheProcess()
{
    const char *how = std::getenv("STUB_END");
    auto is = [&](const char *name) { return how != nullptr && std::strcmp(how, name) == 0; };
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
}
#endif
STUB_API int XPluginEnable(void)
{
    TRACE("XPluginEnable");
#if STUB_TRACE
    misuseTheHost();
#endif
#if STUB_CRASH
    endTheProcess();
#endif
    return 1;
}
STUB_API void XPluginDisable(void)
{
    TRACE("XPluginDisable");
}
STUB_API void XPluginReceiveMessage(int, int, void *) {}
