// The digests a code directory may use, by its hash type (CS_HASHTYPE_*): SHA-1, SHA-256, its
// truncated form and SHA-384, written from FIPS 180-4. hashSize and codeHash are also part of
// the loader's face (MachOFile.h).
#ifndef HOST_MACHO_HASHES_H
#define HOST_MACHO_HASHES_H

#include "MachOBytes.h"
#include "MachOFile.h"

namespace host::macho {

constexpr uint8_t CS_HASHTYPE_SHA1 = 1, CS_HASHTYPE_SHA256 = 2, CS_HASHTYPE_SHA256_TRUNCATED = 3,
                  CS_HASHTYPE_SHA384 = 4;

// The digest of the bytes by the hash type (SHA-256 for an unknown one), hashSize(type) bytes.
void digest(uint8_t hashType, Bytes in, unsigned char *out);

} // namespace host::macho

#endif
