// The state the XPLM half of the host double keeps, shared by its two files (HostCore.cpp:
// the call log, the log, the system path, modules and menus; HostDrawing.cpp: the draw
// registry, the renderer and the frame). Private to XPLM_64.
#ifndef HOST_STATE_H
#define HOST_STATE_H

#include "HostDouble.h"

#include <utility>
#include <vector>

namespace host {

struct State {
    std::vector<Call> calls;
    std::vector<std::string> faults;
    std::string log;
    std::string systemPath;
    std::vector<Menu> menus; // menus[0] is the Plugins menu
    std::vector<Registration> registrations;
    std::vector<const void *> functions; // for naming callbacks fn1, fn2, ...
    std::vector<const void *> itemRefs;  // for naming item references ref1, ref2, ...
    std::vector<std::pair<uintptr_t, uintptr_t>> disabledModules;
    Renderer renderer = Renderer::OpenGL;
    bool pluginWindowsDrawn = true; // by the last frame; before any frame, as a window opens
};
State &state();

} // namespace host

#endif
