// What the plug-in's own files share: the phase count, the global state and the functions
// each subsystem offers the others. Nothing here is exported from the module.
#ifndef PHASE_BLANKER_H
#define PHASE_BLANKER_H

#include "PBHostInterface.h"

#define PB_PHASE_COUNT 8
#define PB_LABEL_SIZE 255

// Identity texts (entry points).
extern const char PB_PluginName[];
extern const char PB_VersionNumber[];

// Shared state, all zero when the module is loaded.
// The phase states start established (1 drawn, 0 suppressed, others kept): all 1, then the
// settings file's. Written only during start; each window built reads them, while the window's
// boxes, not this array, hold what the user chooses later.
extern int PhaseBlankerData[PB_PHASE_COUNT];
extern int PB_MenuItem1; // 1 while the control window exists, else 0

// Phase control.
extern const char PhaseBlankerPhaseDataDesc[PB_PHASE_COUNT][PB_LABEL_SIZE];
int StopDrawingCB(XPLMDrawingPhase inPhase, int inIsBefore, void *inRefcon);
void PB_UpdateDrawingState(int inPhaseIndex, int inPhaseState);

// Settings file: overwrites PhaseBlankerData from the settings file, when there is one.
void PB_ReadSettingsFile(void);
#if APL
int PB_ConvertPath(const char *inPath, char *outPath, int outPathSize);
#endif

// Control window.
void PhaseBlankerMenuHandler(void *inMenuRef, void *inItemRef);
void CreatePhaseBlanker(int x, int y, int w, int h);
int PhaseBlankerHandler(XPWidgetMessage inMessage, XPWidgetID inWidget, intptr_t inParam1,
                        intptr_t inParam2);
// Destroys the control window with its children when it is shown (the close box, stop).
void PB_DestroyWindowIfShown(void);

#endif
