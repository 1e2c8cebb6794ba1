// Control window: the Plugins-menu command opens a window of the host's standard widgets
// with a caption and a check box per phase and two buttons that tick or clear every box.
// Each change is applied at once through the phase-control operation.
#include "PhaseBlanker.h"

#include <stdio.h>
#include <string.h>

// Widget IDs, overwritten each time the window is built. Only PB_MenuItem1 says whether
// they are still live.
static XPWidgetID PhaseBlankerWidget; // the main window
static XPWidgetID PhaseBlankerWindow;
static XPWidgetID PhaseBlankerText[PB_PHASE_COUNT];
static XPWidgetID PhaseBlankerCheckBox[PB_PHASE_COUNT];
static XPWidgetID PhaseBlankerCheckAll;
static XPWidgetID PhaseBlankerClearAll;

void PhaseBlankerMenuHandler(void *inMenuRef, void *inItemRef)
{
    (void)inMenuRef;
    if (inItemRef == NULL || strcmp((const char *)inItemRef, PB_PluginName) != 0)
        return;
    if (PB_MenuItem1 != 0)
        return; // one window at most
    CreatePhaseBlanker(300, 550, 220, 220);
    PB_MenuItem1 = 1;
}

// Builds the window with its top-left corner at (x, y); the host's y axis points up. Rows are
// 22 high and 20 apart. The boxes start from the start-time phase states, which are applied
// again, so a reopened window undoes what the user did in the last one.
void CreatePhaseBlanker(int x, int y, int w, int h)
{
    char title[255];
    char caption[255];

    snprintf(title, sizeof title, "%s %s", PB_PluginName, PB_VersionNumber);
    PhaseBlankerWidget =
        XPCreateWidget(x, y, x + w, y - h, 1, title, 1, NULL, xpWidgetClass_MainWindow);
    XPSetWidgetProperty(PhaseBlankerWidget, xpProperty_MainWindowHasCloseBoxes, 1);

    PhaseBlankerWindow = XPCreateWidget(x + 10, y - 30, x + w - 10, y - h + 10, 1, "", 0,
                                        PhaseBlankerWidget, xpWidgetClass_SubWindow);
    XPSetWidgetProperty(PhaseBlankerWindow, xpProperty_SubWindowType, xpSubWindowStyle_SubWindow);

    for (int i = 0; i < PB_PHASE_COUNT; i++) {
        strcpy(caption, PhaseBlankerPhaseDataDesc[i]);
        PhaseBlankerText[i] = XPCreateWidget(x + 20, y - 40 - 20 * i, x + 70, y - 62 - 20 * i, 1,
                                             caption, 0, PhaseBlankerWidget, xpWidgetClass_Caption);
    }

    for (int i = 0; i < PB_PHASE_COUNT; i++) {
        PhaseBlankerCheckBox[i] =
            XPCreateWidget(x + 80, y - 40 - 20 * i, x + 92, y - 62 - 20 * i, 1, "", 0,
                           PhaseBlankerWidget, xpWidgetClass_Button);
        XPSetWidgetProperty(PhaseBlankerCheckBox[i], xpProperty_ButtonType, xpRadioButton);
        XPSetWidgetProperty(PhaseBlankerCheckBox[i], xpProperty_ButtonBehavior,
                            xpButtonBehaviorCheckBox);
        XPSetWidgetProperty(PhaseBlankerCheckBox[i], xpProperty_ButtonState, PhaseBlankerData[i]);
        PB_UpdateDrawingState(i, PhaseBlankerData[i]);
    }

    // Left with the default button type and behaviour, these are push buttons. Their captions
    // begin with a space, as the window has always shown them; the host tool and the tests
    // find them by these exact texts.
    PhaseBlankerCheckAll = XPCreateWidget(x + 120, y - 40, x + 200, y - 62, 1, " Enable All", 0,
                                          PhaseBlankerWidget, xpWidgetClass_Button);
    PhaseBlankerClearAll = XPCreateWidget(x + 120, y - 70, x + 200, y - 92, 1, " Disable All", 0,
                                          PhaseBlankerWidget, xpWidgetClass_Button);

    XPAddWidgetCallback(PhaseBlankerWidget, PhaseBlankerHandler);
}

// Destroys the main window with everything inside it, when it is shown: what the close box
// and stop both do.
void PB_DestroyWindowIfShown(void)
{
    if (PB_MenuItem1 != 1)
        return;
    if (PhaseBlankerWidget != 0)
        XPDestroyWidget(PhaseBlankerWidget, 1);
    PB_MenuItem1 = 0;
}

// Sets every box to inState and applies it to its phase, box by box.
static void PB_SetAllBoxes(int inState)
{
    for (int i = 0; i < PB_PHASE_COUNT; i++) {
        XPSetWidgetProperty(PhaseBlankerCheckBox[i], xpProperty_ButtonState, inState);
        PB_UpdateDrawingState(i, inState);
    }
}

// The main window's widget function: the close box, box changes and the two buttons.
int PhaseBlankerHandler(XPWidgetMessage inMessage, XPWidgetID inWidget, intptr_t inParam1,
                        intptr_t inParam2)
{
    (void)inWidget;
    (void)inParam2;

    if (inMessage == xpMessage_CloseButtonPushed) {
        PB_DestroyWindowIfShown();
        return 1;
    }

    if (inMessage == xpMsg_ButtonStateChanged) {
        // All eight rows are re-applied, whichever box changed.
        for (int i = 0; i < PB_PHASE_COUNT; i++) {
            int state =
                (int)XPGetWidgetProperty(PhaseBlankerCheckBox[i], xpProperty_ButtonState, NULL);
            PB_UpdateDrawingState(i, state);
        }
        return 1;
    }

    if (inMessage == xpMsg_PushButtonPressed) {
        if (inParam1 == (intptr_t)PhaseBlankerCheckAll)
            PB_SetAllBoxes(1);
        if (inParam1 == (intptr_t)PhaseBlankerClearAll)
            PB_SetAllBoxes(0);
        return 1;
    }

    return 0;
}
