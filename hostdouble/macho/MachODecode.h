// The first stage of loading a Mac module: the file decoded into plain records, with nothing
// mapped and nothing judged yet. The universal header gives the slice for this host
// (MachOUniversal.cpp); its load commands give the segments, sections, libraries, the platform
// and SDK, and where the dyld information and the symbol tables lie (MachOLoadCommands.cpp);
// the rebase, bind, weak-bind and lazy-bind streams become runs of fix-ups
// (MachOFixupStreams.cpp). Decoding refuses only what cannot be read at all (a size past the
// end, a number that does not end); whether the records make a loadable module is for the
// rules (MachORules.cpp) to say.
#ifndef HOST_MACHO_DECODE_H
#define HOST_MACHO_DECODE_H

#include "MachOBytes.h"
#include "MachOSystem.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host::macho {

struct Section {
    std::string segname, name;
    uint64_t addr = 0, size = 0;
    uint32_t offset = 0, flags = 0;
};

struct Segment {
    std::string name;
    uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
    uint32_t maxprot = 0, initprot = 0, flags = 0;
    std::vector<Section> sections;
};

struct Library {
    uint32_t cmd = 0; // LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB or LC_REEXPORT_DYLIB
    std::string installName;
    uint32_t compatibilityVersion = 0;
};

struct Range {
    uint32_t offset = 0, size = 0;
};

// One load command as framed: its kind, its size and, for a command of fixed size (a segment
// command's is its sections' count), the size it must have (0 for the others).
struct Command {
    uint32_t cmd = 0, size = 0, fixedSize = 0;
};

struct SymbolTable {
    uint32_t symoff = 0, nsyms = 0, stroff = 0, strsize = 0;
};

struct DynamicSymbolTable {
    uint32_t ilocalsym = 0, nlocalsym = 0, iextdefsym = 0, nextdefsym = 0, iundefsym = 0,
             nundefsym = 0, indirectsymoff = 0, nindirectsyms = 0;
};

// What a universal file's slice list showed that only some releases refuse.
struct UniversalFacts {
    std::string sliceListFault; // two slices of one kind, or overlapping: "" if none
};

// What the load commands of one slice say.
struct LoadCommands {
    Bytes file; // the slice's bytes
    uint32_t cputype = 0, cpusubtype = 0, filetype = 0, ncmds = 0, sizeofcmds = 0, flags = 0;
    bool is64 = false;
    unsigned pointerSize = 4;
    std::vector<Command> commands;
    std::vector<Segment> segments; // those with memory, mapped, in command order
    // Every segment command, vmsize 0 included: the loaders judge those too, though none maps
    // them.
    std::vector<Segment> segmentCommands;
    // Segment commands of the other width (LC_SEGMENT in a 64-bit image, LC_SEGMENT_64 in a
    // 32-bit one), not decoded.
    unsigned otherWidthSegments = 0;
    std::vector<Library> libraries;
    // LC_ID_DYLIB's name (the last one's), or what is wrong with where it lies: "" if nothing
    // (or no command).
    std::string installName, installNameFault;
    bool hasDyldInfo = false;
    Range rebase, bind, weakBind, lazyBind, exportTrie;
    // LC_DYLD_EXPORTS_TRIE's trie (the last one's), which some releases read instead of
    // LC_DYLD_INFO's: where it lies is checked only where it is read.
    bool hasExportsTrieCommand = false;
    Range exportsTrieCommand;
    // LC_DYLD_CHAINED_FIXUPS's data (the last one's): its chains are read where the release
    // reads them (MachOChainedFixups.cpp).
    bool hasChainedFixups = false;
    Range chainedFixups;
    // Link-edit data no loader reads at dlopen (the function starts, the data-in-code table,
    // the split-segment information): where it says it lies, unread, even past the file's end.
    Range functionStarts, dataInCode, splitSegInfo;
    // Each LC_RPATH's path, in order, as the command holds it; `fault` says how its string
    // lies outside the command ("" when it lies inside, ended by a NUL there).
    struct RunPath {
        std::string path, fault;
    };
    std::vector<RunPath> runPaths;
    std::vector<RunPath> filesetEntryIds; // LC_FILESET_ENTRY's entry_id strings, as run paths'
    // LC_ROUTINES' or LC_ROUTINES_64's initializer (the linker's -init), as its address in the
    // image (the last command's), and whether the command is of the image's own width.
    bool hasRoutines = false, routinesOfItsWidth = false;
    uint64_t routinesInit = 0;
    Range codeSignature; // size 0 when the module carries none
    bool hasSymtab = false, hasDysymtab = false;
    SymbolTable symtab;
    DynamicSymbolTable dysymtab;
    // The platform the module is built for: LC_BUILD_VERSION's, or the kind of its
    // LC_VERSION_MIN_* command; 0 when it records none. Its minimum system as recorded, and
    // its SDK as the system's loader reads it (moduleSdkAsRead, set as the module loads).
    uint32_t platform = 0, minos = 0, sdk = 0;
    bool hasBuildVersion = false;
    // Each LC_BUILD_VERSION and LC_VERSION_MIN_* command, in order: cmd, minos, sdk, and the
    // platform it names (a version command's by its kind).
    struct PlatformCommand {
        uint32_t cmd, minos, sdk, platform;
    };
    std::vector<PlatformCommand> platformCommands;
    UniversalFacts universal; // of the file the slice came from

