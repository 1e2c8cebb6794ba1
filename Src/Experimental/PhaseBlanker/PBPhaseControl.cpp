// Phase control: the table of the eight drawing phases the user may hide, and the one
// operation that hides a phase (registers a before-draw callback answering 0) or shows it
// again (unregisters that callback).
#include "PhaseBlanker.h"

// Window captions, one row per phase index; the same order as the settings file's lines.
const char PhaseBlankerPhaseDataDesc[PB_PHASE_COUNT][PB_LABEL_SIZE] = {
    "Terrain", "Airports", "Vectors", "Airplanes", "Objects", "Panel", "Gauges", "Window"};

// Answering 0 before a phase tells the host to skip drawing it this frame.
int StopDrawingCB(XPLMDrawingPhase inPhase, int inIsBefore, void *inRefcon)
{
    (void)inPhase;
    (void)inIsBefore;
    (void)inRefcon;
    return 0;
}

// Host drawing phase for a phase index, or -1 outside the table. Rows 3 and 4 follow the
// labels, Airplanes before Objects, so their values are not in ascending order.
static int PB_DrawingPhaseFor(int inPhaseIndex)
{
    switch (inPhaseIndex) {
    case 0: return xplm_Phase_Terrain;
    case 1: return xplm_Phase_Airports;
    case 2: return xplm_Phase_Vectors;
    case 3: return xplm_Phase_Airplanes;
    case 4: return xplm_Phase_Objects;
    case 5: return xplm_Phase_Panel;
    case 6: return xplm_Phase_Gauges;
    case 7: return xplm_Phase_Window;
    default: return -1;
    }
}

// State 0 suppresses, 1 restores, anything else leaves the registration alone. No record is
// kept: callers re-apply whole sets, so a phase already hidden is hidden again on every box
// change. The host promises to keep registrations apart only when each has a refcon of its
// own; what it does with a second, identical one is left open, and a host that kept both
// would need two unregisters to show the phase again. So suppressing first takes away any
// registration the phase holds, then registers: whatever the host does with repeats, a phase
// holds at most one, and the single unregister of state 1 always brings it back.
void PB_UpdateDrawingState(int inPhaseIndex, int inPhaseState)
{
    int phase = PB_DrawingPhaseFor(inPhaseIndex);
    if (phase < 0)
        return;
    if (inPhaseState == 0) {
        XPLMUnregisterDrawCallback(StopDrawingCB, phase, 1, 0);
        XPLMRegisterDrawCallback(StopDrawingCB, phase, 1, 0);
    } else if (inPhaseState == 1) {
        XPLMUnregisterDrawCallback(StopDrawingCB, phase, 1, 0);
    }
}
