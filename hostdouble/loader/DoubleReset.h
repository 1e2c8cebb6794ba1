// One reset of the whole host double, for a new simulator session: the simulator's interface
// and widgets, the CoreFoundation layer, and the Mach-O loader's played system and fix-up
// observer. The fixture calls it before every test and the host tool before its session, so
// nothing one test set (a system played, a failure asked of the layer) reaches the next.
#ifndef HOST_DOUBLE_RESET_H
#define HOST_DOUBLE_RESET_H

namespace host {

// Everything back to how the process started: no calls, menus, registrations or widgets, the
// OpenGL renderer, the layer's boot volume "Macintosh HD" with no failure and no objects, the
// Mac system chosen for the process (macho::chooseSystemForProcess) and no fix-up observer.
// Modules still loaded stay loaded: they belong to whoever loaded them.
void resetDouble();

} // namespace host

#endif
