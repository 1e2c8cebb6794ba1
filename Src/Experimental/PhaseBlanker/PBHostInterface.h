// The part of the simulator's plug-in interface that PhaseBlanker uses, declared by us:
// the twelve host operations, the three callback shapes, the entry-point export macro and
// the drawing-phase and widget constants the plug-in passes. Types follow the host's ABI:
// C linkage, opaque IDs as void*, widget values and message parameters pointer-sized.
#ifndef PB_HOST_INTERFACE_H
#define PB_HOST_INTERFACE_H

#include <stdint.h>

// Exactly the five XPlugin* entry points leave the module. On Windows the .def file names
// the exports; elsewhere everything is built hidden and this macro opens up the five.
#if defined(_WIN32)
#define PLUGIN_API extern "C"
#else
#define PLUGIN_API extern "C" __attribute__((visibility("default")))
#endif

extern "C" {

typedef void *XPLMMenuID;
typedef void *XPWidgetID;
typedef int XPLMDrawingPhase;
typedef int XPWidgetClass;
typedef int XPWidgetPropertyID;
typedef int XPWidgetMessage;
typedef int XPLMPluginID;

typedef int (*XPLMDrawCallback_f)(XPLMDrawingPhase inPhase, int inIsBefore, void *inRefcon);
typedef void (*XPLMMenuHandler_f)(void *inMenuRef, void *inItemRef);
typedef int (*XPWidgetFunc_t)(XPWidgetMessage inMessage, XPWidgetID inWidget, intptr_t inParam1,
                              intptr_t inParam2);

// XPLM: menus, drawing, paths, log.
XPLMMenuID XPLMFindPluginsMenu(void);
int XPLMAppendMenuItem(XPLMMenuID inMenu, const char *inItemName, void *inItemRef,
                       int inForceEnglish);
XPLMMenuID XPLMCreateMenu(const char *inName, XPLMMenuID inParentMenu, int inParentItem,
                          XPLMMenuHandler_f inHandler, void *inMenuRef);
void XPLMGetSystemPath(char *outSystemPath);
void XPLMDebugString(const char *inString);
int XPLMRegisterDrawCallback(XPLMDrawCallback_f inCallback, XPLMDrawingPhase inPhase,
                             int inWantsBefore, void *inRefcon);
int XPLMUnregisterDrawCallback(XPLMDrawCallback_f inCallback, XPLMDrawingPhase inPhase,
                               int inWantsBefore, void *inRefcon);

// XPWidgets: standard widget windows.
XPWidgetID XPCreateWidget(int inLeft, int inTop, int inRight, int inBottom, int inVisible,
                          const char *inDescriptor, int inIsRoot, XPWidgetID inContainer,
                          XPWidgetClass inClass);
void XPSetWidgetProperty(XPWidgetID inWidget, XPWidgetPropertyID inProperty, intptr_t inValue);
intptr_t XPGetWidgetProperty(XPWidgetID inWidget, XPWidgetPropertyID inProperty, int *inExists);
void XPAddWidgetCallback(XPWidgetID inWidget, XPWidgetFunc_t inNewCallback);
void XPDestroyWidget(XPWidgetID inWidget, int inDestroyChildren);

} // extern "C"

// Drawing phases the plug-in can suppress.
enum {
    xplm_Phase_Terrain = 5,
    xplm_Phase_Airports = 10,
    xplm_Phase_Vectors = 15,
    xplm_Phase_Objects = 20,
    xplm_Phase_Airplanes = 25,
    xplm_Phase_Panel = 40,
    xplm_Phase_Gauges = 45,
    xplm_Phase_Window = 50
};

// Standard widget classes, properties, property values and messages.
enum {
    xpWidgetClass_MainWindow = 1,
    xpWidgetClass_SubWindow = 2,
    xpWidgetClass_Button = 3,
    xpWidgetClass_Caption = 6
};

enum {
    xpProperty_MainWindowHasCloseBoxes = 1200,
    xpProperty_SubWindowType = 1200,
    xpProperty_ButtonType = 1300,
    xpProperty_ButtonBehavior = 1301,
    xpProperty_ButtonState = 1302
};

enum { xpSubWindowStyle_SubWindow = 0, xpRadioButton = 1, xpButtonBehaviorCheckBox = 1 };

enum {
    xpMessage_CloseButtonPushed = 1200,
    xpMsg_PushButtonPressed = 1300,
    xpMsg_ButtonStateChanged = 1301
};

#endif
