// The XPLM drawing half of the host double: the draw-callback registry and the frame, drawn
// as the renderer the double plays draws it. Under OpenGL every phase is drawn and its
// callbacks called; the modern renderers (Vulkan, Metal) no longer call the legacy scene
// phases at all, so a callback there is never asked and cannot hide them. The Window phase is
// where plug-ins' floating windows are drawn: a frame that skips it draws none of them.
#include "HostDouble.h"
#include "HostState.h"

#include <algorithm>

namespace host {

const std::vector<int> &drawingPhases()
{
    // First scene, Terrain, Airports, Vectors, Objects, Airplanes, last scene, first cockpit,
    // Panel, Gauges, Window, last cockpit.
    static const std::vector<int> phases = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55};
    return phases;
}

bool isKnownPhase(int phase)
{
    const std::vector<int> &phases = drawingPhases();
    return phase == kModern3DPhase ||
           std::find(phases.begin(), phases.end(), phase) != phases.end();
}

std::string phaseName(int phase)
{
    static const std::map<int, const char *> names = {
        {0, "FirstScene"},    {5, "Terrain"},    {10, "Airports"},  {15, "Vectors"},
        {20, "Objects"},      {25, "Airplanes"}, {30, "LastScene"}, {31, "Modern3D"},
        {35, "FirstCockpit"}, {40, "Panel"},     {45, "Gauges"},    {50, "Window"},
        {55, "LastCockpit"}};
    auto it = names.find(phase);
    return (it == names.end() ? std::string("phase") : std::string(it->second)) + " (" +
           std::to_string(phase) + ")";
}

const std::vector<NamedPhase> &namedPhases()
{
    static const std::vector<NamedPhase> named = {
        {"Terrain", xplm_Phase_Terrain}, {"Airports", xplm_Phase_Airports},
        {"Vectors", xplm_Phase_Vectors}, {"Airplanes", xplm_Phase_Airplanes},
        {"Objects", xplm_Phase_Objects}, {"Panel", xplm_Phase_Panel},
        {"Gauges", xplm_Phase_Gauges},   {"Window", xplm_Phase_Window}};
    return named;
}

bool Frame::isDrawn(int phase) const
{
    auto it = drawn.find(phase);
    return it != drawn.end() && it->second;
}

bool Frame::isCalled(int phase) const
{
    return !notCalled.count(phase);
}

bool isScenePhase(int phase)
{
    return phase >= kFirstScenePhase && phase <= kLastScenePhase;
}

void setRenderer(Renderer renderer)
{
    state().renderer = renderer;
}

Renderer renderer()
{
    return state().renderer;
}

bool pluginWindowsDrawn()
{
    return state().pluginWindowsDrawn;
}

Frame runFrame()
{
    auto callable = [](const Registration &r) {
        return detail::isCallable(reinterpret_cast<const void *>(r.callback));
    };
    Frame frame;
    PluginCall call("a draw callback");
    for (int phase : drawingPhases()) {
        if (state().renderer == Renderer::Modern && isScenePhase(phase)) {
            frame.notCalled.insert(phase);
            frame.drawn[phase] = true; // by the renderer itself, whatever a callback would say
            continue;
        }
        // A callback may change the registry; walk a copy, as the host walks its own list.
        std::vector<Registration> regs = state().registrations;
        bool drawn = true;
        for (const Registration &r : regs)
            if (r.phase == phase && r.wantsBefore && callable(r) &&
                r.callback(phase, 1, r.refcon) == 0)
                drawn = false;
        if (drawn)
            for (const Registration &r : regs)
                if (r.phase == phase && !r.wantsBefore && callable(r))
                    r.callback(phase, 0, r.refcon);
        frame.drawn[phase] = drawn;
    }
    frame.pluginWindowsDrawn = frame.isDrawn(kWindowPhase);
    state().pluginWindowsDrawn = frame.pluginWindowsDrawn;
    return frame;
}

std::vector<Registration> registrations()
{
    return state().registrations;
}

} // namespace host

using host::detail::record;

extern "C" {

HOST_CORE_API int XPLMRegisterDrawCallback(XPLMDrawCallback_f inCallback, XPLMDrawingPhase inPhase,
                                           int inWantsBefore, void *inRefcon)
{
    record("XPLMRegisterDrawCallback",
           {host::detail::nameOfFunction(reinterpret_cast<void *>(inCallback)),
            std::to_string(inPhase), std::to_string(inWantsBefore), inRefcon ? "ptr" : "null"});
    if (inCallback == nullptr) {
        host::detail::fault("XPLMRegisterDrawCallback: null callback");
        return 0;
    }
    if (!host::isKnownPhase(inPhase)) {
        host::detail::fault("XPLMRegisterDrawCallback: the host has no drawing phase " +
                            std::to_string(inPhase) + " (registration refused, answer 0)");
        return 0;
    }
    // Every registration is kept, as a list keeps it: one callback may be registered many
    // times as long as each refcon is its own. A second one identical to one held is outside
    // that, and a host may well keep both; a plug-in that made one would need two unregisters
    // to undo it, so it is reported, and kept.
    host::Registration r{inCallback, inPhase, inWantsBefore, inRefcon};
    auto &regs = host::state().registrations;
    if (std::find(regs.begin(), regs.end(), r) != regs.end())
        host::detail::fault("XPLMRegisterDrawCallback: a second identical registration " +
                            std::string(inWantsBefore ? "before " : "after ") +
                            host::phaseName(inPhase) +
                            " (same callback and refcon as one already held; the host keeps "
                            "both, and one unregister removes only one)");
    regs.push_back(r);
    return 1;
}

HOST_CORE_API int XPLMUnregisterDrawCallback(XPLMDrawCallback_f inCallback,
                                             XPLMDrawingPhase inPhase, int inWantsBefore,
                                             void *inRefcon)
{
    record("XPLMUnregisterDrawCallback",
           {host::detail::nameOfFunction(reinterpret_cast<void *>(inCallback)),
            std::to_string(inPhase), std::to_string(inWantsBefore), inRefcon ? "ptr" : "null"});
    host::Registration r{inCallback, inPhase, inWantsBefore, inRefcon};
    auto &regs = host::state().registrations;
    auto it = std::find(regs.begin(), regs.end(), r);
    if (it == regs.end())
        return 0;
    regs.erase(it);
    return 1;
}

} // extern "C"
