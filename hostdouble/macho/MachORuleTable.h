// Which Mac systems apply each of the loader's rules, and whose SDK switches it on: one row per
// rule and span of releases, each naming the function of Apple's open-source dyld or xnu, and
// the tags, it is read from. A reader checks the loader against the source row by row here;
// the rules (MachORules.cpp, MachORulesCommands.cpp, MachORulesSegments.cpp,
// MachORulesSymbols.cpp, MachORulesFixups.cpp), MachOMap.cpp, MachOInitializers.cpp,
// MachOThreadLocals.cpp, MachOUniversal.cpp, MachOCodeSignature.cpp, MachOStubBinder.cpp and
// MachOChainedFixups.cpp ask `ruleHolds` and carry out what the row says
// (tests/check-rule-table.py holds every rule to a row, to the code that asks it and to an entry
// of the refusal inventory, refusals/*.txt, which lists every place each dyld can refuse a
// plug-in and names what models it).
#ifndef HOST_MACHO_RULE_TABLE_H
#define HOST_MACHO_RULE_TABLE_H

#include "MachOSystem.h"

#include <string>
#include <vector>

namespace host::macho {

enum class Rule {
    LoadCommandsWithin32KiB, // the header and load commands in 32 KiB
    CommandSizeMultipleOf4,  // a load command whose size is no multiple of 4
    ClassicCommandSizes,     // LC_DYLD_INFO, LC_SYMTAB, LC_DYSYMTAB, LC_CODE_SIGNATURE, segments
    LinkEditCommandSizes,    // dyld 4's: those and LC_UUID, LC_VERSION_MIN_*, LC_BUILD_VERSION...
    SegmentCommandSizes,     // a segment command exactly its sections' size
    SegmentWidthMatches,     // no segment command of the other width
    OneCodeSignature,        // a second LC_CODE_SIGNATURE
    OneOfEachLinkEdit,       // a second LC_DYLD_INFO, LC_SYMTAB, LC_UUID, LC_FUNCTION_STARTS...
    UnknownRequiredCommand,  // a command with LC_REQ_DYLD set that the loader does not know
    UpwardDylibUnknown,      // LC_LOAD_UPWARD_DYLIB, which the first loader did not know yet
    InstallNameCommands,     // LC_ID_DYLIB exactly once in a dylib, never in a bundle
    InstallNameInCommand,    // LC_ID_DYLIB's name inside it, ended by a NUL there
    NoDuplicateLibraries,    // no library linked twice by one path
    LinksALibrary,           // at least one library linked
    HasDynamicSymbolTable,   // an LC_DYSYMTAB present
    DynamicSymbolTableNeedsSymbolTable, // no LC_DYSYMTAB without an LC_SYMTAB
    HasUuid,                            // a 64-bit module must carry an LC_UUID
    SimulatorVersionMin,                // LC_VERSION_MIN_IPHONEOS, _TVOS or _WATCHOS refused
    BuiltForMacos,               // a platform other than macOS refused, whatever command names it
    Arm64NamesItsPlatform,       // an arm64 module with no platform command refused
    ExportsTrieCommandKnown,     // LC_DYLD_EXPORTS_TRIE known (it is marked LC_REQ_DYLD)
    ExportsTrieCommandRead,      // its trie read for the exports, not LC_DYLD_INFO's
    WeakLookupOrdinal,           // the library ordinal -3 (BIND_SPECIAL_DYLIB_WEAK_LOOKUP) known
    WeakLookupAmongWeakDefiners, // -3 looks only in images flagged MH_WEAK_DEFINES
    TextMapsRx,                  // __TEXT maps r-x (x86_64: arm64 has its own, older rule)
    LinkEditMapsReadOnly,        // __LINKEDIT maps r-- (x86_64 and arm64)
    DataSegmentsProtected,       // __DATA and __DATA_CONST rw-, __DATA_CONST flagged SG_READ_ONLY
    SegmentOrderMatchesCommands, // segments in command order in the file and in memory
    CompatibilityVersion,        // a library older than the module asks for
    CompatibilityWildcard,       // 0xFFFFFFFF as a compatibility version matches any
    StrictLinkEdit,              // dyld-info streams inside __LINKEDIT, in file order, apart
    SymbolTablesInLinkEdit,      // symbol, indirect symbol and string tables inside __LINKEDIT
    EmptySymbolTableInLinkEdit,  // a symbol table of no entries starts inside __LINKEDIT too
    SymbolTableAligned,          // the symbol table at a multiple of the pointer size
    UniversalWide,               // FAT_MAGIC_64 read as a universal file
    UniversalSliceList,          // no two slices of one architecture, none overlapping another
    // How a slice is chosen for the simulator's process (see MachOUniversal.cpp).
    SliceBySubtype,             // x86_64 and arm64 slices ranked by subtype; before, the first
    SubtypeCapabilityMasked,    // the capability bits (0xFF000000) of a subtype ignored
    Arm64eForAnyProgram,        // an arm64e slice taken for a program that is not the system's
    Arm64eAbiExact,             // arm64 subtypes compared whole: arm64e needs its ABI bits
    Arm64V8Taken,               // the arm64 subtype V8 taken alongside ALL
    HiddenArm64Slice,           // an arm64 entry just past the last one the header counts
    HiddenEntryInFile,          // the file long enough for that entry
    EverySliceValidated,        // every slice's header names its entry's CPU and subtype
    EverySlicesCommandsWalked,  // and its load commands walked
    NoMachOSlicePassedOver,     // a slice that is no Mach-O image passed over, not refused
    ArchitectureEquality,       // architectures compared by all but the capability bits (not arm64)
    HiddenArm64V8Slice,         // the hidden arm64 entry taken of subtype V8 too
    GradedArchitectures,        // x86_64 slices graded by the Mac's list, on any Intel Mac
    ThinSubtypeChecked,         // the header's own subtype one this process runs
    EveryIntelMacHaswell,       // every Intel Mac the release runs on reports x86_64h
    SegmentsAboveTheOnesBefore, // each segment above the page-rounded ends of those before it
    SegmentsApartWhenStrict,    // no two segments overlapping in memory or in the file
    SegmentRangesApart,         // likewise, an empty range inside another counted too
    OffsetCongruentToAddress,   // a segment's file offset and address agree modulo the page
    FileSizeWithinMemory,       // a segment's file bytes no more than its memory, not rounded
    ProtectionBitsKnown,        // no protection bits beyond rwx
    SegmentsReadable,           // every mapped segment but __LINKEDIT readable
    TextHoldsTheHeader,         // the last segment named __TEXT at offset 0, holding the commands
    UnmappedSegmentInaccessible, // a segment of file bytes but no memory maps ---
    StrictHeaderSegment,         // the segment over the commands at 0, holding them, r-x
    StrictSegmentSizes,          // sizes differing only where --- and one is 0, or more memory
    UniqueSegmentNames,          // no two segments of one name
    LinkEditLastWhenStrict,      // no segment's file bytes starting after __LINKEDIT's
    StartOfFileSegment,          // one segment over the start of the file, readable, holding all
    SectionBytesInSegment,       // a section's file bytes end inside its segment's
    SectionStartsInSegment,      // every section starting inside its segment, of no negative size
    SectionEndsInSegment,        // a section's memory ending inside its segment's
    AnyCodePageShift,     // an arm64 code directory's pages of 2^12 to 2^14 bytes, not 12 or 14
    RebaseEndsAtDone,     // no more than 15 bytes of padding after the rebase stream's DONE
    LazyBindOneEntryOnly, // the first call binds its own lazy entry only, DONE or not
    LazyBindPastTheEndRefused, // binding on past the stream's end refused
    FixupTypesIgnored,         // every rebase and bind written as a pointer, whatever its type
    I386TextOpenedForBinds,    // an i386 __TEXT flagged S_ATTR_EXT_RELOC opened for binds
    ReadOnlyFixupRefused,      // a fix-up into read-only memory refused (elsewhere it faults)
    FixupBoundsUnchecked,      // no fix-up's bounds checked: one outside its segment writes there
    BindOrdinalSet,            // a bind's library set by an opcode before it
    LazyBindsAtLoad,           // the lazy-bind stream read and bound whole at load
    WeakBindsWhateverTheFlags, // the weak-bind stream read in an image not flagged for it
    // Code signatures, as the kernel checks them when dyld registers one.
    IntelSignatureRegistered, // an x86_64 or i386 module's signature registered, so checked
    Sha256CodeDirectories,    // SHA-256 code directories known to the kernel, not SHA-1 only
    EveryCodeDirectory,       // the alternate code directories checked too, none two of a kind
    SignatureCoversTheFile,   // the code limit reaches the signature
    SignatureAtZeroIgnored,   // an LC_CODE_SIGNATURE of file offset 0 taken for none
    // Chained fix-ups.
    ChainedFixupsCommandKnown,  // LC_DYLD_CHAINED_FIXUPS known (it is marked LC_REQ_DYLD)
    ChainedPointer64Offset,     // DYLD_CHAINED_PTR_64_OFFSET among the pointer formats applied
    ChainedArm64eFormats,       // an arm64 process's dyld applies the ARM64E formats
    ChainedArm64eKernelFormat,  // DYLD_CHAINED_PTR_ARM64E_KERNEL among them too
    ChainedErrorsDropped,       // a chain's errors dropped: the load goes on, fix-ups unapplied
    ChainedFixupsPagedIn,       // page-in linking: no error at all, what it cannot apply skipped
    ChainedPageEndChecked,      // page-in linking ends a chain at its page's end
    Arm64eOpcodeFixupsAsChains, // an arm64e image's LC_DYLD_INFO_ONLY read as old arm64e chains
    // Run paths, initializers, encryption, platforms, first segment.
    MainCommandKnown,             // LC_MAIN known (it is marked LC_REQ_DYLD)
    MainCommandSize,              // LC_MAIN of its size
    RunPathStringInCommand,       // LC_RPATH's (LC_FILESET_ENTRY's) string in the command, ended
    NoDuplicateRunPaths,          // no two LC_RPATH commands of one path
    LibrarySearchPaths,           // @rpath/ through LC_RPATH, then the fallback folders
    EncryptionCommandsChecked,    // LC_ENCRYPTION_INFO[_64] of its size, one at most
    EncryptionInfoIn64BitRefused, // LC_ENCRYPTION_INFO (the 32-bit kind) in a 64-bit module
    PlatformsCompatible,          // the platform commands of one platform, or zippered
    PlatformsZipAsserted,         // platforms that do not zip abort dyld (an assertion)
    FirstSegmentMapsTheHeader,    // the first segment mapped from the file holds the header
    InitializersInImage,          // a __mod_init_func entry outside the image refused
    ModInitSectionInSegment,      // a __mod_init_func section outside its segment refused
    InitOffsetsRead,              // __init_offsets read: in its segment, read-only, in the image
    InitOffsetInSegmentFileSize,  // 10.15's __init_offsets entry held to its segment's file size
    InitializerErrorsDropped,     // dyld 4's walk: the first bad entry ends it, the load goes on
    InitSectionInFileBytes,       // dyld 4's walk ends at a section past its segment's file bytes
    // Thread-local variables and terminators.
    ThreadLocalVariablesKnown,    // libSystem's __tlv_bootstrap; a flagged image's descriptors set
    ThreadLocalPartialDescriptor, // a descriptor section's partial last descriptor written too
    ThreadLocalSetUpChecked,      // a partial section, or an offset past the template, left unset
};

// Whose SDK switches a rule on: none (the system alone), the module's own recorded SDK, its
// epoch (dyld 4's header policy: the row's sdk is an epoch, fallEpoch(2019)), or the
// simulator's (the SDK its executable was built with, as dyld reads it from the main
// executable).
enum class Gate { System, ModuleSdk, ModuleEpoch, SimulatorSdk };

struct RuleRow {
    Rule rule;
    uint32_t first, last; // the systems that apply it, both included; last 0: to the newest
    Gate gate;
    uint32_t sdk; // the gate's SDK (or epoch), at least
    const char *source;
};

// Every row, oldest first within a rule. A rule may have several rows, one per span.
const std::vector<RuleRow> &ruleTable();

// Whether `system` applies the rule to a module of SDK `moduleSdk`.
bool ruleHolds(Rule rule, const MacSystem &system, uint32_t moduleSdk);

// The row that holds, for messages: "macOS 15.4, for a module of SDK 10.15 or later".
std::string ruleReason(Rule rule, const MacSystem &system, uint32_t moduleSdk);

} // namespace host::macho

#endif
