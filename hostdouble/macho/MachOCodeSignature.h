// The code signature check the Mac's kernel makes as dyld registers a signature, and, for
// arm64 code, of every page it maps; our loader makes it of the whole module at load.
#ifndef HOST_MACHO_CODE_SIGNATURE_H
#define HOST_MACHO_CODE_SIGNATURE_H

#include "MachODecode.h"

namespace host::macho {

// An arm64 module's signature lies at the end of __LINKEDIT and covers everything before it,
// every page matching its hash in the best directory; where the release registers an Intel
// module's signature, it is checked as the kernel checks it: each of its code directories as
// the release's kernel asks, no two of one hash type, the entitlements matching their slot.
void checkCodeSignature(const LoadCommands &image, const Segment &linkedit,
                        const MacSystem &system);

} // namespace host::macho

#endif
