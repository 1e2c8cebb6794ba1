// The arm64 code signature check, which the Mac's kernel makes of every page it maps for an
// arm64 module; our loader makes it of the whole module at load.
#ifndef HOST_MACHO_CODE_SIGNATURE_H
#define HOST_MACHO_CODE_SIGNATURE_H

#include "MachODecode.h"

namespace host::macho {

void checkCodeSignature(const LoadCommands &image);

// SHA-256 of the bytes (also for tests that sign an altered module again).
void sha256(Bytes in, unsigned char out[32]);

} // namespace host::macho

#endif
