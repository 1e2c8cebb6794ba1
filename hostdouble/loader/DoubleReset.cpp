// One reset of the whole host double (DoubleReset.h).
#include "DoubleReset.h"

#include "HostDouble.h"

#if !defined(_WIN32)
#include "corefoundation/CoreFoundationLayer.h"
#include "macho/MachOLoader.h"
#endif

namespace host {

void resetDouble()
{
    reset(); // the XPLM half
    resetWidgets();
#if !defined(_WIN32) // no Mac module runs in the Windows build, so it has neither part
    cflayer::reset();
    macho::Image::setFixupPassObserver(nullptr);
#endif
}

} // namespace host
