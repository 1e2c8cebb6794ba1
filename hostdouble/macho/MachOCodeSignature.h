// The arm64 code signature check, which the Mac's kernel makes of every page it maps for an
// arm64 module; our loader makes it of the whole module at load.
#ifndef HOST_MACHO_CODE_SIGNATURE_H
#define HOST_MACHO_CODE_SIGNATURE_H

#include "MachODecode.h"

namespace host::macho {

// The signature lies at the end of __LINKEDIT and covers everything before it; each of its
// code directories is well-formed as the system's kernel asks, no two of one hash type, its
// entitlements match their slot, and every page matches its hash in the best directory.
void checkCodeSignature(const LoadCommands &image, const Segment &linkedit,
                        const MacSystem &system);

} // namespace host::macho

#endif
