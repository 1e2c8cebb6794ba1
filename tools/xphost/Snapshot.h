// Pictures of the live widget windows, drawn from the host double's widget model as SVG.
#ifndef XPHOST_SNAPSHOT_H
#define XPHOST_SNAPSHOT_H

#include <string>

namespace xphost {

// The SVG text of every live main window and the widgets inside it.
std::string snapshotSvg();

} // namespace xphost

#endif
