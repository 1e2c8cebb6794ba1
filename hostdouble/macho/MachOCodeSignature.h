// The arm64 code signature check, which the Mac's kernel makes of every page it maps for an
// arm64 module; our loader makes it of the whole module at load.
#ifndef HOST_MACHO_CODE_SIGNATURE_H
#define HOST_MACHO_CODE_SIGNATURE_H

#include "MachODecode.h"

namespace host::macho {

// The signature lies at the end of __LINKEDIT and covers everything before it; its best code
// directory is well-formed, its special slots match the blobs they name and every page matches
// its hash.
void checkCodeSignature(const LoadCommands &image, const Segment &linkedit);

} // namespace host::macho

#endif
