// The second stage of loading a Mac module: the decoded records judged by the rules of the
// Mac's own loader, before a byte is mapped. Each rule applies where the real loader applies
// it: on the systems whose loader has it and, for the rules newer loaders added for newer
// modules only, to modules whose recorded SDK is that new. What the loader would refuse is
// refused here with its reason; what would crash the host process on a Mac (a fix-up into
// memory the loader leaves read-only, a slot outside its segment) is refused too, never
// carried out.
#ifndef HOST_MACHO_RULES_H
#define HOST_MACHO_RULES_H

#include "MachODecode.h"
#include "MachOSystem.h"

#include <vector>

namespace host::macho {

// The image as a whole: built for this host and for macOS, a loadable kind, its load
// commands each of its size and the unique ones once, dyld information present, its segments
// apart from each other, within the address space and with protections the loader accepts,
// the header inside a mapped segment, the link-edit data inside __LINKEDIT, every library it
// links one the system has in a version it accepts, an arm64 module's code signature valid.
void checkImage(const LoadCommands &image, uint32_t hostCpu, const MacSystem &system);

// Every fix-up of a known type, inside its segment, slot-aligned and writable when it is
// applied, and all of them together no more than the segments' slots. Returns, by segment
// index, whether the segment must be opened for writing while the fix-ups are applied (i386
// text).
// The fix-ups' types as the release's loader writes them: dyld 4 writes every one as a
// pointer, whatever type its stream set.
void asWritten(std::vector<Fixup> *fixups, const MacSystem &system);
std::vector<bool> checkFixups(const LoadCommands &image, const std::vector<Fixup> &fixups,
                              const MacSystem &system);

// An import this host can call: none variadic without a shim (MachODarwinArm64.cpp). Our
// limit, not the Mac's, so asked at load of every import, lazy ones too, even where the Mac
// reads a lazy-bind entry only at its first call.
void checkCallable(const Fixup &fixup);
void checkLazyImportsCallable(const LoadCommands &image);

// One fix-up alone, as the lazy binder checks an entry at an import's first call.
void checkFixup(const LoadCommands &image, const Fixup &fixup, const MacSystem &system,
                std::vector<bool> *opened);

// The export trie the system's loader reads: LC_DYLD_EXPORTS_TRIE's where it reads that
// command, LC_DYLD_INFO's otherwise.
Range exportTrieOf(const LoadCommands &image, const MacSystem &system);

// Whether the system's loader reads the weak-bind stream: classic dyld only for an image that
// coalesces weak definitions (flagged MH_WEAK_DEFINES or MH_BINDS_TO_WEAK).
bool weakBindsRead(const LoadCommands &image, const MacSystem &system);

// Whether the system's loader finds the library older than the module asks for: a required
// one is then refused, a weak one treated as missing.
bool libraryTooOld(const LoadCommands &image, const Library &library, const MacSystem &system);

// The system library the release's loader finds for a library command: its path as named, or
// through the module's LC_RPATHs for @rpath/, or in the standard fallback folders by its
// framework part or leaf name; "" when it finds none.
std::string libraryFound(const LoadCommands &image, const Library &library,
                         const MacSystem &system);

// Where an address of the image lies, for messages: "__TEXT,__stubs + 0x2".
std::string describeAddress(const LoadCommands &image, uint64_t vmaddr);

} // namespace host::macho

#endif
