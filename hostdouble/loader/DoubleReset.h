// One reset of the whole host double, for a new simulator session: the simulator's interface
// and widgets, the CoreFoundation layer and the Mach-O loader's fix-up observer. The fixture
// calls it before every test and the host tool before its session, so nothing one test set (a
// failure asked of the layer, an observer) reaches the next. The Mac system a load plays is
// not kept here: each load names it (LoadOptions), or plays the suite's.
#ifndef HOST_DOUBLE_RESET_H
#define HOST_DOUBLE_RESET_H

namespace host {

// Everything back to how the process started: no calls, menus, registrations or widgets, the
// OpenGL renderer, the layer's boot volume "Macintosh HD" with no failure and no objects, and
// no fix-up observer. Modules still loaded stay loaded: they belong to whoever loaded them.
void resetDouble();

} // namespace host

#endif
