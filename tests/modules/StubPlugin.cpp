// A plug-in that does nothing: the five entry points with empty bodies. Built whole as the
// baseline a real plug-in is measured against; without XPluginStop to show how the loader
// reports a missing entry point; with STUB_TRACE to log each entry point the host calls, in
// order, so a test can see the host's sequence of calls; with STUB_CRASH to die in
// XPluginStart, so a test can see what the host leaves behind when a plug-in crashes.
#if defined(_WIN32)
#define STUB_API extern "C" __declspec(dllexport)
#else
#define STUB_API extern "C" __attribute__((visibility("default")))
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
#if STUB_CRASH
    *static_cast<volatile int *>(nullptr) = 0;
#endif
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
    return 1;
}
STUB_API void XPluginDisable(void)
{
    TRACE("XPluginDisable");
}
STUB_API void XPluginReceiveMessage(int, int, void *) {}
