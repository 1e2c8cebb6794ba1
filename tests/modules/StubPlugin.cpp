// A plug-in that does nothing: the five entry points with empty bodies. Built whole as the
// baseline a real plug-in is measured against; without XPluginStop to show how the loader
// reports a missing entry point; with STUB_TRACE to log each entry point the host calls, in
// order, so a test can see the host's sequence of calls; with STUB_CRASH to end the process in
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
extern "C" void XPLMDebugString(const char *text); // the host's, found in the host process
#define TRACE(text) XPLMDebugString(text "\n")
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