    uint64_t headerEnd() const { return (is64 ? 32u : 28u) + uint64_t(sizeofcmds); }
    unsigned count(uint32_t cmd) const
    {
        unsigned n = 0;
        for (const Command &c : commands)
            n += c.cmd == cmd;
        return n;
    }
};

enum class FixupKind { Rebase, Bind, WeakBind, LazyBind };

// One run of fix-ups as a stream's DO opcode states it: `count` slots of the segment, the
// first at `offset`, each `stride` bytes after the one before.
struct Fixup {
    FixupKind kind = FixupKind::Rebase;
    uint8_t type = 0;     // REBASE_TYPE_* or BIND_TYPE_*
    unsigned segment = 0; // index into LoadCommands::segments
    uint64_t offset = 0;  // from the segment's start
    uint64_t count = 1;
    uint64_t stride = 0;
    // Binds only.
    std::string symbol;
    uint8_t symbolFlags = 0;
    int64_t ordinal = 0;
    bool ordinalSet = false; // a library opcode came before it in its stream
    int64_t addend = 0;
    uint32_t entryOffset = 0; // lazy binds: where the entry starts in the lazy-bind stream
};

// The slice of a (possibly universal) file that the system's loader would choose for a
// program of this host's CPU, its subtype judged as that loader judges it.
Bytes pickSlice(Bytes file, uint32_t hostCpu, const MacSystem &system,
                UniversalFacts *facts = nullptr);
LoadCommands decodeLoadCommands(Bytes slice);
// The module's SDK as the system's loader reads it for the rules a module's SDK switches on.
uint32_t moduleSdkAsRead(const LoadCommands &image, const MacSystem &system);
std::vector<Fixup> decodeRebases(const LoadCommands &image);
// How many bytes of the rebase stream follow the DONE that ends it: 0 when none, or none do.
uint64_t rebaseBytesAfterDone(const LoadCommands &image);
std::vector<Fixup> decodeBinds(const LoadCommands &image);
// The weak-definition binds: each names a symbol the image defines weakly, to be coalesced
// with a definition elsewhere in the process when there is one.
std::vector<Fixup> decodeWeakBinds(const LoadCommands &image);
// Who reads a lazy-bind entry, which decides the opcodes it may hold: dyld 2's binder at the
// import's first call (getLazyBindingInfo: a type is passed over, an addend refused), or
// dyld 4 at load (the whole stream: an addend taken, a type refused).
enum class LazyReader { FirstCall, AtLoad };
// Every entry of the lazy-bind stream, as dyld 4 reads it at load, each from its start.
std::vector<Fixup> decodeLazyBinds(const LoadCommands &image);
std::vector<Fixup> decodeLazyBinds(Bytes lazyStream, unsigned pointerSize, LazyReader reader);
// The one entry that starts at `offset` in the lazy-bind stream; the stream's bytes are
// given, so it needs no loaded file. `*next`, when given, receives where the entry ends;
// `carried`, when given, is the state the entry starts from (else nothing is set). Read as
// dyld 4 reads it, an entry that ends with the stream before it binds binds nothing (count 0).
Fixup decodeLazyBindEntry(Bytes lazyStream, uint32_t offset, unsigned pointerSize,
                          LazyReader reader, uint32_t *next = nullptr,
                          const Fixup *carried = nullptr);

} // namespace host::macho

#endif
