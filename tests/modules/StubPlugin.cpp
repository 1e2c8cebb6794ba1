// A plug-in that does nothing: the five entry points with empty bodies. Built whole as the
// baseline a real plug-in is measured against, and without XPluginStop to show how the
// loader reports a missing entry point.
#if defined(_WIN32)
#define STUB_API extern "C" __declspec(dllexport)
#else
#define STUB_API extern "C" __attribute__((visibility("default")))
#endif

STUB_API int XPluginStart(char *name, char *sig, char *desc)
{
    name[0] = sig[0] = desc[0] = '\0';
    return 1;
}
#if !STUB_OMIT_STOP
STUB_API void XPluginStop(void) {}
#endif
STUB_API int XPluginEnable(void)
{
    return 1;
}
STUB_API void XPluginDisable(void) {}
STUB_API void XPluginReceiveMessage(int, int, void *) {}
