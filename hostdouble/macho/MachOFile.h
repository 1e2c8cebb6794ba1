// What anyone may ask of a Mac module's file without loading it: whether its first bytes are
// a Mach-O image's or a universal file's (the Windows host double tells a Mac module from its
// own kind by it), and the digests its code signature uses, by hash type (for tests that sign
// an altered module again). Part of the Mach-O loader's face (MachOLoader.h).
#ifndef HOST_MACHO_FILE_H
#define HOST_MACHO_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host::macho {

bool looksLikeMachO(const unsigned char *head, size_t size);
// The processors a Mac module's first bytes name ("i386", "x86_64", "arm64"): a thin image's,
// or each slice's that the universal header lists within those bytes; none for anything else.
// Only for telling a user which host runs the module: the loader judges the file itself.
std::vector<std::string> architecturesNamed(const unsigned char *head, size_t size);

// The size of a code directory hash type's digests (CS_HASHTYPE_*: 1 SHA-1, 2 SHA-256,
// 3 SHA-256 truncated, 4 SHA-384), 0 for a type the Mac's kernel does not know; and the
// digest of `size` bytes, into `out` (48 bytes at most).
unsigned hashSize(uint8_t hashType);
void codeHash(uint8_t hashType, const unsigned char *bytes, size_t size, unsigned char *out);

} // namespace host::macho

#endif
