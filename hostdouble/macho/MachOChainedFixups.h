// Chained fix-ups, as each release's loader reads and applies them, before a byte is mapped.
// A module linked for macOS 12 or later carries LC_DYLD_CHAINED_FIXUPS: a table of imports,
// and for each segment and page the offset of the first slot of a chain; each slot holds its
// fix-up (a rebase's target or a bind's import number) and the distance to the next one, so
// that the chain runs through the page's own bytes. For example, with DYLD_CHAINED_PTR_64
//
//     page_start[0] = 0x10       slot 0x10: bind 1, next 2   (import #1, then 8 bytes on)
//                                slot 0x18: rebase 0x3F20, next 0   (the chain's end)
//
// The chains are walked here over the file's bytes, as the release walks them (the formats
// it knows, the starts it reads, what it does with a fault: refuse, drop the error, or skip
// it silently); what comes out is the list of slots to write, which the mapping stage
// (MachOMap.cpp) carries out once the imports are resolved. A fault the release does not
// refuse, but which leaves a pointer unapplied or makes dyld write into read-only memory, is
// refused here with what the Mac would do.
#ifndef HOST_MACHO_CHAINED_FIXUPS_H
#define HOST_MACHO_CHAINED_FIXUPS_H

#include "MachODecode.h"
#include "MachOSystem.h"

#include <string>
#include <vector>

namespace host::macho {

// One import of the chains' table (or, for an old arm64e image, of its bind stream).
struct ChainedImport {
    int64_t ordinal = 0; // the library ordinal, the special ones negative
    std::string symbol;
    int64_t addend = 0;
    bool weak = false;
};

// One slot the release's loader writes.
struct ChainedWrite {
    uint64_t slot = 0; // its address, as the module records it
    unsigned width = 8;
    bool bind = false;
    uint32_t ordinal = 0; // a bind's import, whose address plus `addend` is written
    int64_t addend = 0;
    // A rebase's target: an offset from the header, or an address the slide is added to.
    uint64_t target = 0;
    bool fromHeader = false;
};

struct ChainedFixups {
    std::vector<ChainedImport> imports;
    std::vector<ChainedWrite> writes;
};

// Whether the release's loader fixes the image up through chains: one with
// LC_DYLD_CHAINED_FIXUPS where the command is known, and under dyld 4 an arm64e image with
// LC_DYLD_INFO_ONLY (MachOFile::hasChainedFixups), whose opcode streams are then not read.
bool readsChains(const LoadCommands &image, const MacSystem &system);

// The imports and the slots to write, walked as the release walks the chains; refuses what
// the release refuses, and what it would load but crash on.
ChainedFixups judgeChainedFixups(const LoadCommands &image, const MacSystem &system);

} // namespace host::macho

#endif
