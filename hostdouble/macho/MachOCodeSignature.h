// The arm64 code signature check, which the Mac's kernel makes of every page it maps for an
// arm64 module; our loader makes it of the whole module at load.
#ifndef HOST_MACHO_CODE_SIGNATURE_H
#define HOST_MACHO_CODE_SIGNATURE_H

#include "MachODecode.h"

namespace host::macho {

// The code directory's hash types (CS_HASHTYPE_*).
constexpr uint8_t CS_HASHTYPE_SHA1 = 1, CS_HASHTYPE_SHA256 = 2, CS_HASHTYPE_SHA256_TRUNCATED = 3,
                  CS_HASHTYPE_SHA384 = 4;

// The signature lies at the end of __LINKEDIT and covers everything before it; its best code
// directory is well-formed, its special slots match the blobs they name and every page matches
// its hash.
void checkCodeSignature(const LoadCommands &image, const Segment &linkedit);

// The size of a hash type's digests, 0 for a type the kernel does not know; and the digest of
// the bytes (also for tests that sign an altered module again). `out` holds 48 bytes.
unsigned hashSize(uint8_t hashType);
void codeHash(uint8_t hashType, Bytes in, unsigned char *out);
void sha256(Bytes in, unsigned char out[32]);

} // namespace host::macho

#endif
