// The plug-in's face to the host: identity texts, the shared state, and the five entry points
// the simulator calls. Start installs the Plugins-menu entry, reads the settings file and
// applies the eight phase states; stop takes the control window down if it is shown.
#include "PhaseBlanker.h"
#include "PBVersion.h"

#include <string.h>

#if IBM
#include <windows.h>
#endif

// One text serves as both menu captions and as the menu command's item reference, so the
// menu handler can recognise its command by comparing against it.
const char PB_PluginName[] = "PhaseBlanker";
static const char PB_PluginSignature[] = "quillmark.projects.phaseblanker";
static const char PB_PluginDescription[] = "A plug-in for testing plugin ideas.";
const char PB_VersionNumber[] = PB_VERSION_TEXT; // "v1.00", from the build's one version

int PhaseBlankerData[PB_PHASE_COUNT];
int PB_MenuItem1;

static void PB_InstallMenu(void)
{
    int item = XPLMAppendMenuItem(XPLMFindPluginsMenu(), PB_PluginName, 0, 1);
    XPLMMenuID submenu =
        XPLMCreateMenu(PB_PluginName, XPLMFindPluginsMenu(), item, PhaseBlankerMenuHandler, 0);
    XPLMAppendMenuItem(submenu, PB_PluginName, (void *)PB_PluginName, 1);
}

// The host hands us three 256-byte buffers; every identity text is far shorter.
PLUGIN_API int XPluginStart(char *outName, char *outSig, char *outDesc)
{
    strcpy(outName, PB_PluginName);
    strcpy(outSig, PB_PluginSignature);
    strcpy(outDesc, PB_PluginDescription);

    PB_InstallMenu();

    for (int i = 0; i < PB_PHASE_COUNT; i++)
        PhaseBlankerData[i] = 1;
    PB_ReadSettingsFile();
    for (int i = 0; i < PB_PHASE_COUNT; i++)
        PB_UpdateDrawingState(i, PhaseBlankerData[i]);

    PB_MenuItem1 = 0;
    return 1;
}

// Stop only takes the window down; the phases the user suppressed stay registered.
PLUGIN_API void XPluginStop(void)
{
    PB_DestroyWindowIfShown();
}

PLUGIN_API int XPluginEnable(void)
{
    return 1;
}

// Nothing to do on disable or on inter-plug-in messages. On Windows the .def file exports
// this one body under both names (XPluginReceiveMessage = XPluginDisable): the simulator calls
// the message entry with three arguments, which an empty body never reads, so the two can be
// one function in the x64 calling convention, where the caller cleans the stack.
PLUGIN_API void XPluginDisable(void) {}

#if !IBM
PLUGIN_API void XPluginReceiveMessage(XPLMPluginID inFrom, int inMessage, void *inParam)
{
    (void)inFrom;
    (void)inMessage;
    (void)inParam;
}
#endif

#if IBM
// The module does nothing when it is mapped or unmapped: all work begins in XPluginStart.
BOOL APIENTRY DllMain(HINSTANCE inModule, DWORD inReason, LPVOID inReserved)
{
    (void)inModule;
    (void)inReason;
    (void)inReserved;
    return TRUE;
}
#endif
