// The rows of the rule table. Systems map to dyld tags by release: 10.6 dyld-132, 10.7 -195,
// 10.8 -210, 10.9 -239, 10.10 -353, 10.11 -360, 10.12 -421.2 (10.12.1 on; -421.1 is 10.12.0
// alone), 10.13 -519/-551, 10.14 -625 to -655, 10.15 -732 to -750, 11 -832 to -852, 12 -940
// to -960, 13 -1042/-1066, 14 -1122 to -1165, 15 -1231 to -1245, 15.4 -1284.13, 15.5
// -1285.19/-1286.10, 26 -1323 on. 10.6 to 11 run a plug-in under
// dyld 2 (ImageLoaderMachO); dyld 3's closures serve only the system's own programs there
// (getPlatformDefaultClosureMode). 12 on run dyld 4 (JustInTimeLoader).
#include "MachORuleTable.h"

namespace host::macho {
namespace {

constexpr uint32_t v(unsigned major, unsigned minor = 0)
{
    return macosVersion(major, minor);
}

} // namespace

const std::vector<RuleRow> &ruleTable()
{
    static const std::vector<RuleRow> rows = {
        // "malformed mach-o: load commands size (%u) > %u", of the header and load commands
        // against MAX_MACH_O_HEADER_AND_LOAD_COMMANDS_SIZE (32 KiB): loadPhase6 and
        // sniffLoadCommands, dyld-421.1 to dyld-750.6; from dyld-832.7.1 loadPhase6
        // vm_allocates room for more.
        {Rule::LoadCommandsWithin32KiB, v(10, 12), v(10, 15), Gate::System, 0,
         "loadPhase6, ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-750.6"},
        // MachOFile::forEachLoadCommand asks for a multiple of 4 from dyld-1042.1; dyld-960 and
        // every dyld 2 do not.
        {Rule::CommandSizeMultipleOf4, v(13), 0, Gate::System, 0,
         "MachOFile::forEachLoadCommand dyld-1042.1"},
        // "LC_DYLD_INFO size wrong", "LC_SYMTAB size wrong", "LC_DYSYMTAB size wrong",
        // "LC_CODE_SIGNATURE size wrong": sniffLoadCommands, dyld-421.1 to dyld-852.2.
        {Rule::ClassicCommandSizes, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        // dyld 4 checks these and LC_UUID, LC_VERSION_MIN_*, LC_BUILD_VERSION,
        // LC_FUNCTION_STARTS and LC_DATA_IN_CODE wherever it walks the fix-ups
        // (MachOLoaded::getLinkEditLoadCommands, dyld-940 on); dyld-1284.13 adds
        // Header::validStructureLoadCommands, with the same sizes.
        {Rule::LinkEditCommandSizes, v(12), 0, Gate::System, 0,
         "MachOLoaded::getLinkEditLoadCommands dyld-940; Header::validStructureLoadCommands "
         "dyld-1284.13"},
        // A segment command of exactly its sections' size: sniffLoadCommands, dyld-421.1 to
        // dyld-852.2; Header::validStructureLoadCommands from dyld-1284.13. dyld 4 before it
        // reads nsects sections and ignores the rest.
        {Rule::SegmentCommandSizes, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        {Rule::SegmentCommandSizes, v(15, 4), 0, Gate::System, 0,
         "Header::validStructureLoadCommands dyld-1284.13"},
        // "malformed mach-o image: wrong LC_SEGMENT[_64] for architecture": sniffLoadCommands
        // from dyld-239.3; dyld-132.13 to dyld-210.2.3 know only their own width's command
        // (LC_SEGMENT_COMMAND) and pass the other over, as a command not marked LC_REQ_DYLD.
        // dyld 4 maps either kind in any image (MachOFile::forEachSegment, dyld-940 on).
        {Rule::SegmentWidthMatches, v(10, 9), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-239.3 to dyld-852.2"},
        // "multiple LC_CODE_SIGNATURE load commands": sniffLoadCommands from dyld-421.1 (before,
        // the last one counts), getLinkEditLoadCommands from dyld-940.
        {Rule::OneCodeSignature, v(10, 12), 0, Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1; MachOLoaded::getLinkEditLoadCommands "
         "dyld-940"},
        {Rule::OneOfEachLinkEdit, v(12), 0, Gate::System, 0,
         "MachOLoaded::getLinkEditLoadCommands dyld-940"},
        // "unknown required load command": ImageLoaderMachO::parseLoadCmds, dyld-132.13 to
        // dyld-852.2; dyld 4 ignores such a command until Header::validStructureLoadCommands
        // (dyld-1284.13).
        {Rule::UnknownRequiredCommand, v(10, 6), v(11), Gate::System, 0,
         "ImageLoaderMachO::parseLoadCmds dyld-132.13 to dyld-852.2"},
        {Rule::UnknownRequiredCommand, v(15, 4), 0, Gate::System, 0,
         "Header::validStructureLoadCommands dyld-1284.13"},
        // LC_LOAD_UPWARD_DYLIB is first known to parseLoadCmds in dyld-195.5.
        {Rule::UpwardDylibUnknown, v(10, 6), v(10, 6), Gate::System, 0,
         "ImageLoaderMachO::parseLoadCmds dyld-132.13"},
        // LC_MAIN, a case of parseLoadCmds from dyld-210.2.3 (not dyld-195.5); dyld 4 ignores
        // it in a bundle, and validStructureLoadCommands knows it (dyld-1284.13).
        {Rule::MainCommandKnown, v(10, 8), 0, Gate::System, 0,
         "ImageLoaderMachO::parseLoadCmds dyld-210.2.3; Header::validStructureLoadCommands "
         "dyld-1284.13"},
        // "load command #%d LC_MAIN size wrong": validStructureLoadCommands, of any file type;
        // no loader before it reads a bundle's LC_MAIN.
        {Rule::MainCommandSize, v(15, 4), 0, Gate::System, 0,
         "Header::validStructureLoadCommands dyld-1284.13"},
        // "load command #%d string offset (%u) outside its size (%u)", "load command #%d
        // string extends beyond end of load command" (stringOverflow), of LC_RPATH and of
        // LC_FILESET_ENTRY's entry_id. Before it, LC_RPATH's string is read only to resolve an
        // @rpath/ library (ImageLoader::getRPaths, MachOFile::forEachRPath), unchecked, and no
        // loader reads LC_FILESET_ENTRY of a plug-in.
        {Rule::RunPathStringInCommand, v(15, 4), 0, Gate::System, 0,
         "Header::validStructureLoadCommands dyld-1284.13"},
        // Where a library command's path is looked for: @rpath/ through each run path up the
        // load chain, @loader_path/ and @executable_path/ from the loader's and the program's
        // folders, then (for a dependent library) the standard fallback folders by its
        // framework part or leaf name (/Library/Frameworks, /System/Library/Frameworks;
        // /usr/local/lib, /usr/lib): dyld::loadPhase3 and loadPhase1 (sLibraryFallbackPaths,
        // sFrameworkFallbackPaths) dyld-132.13 to dyld-852.2; Loader::forEachPath,
        // PathOverrides::forEachPathVariant (forEachDylibFallback, forEachFrameworkFallback)
        // dyld-940 to dyld-1323.3.
        {Rule::LibrarySearchPaths, v(10, 6), v(11), Gate::System, 0,
         "dyld::loadPhase3, loadPhase1 dyld-132.13 to dyld-852.2"},
        {Rule::LibrarySearchPaths, v(12), 0, Gate::System, 0,
         "Loader::forEachPath, ProcessConfig::PathOverrides::forEachPathVariant dyld-940 to "
         "dyld-1323.3"},
        // "duplicate LC_RPATH '%s'", for a module of an SDK of spring 2025 (15.4) or later
        // (dyld-1284.13 to dyld-1286.10), of fall 2025 (26) or later from dyld-1323.3.
        {Rule::NoDuplicateRunPaths, v(15, 4), v(15, 5), Gate::ModuleEpoch, springEpoch(2025),
         "Header::validSemanticsRPath, Policy::enforceNoDuplicateRPaths dyld-1284.13 to "
         "dyld-1286.10"},
        {Rule::NoDuplicateRunPaths, v(26), 0, Gate::ModuleEpoch, fallEpoch(2025),
         "Header::validSemanticsRPath, Policy::enforceNoDuplicateRPaths dyld-1323.3"},
        // "LC_ENCRYPTION_INFO size wrong", "LC_ENCRYPTION_INFO_64 size wrong", "multiple
        // LC_ENCRYPTION_INFO load commands" (one pointer for both kinds): sniffLoadCommands
        // from dyld-421.1 (dyld-360.22 keeps the last one unchecked); getLinkEditLoadCommands
        // from dyld-940 (one flag for both kinds), validStructureLoadCommands's sizes from
        // dyld-1284.13.
        {Rule::EncryptionCommandsChecked, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        {Rule::EncryptionCommandsChecked, v(12), 0, Gate::System, 0,
         "MachOLoaded::getLinkEditLoadCommands dyld-940 to dyld-1323.3"},
        // "LC_ENCRYPTION_INFO found in 64-bit mach-o": getLinkEditLoadCommands, dyld-940 on;
        // classic dyld takes either kind in any image.
        {Rule::EncryptionInfoIn64BitRefused, v(12), 0, Gate::System, 0,
         "MachOLoaded::getLinkEditLoadCommands dyld-940 to dyld-1323.3"},
        {Rule::InstallNameCommands, v(15, 4), 0, Gate::System, 0,
         "Header::validSemanticsInstallName dyld-1284.13"},
        // "malformed mach-o image: dylib load command #%d has offset (%u) outside its size
        // (%u)", "... string extends beyond end of load command": sniffLoadCommands, of
        // LC_ID_DYLIB as of the libraries' commands, dyld-421.1 to dyld-852.2; stringOverflow
        // in Header::validStructureLoadCommands from dyld-1284.13. Elsewhere nothing of a
        // plug-in's dlopen reads its install name's bytes as a string it needs.
        {Rule::InstallNameInCommand, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        {Rule::InstallNameInCommand, v(15, 4), 0, Gate::System, 0,
         "Header::validStructureLoadCommands (stringOverflow) dyld-1284.13"},
        // "malformed mach-o image: missing LC_DYSYMTAB": sniffLoadCommands, dyld-421.1 to
        // dyld-852.2. Before, a compressed image's setSymbolTableInfo ignores the table
        // (dyld-132.13 to dyld-360.22); dyld 4 reads it only for a module of relocations
        // (MachOAnalyzer::forEachRebase_Relocations, dyld-940 to dyld-1378), and no
        // Header::valid* asks for it.
        {Rule::HasDynamicSymbolTable, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        // "LC_DYSYMTAB but no LC_SYMTAB load command": MachOLoaded::getLinkEditLoadCommands,
        // dyld-940 on. Classic dyld asks the dynamic symbol table's parts of the symbol table
        // only where there is one (`if ( symTabCmd != NULL )`, dyld-421.1 to dyld-852.2).
        {Rule::DynamicSymbolTableNeedsSymbolTable, v(12), 0, Gate::System, 0,
         "MachOLoaded::getLinkEditLoadCommands dyld-940"},
        // "duplicate linked dylib '%s'": Header::validSemanticsLinkedDylibs, among the first 256
        // of LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB and LC_LOAD_UPWARD_DYLIB, for
        // a module of SDK 15 (Policy::enforceNoDuplicateDylibs, fall 2024, dyld-1284.13 to
        // dyld-1286.10), of SDK 26 from dyld-1323.3 (fall 2025).
        {Rule::NoDuplicateLibraries, v(15, 4), v(15, 5), Gate::ModuleEpoch, fallEpoch(2024),
         "Header::validSemanticsLinkedDylibs, Policy::enforceNoDuplicateDylibs dyld-1284.13 to "
         "dyld-1286.10"},
        {Rule::NoDuplicateLibraries, v(26), 0, Gate::ModuleEpoch, fallEpoch(2025),
         "Header::validSemanticsLinkedDylibs, Policy::enforceNoDuplicateDylibs dyld-1323.3"},
        // "missing LC_LOAD_DYLIB (must link with at least libSystem.dylib)", in the same
        // function, of an image outside /usr/lib/system/ (Platform::libSystemDir), for a module of
        // SDK 15.4 (Policy::enforceHasLinkedDylibs, spring 2025).
        {Rule::LinksALibrary, v(15, 4), 0, Gate::ModuleEpoch, springEpoch(2025),
         "Header::validSemanticsLinkedDylibs, Policy::enforceHasLinkedDylibs dyld-1284.13"},
        // Policy::enforceHasUUID: the fall 2021 epoch of the module's SDK.
        {Rule::HasUuid, v(15, 4), 0, Gate::ModuleEpoch, fallEpoch(2021),
         "Header::validSemanticsUUID, Policy::enforceHasUUID dyld-1284.13"},
        // "mach-o, but built for simulator (not macOS)": sniffLoadCommands, of any
        // LC_VERSION_MIN_IPHONEOS, _TVOS or _WATCHOS, dyld-421.1 to dyld-852.2. dyld 4 asks only
        // builtForPlatform (below), which a macOS command beside one satisfies; from 15.4 the
        // pair fails the assertion of Header::platformAndVersions (PlatformsZipAsserted).
        {Rule::SimulatorVersionMin, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        // "mach-o, but not built for platform macOS": loadableIntoProcess, first called on
        // dyld 2's dlopen path in dyld-832.7.1 (loadPhase6; not in dyld-750.6); builtForPlatform
        // reads LC_BUILD_VERSION and LC_VERSION_MIN_* alike, for arm64 too, and takes a module
        // any of whose commands names macOS for a Mac one (dyld-832.7.1 to dyld-852.2, dyld-940
        // to dyld-1245.1: MachOFile::compatibleSlice; Header::builtForPlatform from dyld-1284.13
        // unzips the zipped platforms, which for a module the header policy takes is the same).
        {Rule::BuiltForMacos, v(11), 0, Gate::System, 0,
         "MachOFile::loadableIntoProcess, builtForPlatform dyld-832.7.1, dyld-940"},
        // "unknown platform", "incompatible platforms: %s - %s": each platform command's
        // platform one the policy knows, and all of one platform or macOS and Mac Catalyst
        // zipped (PlatformAndVersions::zip), dyld-1284.13 on.
        {Rule::PlatformsCompatible, v(15, 4), 0, Gate::System, 0,
         "Header::validSemanticsPlatform, PlatformAndVersions::zip dyld-1284.13"},
        // Before it, the slice's check zips the same commands asserting each zip
        // (Header::platformAndVersions, from MachOFile::compatibleSlice -> loadableIntoProcess
        // -> builtForPlatform), dyld-1284.13 to dyld-1323.3: commands that do not zip abort the
        // process there, so validSemanticsPlatform meets only a first command of platform 0.
        {Rule::PlatformsZipAsserted, v(15, 4), 0, Gate::System, 0,
         "Header::platformAndVersions, MachOFile::compatibleSlice dyld-1284.13 to dyld-1323.3"},
        // builtForPlatform takes a file with no platform command as macOS only for i386 and
        // x86_64; from dyld-940 forEachSupportedPlatform takes an arm64 one as macOS 11.
        {Rule::Arm64NamesItsPlatform, v(11), v(11), Gate::System, 0,
         "MachOFile::builtForPlatform dyld-852.2 (forEachSupportedPlatform dyld-940)"},
        // LC_DYLD_EXPORTS_TRIE: first known to sniffLoadCommands in dyld-732.8 (before, an
        // unknown command marked LC_REQ_DYLD), whose ImageLoaderMachOCompressed reads the
        // exports from LC_DYLD_INFO when it has one (`fDyldInfo ? fDyldInfo->export_off :
        // fExportsTrie->dataoff`, dyld-732.8 to dyld-852.2). dyld 4 reads the command's trie
        // first (MachOLoaded::getExportsTrie, dyld-940 on).
        {Rule::ExportsTrieCommandKnown, v(10, 15), 0, Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-732.8; MachOLoaded::getLinkEditLoadCommands "
         "dyld-940"},
        {Rule::ExportsTrieCommandRead, v(12), 0, Gate::System, 0,
         "MachOLoaded::getExportsTrie dyld-940"},
        // ImageLoaderMachOCompressed::resolve knows BIND_SPECIAL_DYLIB_WEAK_LOOKUP from
        // dyld-625.13 (not dyld-551.4).
        {Rule::WeakLookupOrdinal, v(10, 14), 0, Gate::System, 0,
         "ImageLoaderMachOCompressed::resolve dyld-625.13"},
        // dyld 4's Loader::resolveSymbol takes -3 as weak coalescing: it searches only the
        // loaded images flagged MH_WEAK_DEFINES and, for a module of opcode fix-ups, passes
        // over a definition in the shared cache that is not weak (rdar 75956202), so a
        // plain symbol of the system's is not found; "weak-def symbol not found".
        {Rule::WeakLookupAmongWeakDefiners, v(12), 0, Gate::System, 0,
         "Loader::resolveSymbol dyld-940 to dyld-1323.3"},
        // Policy::enforceTextSegmentPermissions (fall 2019) and enforceReadOnlyLinkedit
        // (fall 2015), both of the module's SDK, in Header::validSegment. Every policy row
        // compares the epoch of the module's SDK (Policy::Policy, `_enforcementEpoch
        // (pvs.platform.epoch(pvs.sdk))`, dyld-1284.13 on: sdkEpoch), so SDK 10.15.4 comes
        // before fall 2019 and 10.11.4 before fall 2015.
        {Rule::TextMapsRx, v(15, 4), 0, Gate::ModuleEpoch, fallEpoch(2019),
         "Header::validSegment, Policy::enforceTextSegmentPermissions dyld-1284.13"},
        {Rule::LinkEditMapsReadOnly, v(15, 4), 0, Gate::ModuleEpoch, fallEpoch(2015),
         "Header::validSegment, Policy::enforceReadOnlyLinkedit dyld-1284.13"},
        // "__DATA segment permissions is not 'rw-'", "__DATA_CONST segment ...", "__DATA_CONST
        // segment missing SG_READ_ONLY flag": Header::validSegment, for a module of SDK 26
        // (Policy::enforceDataSegmentPermissions, fall 2025; the flag's
        // enforceDataConstSegmentPermissions is of spring 2025, inside it).
        {Rule::DataSegmentsProtected, v(15, 4), 0, Gate::ModuleEpoch, fallEpoch(2025),
         "Header::validSegment, Policy::enforceDataSegmentPermissions dyld-1284.13"},
        // "segment '%s' file offset out of order" (naming the one before), "segment '%s' vm
        // address out of order": Header::validSemanticsSegments, for a module of SDK 10.15
        // (Policy::enforceSegmentOrderMatchesLoadCmds, fall 2019), `for (int i=1; i <
        // ranges.count()-1; ++i)`: the last segment is never compared.
        {Rule::SegmentOrderMatchesCommands, v(15, 4), 0, Gate::ModuleEpoch, fallEpoch(2019),
         "Header::validSemanticsSegments, Policy::enforceSegmentOrderMatchesLoadCmds "
         "dyld-1284.13"},
        // "Incompatible library version": ImageLoader::recursiveLoadLibraries from
        // dyld-132.13; from dyld-625.13 only for a library whose own minimum system is below
        // 10.14 (MachOFile::enforceCompatVersion), which no system library of 10.14 on is.
        // dyld 4 has no such check.
        {Rule::CompatibilityVersion, v(10, 6), v(10, 13), Gate::System, 0,
         "ImageLoader::recursiveLoadLibraries dyld-132.13 to dyld-551.4; "
         "MachOFile::enforceCompatVersion dyld-625.13"},
        {Rule::CompatibilityWildcard, v(10, 8), 0, Gate::System, 0,
         "ImageLoader::recursiveLoadLibraries dyld-210.2.3 (not in dyld-195.6)"},
        // gLinkContext.strictMachORequired, set in dyld's _main from the main executable's
        // SDK: 10.12 or later in dyld-421.1 to dyld-655.1.1, 10.15 or later in dyld-732.8 to
        // dyld-852.2. sniffLoadCommands then checks the dyld-info streams.
        {Rule::StrictLinkEdit, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-421.1 to dyld-655.1.1"},
        {Rule::StrictLinkEdit, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-732.8 to dyld-852.2"},
        // "symbol table underruns __LINKEDIT", "... overruns __LINKEDIT" (its size against the
        // segment's), "symbol table overlaps symbol strings" (whatever nsyms), "symbol strings
        // overrun __LINKEDIT" (past its last page, or strict), and the like for the indirect
        // table, where the module has an LC_SYMTAB.
        {Rule::SymbolTablesInLinkEdit, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2 (not in dyld-360.22)"},
        // The underrun asked of a table of no symbols too: dyld-421.1 to dyld-519.2.2; from
        // dyld-551.3 `(symTabCmd->nsyms > 0) && ...`.
        {Rule::EmptySymbolTableInLinkEdit, v(10, 12), v(10, 12), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-519.2.2"},
        // "mis-aligned symbol table __LINKEDIT", `symoff % sizeof(void*)` whatever nsyms, for a
        // module of SDK 10.15 or later: sniffLoadCommands dyld-732.8 to dyld-852.2.
        {Rule::SymbolTableAligned, v(10, 15), v(11), Gate::ModuleSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands dyld-732.8 to dyld-852.2"},
        // dyld 2's fatFindBest reads FAT_MAGIC only (to dyld-852.2); FatFile::isFatFile takes
        // FAT_MAGIC_64 too from dyld-940.
        {Rule::UniversalWide, v(12), 0, Gate::System, 0, "FatFile::isFatFile dyld-940"},
        {Rule::UniversalSliceList, v(10, 12), v(11), Gate::System, 0,
         "fatValidate dyld-421.1 to dyld-852.2"},
        {Rule::UniversalSliceList, v(26), 0, Gate::System, 0, "Universal::valid dyld-1323.3"},
        // Up to 10.9 CPU_SUBTYPES_SUPPORTED is `__arm__` only: fatFindBest takes the first
        // slice of the CPU and isCompatibleMachO checks no subtype (dyld-239.4). From 10.10
        // x86_64 has its lists (findCPUSubtypeList, dyld-353.2.1), arm64 from 11; i386 never.
        {Rule::SliceBySubtype, v(10, 10), 0, Gate::System, 0,
         "fatFindBest, isCompatibleMachO dyld-353.2.1; GradedArchs dyld-940"},
        {Rule::ThinSubtypeChecked, v(10, 10), 0, Gate::System, 0,
         "isCompatibleMachO dyld-353.2.1 to dyld-852.2; MachOFile::compatibleSlice dyld-940 on"},
        // Not the loader's but the hardware's: macOS 13 runs on Intel Macs of 2017 and later
        // only (the 2013 Mac Pro stops at 12), all Haswell-class or newer, whose kernel reports
        // CPU_SUBTYPE_X86_64_H, so dyld 4 grades {x86_64h, x86_64} (GradedArchs, dyld-1042.1).
        {Rule::EveryIntelMacHaswell, v(13), 0, Gate::System, 0,
         "Apple's lists of the Macs macOS 13 runs on; GradedArchs::forCurrentOS, isHaswell "
         "dyld-1042.1"},
        // fatFindBestFromOrderedList compares subtypes whole to dyld-750.6 and masked from
        // dyld-832.7.1; GradedArchs::grade masks (dyld-940); Architecture::operator== masks
        // all but arm64 (dyld-1323.3).
        {Rule::SubtypeCapabilityMasked, v(11), 0, Gate::System, 0,
         "fatFindBestFromOrderedList dyld-832.7.1; GradedArchs::grade dyld-940"},
        // An arm64 program runs with its pointer-authentication keys off, and its loader's
        // list is arm64e_keysoff: {arm64e, arm64}. On 11 dyld 2 skips an arm64e slice that is
        // not the system's (sOnlyPlatformArm64e, dyld-832.7.1). 12 asks no such thing
        // (SyscallDelegate::getGradedArchs passes `false`, dyld-940); 13 to 14.3 do
        // (getMainArchs: osBinariesOnly on macOS, dyld-1042.1 to dyld-1125.5); 14.4 to 15 no
        // longer (dyld-1160.6 to dyld-1286.10); 26 again takes it (load_arm64e_keysOff).
        {Rule::Arm64eForAnyProgram, v(12), v(12), Gate::System, 0,
         "SyscallDelegate::getGradedArchs dyld-940 to dyld-960"},
        {Rule::Arm64eForAnyProgram, v(14, 4), 0, Gate::System, 0,
         "ProcessConfig::Process::getMainArchs dyld-1160.6 to dyld-1286.10; "
         "GradedArchitectures dyld-1323.3"},
        {Rule::Arm64eAbiExact, v(26), 0, Gate::System, 0,
         "Architecture::operator==, archs_arm64e_keysOff dyld-1323.3"},
        // kARM64eKeysOff {arm64e, V8, ALL} (dyld-832.7.1); GRADE_arm64 is ALL only
        // (dyld-940 to dyld-1286.10); archs_arm64e_keysOff adds arm64_alt, V8 (dyld-1323.3).
        {Rule::Arm64V8Taken, v(11), v(11), Gate::System, 0, "kARM64eKeysOff dyld-832.7.1"},
        {Rule::Arm64V8Taken, v(26), 0, Gate::System, 0, "archs_arm64e_keysOff dyld-1323.3"},
        // "Look for one more slice": FatFile::forEachSlice (dyld-940 on, arm64 ALL or V8),
        // Universal::forEachSlice (dyld-1323.3, arm64 ALL); only in a FAT_MAGIC file.
        {Rule::HiddenArm64Slice, v(12), 0, Gate::System, 0,
         "FatFile::forEachSlice dyld-940; Universal::forEachSlice dyld-1323.3"},
        // "fat header malformed, architecture slices extend beyond end of file" (rdar 90700132)
        // from dyld-1042.1; Universal::valid likewise.
        {Rule::HiddenEntryInFile, v(13), 0, Gate::System, 0,
         "FatFile::forEachSlice dyld-1042.1; Universal::valid dyld-1323.3"},
        // dyld 2 reads only the slice it chose. FatFile::isValidSlice (dyld-940 to -1286.10)
        // refuses the whole file for any slice that is no Mach-O file or names another CPU or
        // subtype; Universal::validSlice (dyld-1323.3) skips a slice that is no Mach-O file.
        {Rule::EverySliceValidated, v(12), 0, Gate::System, 0,
         "FatFile::isValidSlice dyld-940; Universal::validSlice dyld-1323.3"},
        // "overlapping segments": ImageLoaderMachO::assignSegmentAddresses, from dyld-353.2.1
        // to dyld-852.2, for an image whose segments slide together (any bundle or dylib):
        // each segment (of some memory) must start at or above the page-rounded end of every
        // one before it. Not in dyld-239.4.
        {Rule::SegmentsAboveTheOnesBefore, v(10, 10), v(11), Gate::System, 0,
         "ImageLoaderMachO::assignSegmentAddresses dyld-353.2.1 to dyld-852.2"},
        // "segment %s vm overlaps segment %s", "segment %s file content overlaps segment %s":
        // sniffLoadCommands's strict block (dyld-421.1 to dyld-852.2), over every segment
        // command, vmsize 0 included; dyld-360.14 has it in its block for a
        // code-signing-enforced process, which the simulator's is not. dyld 4 checks nothing
        // before 15.4 (JustInTimeLoader's validMachOForArchAndPlatform call is commented out
        // in dyld-940 to dyld-960, under `#if 0` from dyld-1042.1 to dyld-1245.1); from
        // dyld-1284.13 Header::validSemanticsSegments, with Interval::overlaps, which counts
        // an empty range (of no file bytes, or of no memory) lying inside another one.
        {Rule::SegmentsApartWhenStrict, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-421.1 to dyld-655.1.1"},
        {Rule::SegmentsApartWhenStrict, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-732.8 to dyld-852.2"},
        {Rule::SegmentRangesApart, v(15, 4), 0, Gate::System, 0,
         "Header::validSemanticsSegments dyld-1284.13"},
        // "duplicate segment name '%s'", in the same loop, for a module of SDK 26
        // (Policy::enforceUniqueSegmentNames, fall 2025).
        {Rule::UniqueSegmentNames, v(26), 0, Gate::ModuleEpoch, fallEpoch(2025),
         "Header::validSemanticsSegments, Policy::enforceUniqueSegmentNames dyld-1323.3"},
        // sniffLoadCommands's strict block on each segment command, vmsize 0 included: "%s
        // segment maps start of file but is writable", "segment %s does not span all load
        // commands", "load commands found in segment %s with wrong permissions"; "unaccessable
        // segment %s has non-zero filesize and vmsize", "segment %s has vmsize < filesize",
        // "segment %s has vmsize != filesize and is executable" (dyld-421.1 to dyld-852.2).
        {Rule::StrictHeaderSegment, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-421.1 to dyld-655.1.1"},
        {Rule::StrictHeaderSegment, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-732.8 to dyld-852.2"},
        {Rule::StrictSegmentSizes, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-421.1 to dyld-655.1.1"},
        {Rule::StrictSegmentSizes, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-732.8 to dyld-852.2"},
        // "__LINKEDIT must be last segment", after the pairwise loop, by file offset.
        {Rule::LinkEditLastWhenStrict, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-421.1 to dyld-655.1.1"},
        {Rule::LinkEditLastWhenStrict, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-732.8 to dyld-852.2"},
        // Outside the strict block, on every segment command of file bytes at offset 0: "%s
        // segment maps start of file but is not readable", "... does not map all of load
        // commands", "multiple segments map start of file" (not in dyld-360.14).
        {Rule::StartOfFileSegment, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        // FatFile::isValidSlice walks each slice's load commands (MachOFile::isMachO,
        // forEachLoadCommand) from dyld-940 to dyld-1286.10; Universal::validSlice
        // (dyld-1323.3) walks none, passes over a slice that is no Mach-O image, and compares
        // a header's architecture with its entry's by Architecture::operator==, which masks
        // the capability bits of all but arm64.
        {Rule::EverySlicesCommandsWalked, v(12), v(15, 5), Gate::System, 0,
         "FatFile::isValidSlice, MachOFile::isMachO dyld-940 to dyld-1286.10"},
        {Rule::NoMachOSlicePassedOver, v(26), 0, Gate::System, 0,
         "Universal::validSlice dyld-1323.3"},
        {Rule::ArchitectureEquality, v(26), 0, Gate::System, 0,
         "Architecture::operator== dyld-1323.3"},
        // The hidden arm64 entry: of subtype ALL or V8 in FatFile::forEachSlice (dyld-940 to
        // dyld-1286.10), ALL only in Universal::forEachSlice (dyld-1323.3).
        {Rule::HiddenArm64V8Slice, v(12), v(15, 5), Gate::System, 0,
         "FatFile::forEachSlice dyld-940 to dyld-1286.10"},
        // dyld 4 grades an x86_64 slice by GradedArchs (x86_64h and x86_64, or x86_64 alone),
        // on a Mac of either kind; dyld 2's lists (findCPUSubtypeList) serve a Haswell-class
        // one only, and a header's subtype is read on such a Mac only (isCompatibleMachO).
        {Rule::GradedArchitectures, v(12), 0, Gate::System, 0,
         "GradedArchs::grade, MachOFile::compatibleSlice dyld-940"},
        // mmap with MAP_FIXED refuses (EINVAL) an address whose page offset differs from the
        // file offset's: bsd/kern/kern_mman.c, `user_addr -= pageoff`, read in xnu-1456.1.26
        // (10.6) and xnu-7195.101.1 (11); dyld maps every segment so on every release.
        {Rule::OffsetCongruentToAddress, v(10, 6), 0, Gate::System, 0,
         "mmap (bsd/kern/kern_mman.c) xnu-1456.1.26, xnu-7195.101.1"},
        // "segment load command %s filesize is larger than vmsize": sniffLoadCommands compares
        // the sizes exactly on every image in dyld-360.14 to dyld-360.22 (not in
        // dyld-353.2.3); from dyld-421.2 to the page-rounded size (which the mapping needs
        // anyway), the exact one only in its strict block ("segment %s has vmsize <
        // filesize"). dyld 4 asks nothing until Header::validSegment ("segment '%s' filesize
        // exceeds vmsize").
        {Rule::FileSizeWithinMemory, v(10, 11), v(10, 11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-360.14 to dyld-360.22"},
        {Rule::FileSizeWithinMemory, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-421.2 to dyld-655.1.1"},
        {Rule::FileSizeWithinMemory, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-732.8 to dyld-852.2"},
        {Rule::FileSizeWithinMemory, v(15, 4), 0, Gate::System, 0,
         "Header::validSegment dyld-1284.13"},
        // "malformed mach-o image: %s segment has invalid permission bits (0x%X) in initprot"
        // (and "in maxprot"), "%s segment is not mapped readable": sniffLoadCommands, for every
        // segment command but __LINKEDIT, dyld-421.1 to dyld-852.2 (not in dyld-360.22); "%s
        // segment permissions has invalid bits set (0x%08X)", of initprot: Header::validSegment
        // from dyld-1284.13. Elsewhere mmap masks the bits (`prot = (uap->prot &
        // VM_PROT_ALL)`, bsd/kern/kern_mman.c, read in xnu-8019.41.5).
        {Rule::ProtectionBitsKnown, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        {Rule::ProtectionBitsKnown, v(15, 4), 0, Gate::System, 0,
         "Header::validSegment dyld-1284.13"},
        {Rule::SegmentsReadable, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-421.1 to dyld-852.2"},
        // Header::validSegment lets a segment of file bytes but no memory through only as
        // initprot 0 ("non-mapped segments must have vmsize==0 and initprot==0"), and then
        // asks nothing more of it; classic dyld's top check passes over vmsize 0 on macOS.
        {Rule::UnmappedSegmentInaccessible, v(15, 4), 0, Gate::System, 0,
         "Header::validSegment dyld-1284.13"},
        // "missing __TEXT segment", "__TEXT segment fileoffset is not zero", "load commands do
        // not fit in __TEXT segment filesize" (or vmsize), for any image dyld manages, of the
        // last segment command named __TEXT (segmentIndexText is set at each one).
        {Rule::TextHoldsTheHeader, v(15, 4), 0, Gate::System, 0,
         "Header::validSemanticsSegments dyld-1284.13"},
        // "section %s,%s of '%s' exceeds segment %s booundary", for a section with file bytes:
        // sniffLoadCommands dyld-360.14 to dyld-852.2 (not in dyld-353.2.3), inside its block
        // for a code-signing-enforced process on 10.11 (CS_ENFORCEMENT, which the simulator's
        // is not: processRestricted) and for a strict one from 10.12. dyld 4 checks
        // sections at dlopen only from 15.4: "section '%s' size too large", "... start address
        // ... is before containing segment's address", and, for a module of SDK 11
        // (Policy::enforceSectionsInSegment), "... end address ... is beyond containing
        // segment's end address".
        {Rule::SectionBytesInSegment, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-421.1 to dyld-655.1.1"},
        {Rule::SectionBytesInSegment, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachO::sniffLoadCommands, dyld::_main dyld-732.8 to dyld-852.2"},
        {Rule::SectionStartsInSegment, v(15, 4), 0, Gate::System, 0,
         "Header::validSegment dyld-1284.13"},
        {Rule::SectionEndsInSegment, v(15, 4), 0, Gate::ModuleEpoch, fallEpoch(2020),
         "Header::validSegment, Policy::enforceSectionsInSegment dyld-1284.13"},
        // The kernel's cs_validate_codedirectory: `pageSize < PAGE_SHIFT_4K || pageSize >
        // PAGE_SHIFT` (16 KiB on arm64) in xnu-7195.101.1, xnu-8019.41.5 and xnu-8020.101.4;
        // `pageSize != PAGE_SHIFT_4K && pageSize != PAGE_SHIFT` from xnu-8792.41.9 (13).
        {Rule::AnyCodePageShift, v(11), v(12), Gate::System, 0,
         "cs_validate_codedirectory xnu-7195.101.1 to xnu-8020.101.4"},
        // "rebase opcodes terminated early": dyld 4 allows 15 bytes of padding after DONE
        // (MachOAnalyzer::forEachRebase_Opcodes, dyld-940 on); dyld 2 stops at DONE.
        {Rule::RebaseEndsAtDone, v(12), 0, Gate::System, 0,
         "MachOAnalyzer::forEachRebase_Opcodes dyld-940 to dyld-1378"},
        // ImageLoaderMachOCompressed::doBindFastLazySymbol: dyld-132.13 to dyld-360.14 bind
        // every DO_BIND up to the stream's next DONE; from dyld-421.1 the loop runs `while
        // (!doneAfterBind && !context.strictMachORequired)` ("Some old apps had multiple lazy
        // symbols bound at once"), so a strict simulator binds the one entry, and
        // getLazyBindingInfo refuses the stream's end ("bad lazy bind info"). Either way the
        // call goes to the last one bound.
        {Rule::LazyBindOneEntryOnly, v(10, 12), v(10, 14), Gate::SimulatorSdk, v(10, 12),
         "ImageLoaderMachOCompressed::doBindFastLazySymbol, dyld::_main dyld-421.1 to "
         "dyld-655.1.1"},
        {Rule::LazyBindOneEntryOnly, v(10, 15), v(11), Gate::SimulatorSdk, v(10, 15),
         "ImageLoaderMachOCompressed::doBindFastLazySymbol, dyld::_main dyld-732.8 to "
         "dyld-852.2"},
        {Rule::LazyBindPastTheEndRefused, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::getLazyBindingInfo dyld-421.1 to dyld-852.2"},
        // ImageLoaderMachOCompressed opens a segment for its binds where fTextSegmentBinds (a
        // section flagged S_ATTR_EXT_RELOC) from dyld-195.5; dyld-132.13's opens it for the
        // rebases only.
        {Rule::I386TextOpenedForBinds, v(10, 7), 0, Gate::System, 0,
         "ImageLoaderMachOCompressed::doBind dyld-195.5"},
        // "BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB has segment %d which is not writable" (and
        // the rebase's): ImageLoaderMachOCompressed from dyld-421.1 to dyld-852.2.
        {Rule::ReadOnlyFixupRefused, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachOCompressed::rebase, eachBind dyld-421.1 to dyld-852.2"},
        // "BIND_OPCODE_DO_BIND missing preceding BIND_OPCODE_SET_DYLIB_ORDINAL*" (and each
        // DO_BIND opcode's): ImageLoaderMachOCompressed::eachBind, dyld-421.1 to dyld-852.2, of
        // the bind stream (not the lazy or weak one); before, and in dyld 4, the ordinal starts
        // at 0, the module itself.
        {Rule::BindOrdinalSet, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachOCompressed::eachBind dyld-421.1 to dyld-852.2"},
        // dyld 4 writes a fix-up where it points (Loader::applyFixupsGeneric, dyld-940 on).
        {Rule::FixupBoundsUnchecked, v(12), 0, Gate::System, 0,
         "Loader::applyFixupsGeneric dyld-940"},
        // dyld 4 binds every lazy pointer at load (JustInTimeLoader::applyFixups, dyld-940
        // on); dyld 2 an entry at its import's first call (doBindFastLazySymbol).
        {Rule::LazyBindsAtLoad, v(12), 0, Gate::System, 0,
         "JustInTimeLoader::applyFixups dyld-940"},
        // dyld 4 writes every rebase (`*loc = locValue + slide`) and every bind as a whole
        // pointer, whatever type the stream sets (Loader::applyFixupsGeneric, dyld-940 to
        // dyld-1378). The checks of a text fix-up's segment (MachOAnalyzer::invalidBindState,
        // invalidRebaseState; mach_o BindOpcodes::valid) are reached only through validLinkedit
        // and Image::validate, which no load of a plug-in calls. Classic dyld rebases types 1
        // and 2 pointer-wide, binds type 1 pointer-wide and 2 and 3 in 32 bits, and refuses any
        // other ("bad rebase type", "bad bind type": ImageLoaderMachOCompressed::rebaseAt,
        // ImageLoaderMachO::bindLocation, dyld-132.13 to dyld-852.2).
        {Rule::FixupTypesIgnored, v(12), 0, Gate::System, 0,
         "Loader::applyFixupsGeneric dyld-940 to dyld-1378"},
        // Classic dyld coalesces only the images that take part (participatesInCoalescing:
        // flagged MH_WEAK_DEFINES or MH_BINDS_TO_WEAK), and reads no other image's weak-bind
        // stream (ImageLoader::weakBind, dyld-132.13 to dyld-852.2). dyld 4 reads it wherever
        // it has bytes (MachOAnalyzer::forEachBind_Opcodes, dyld-940 on).
        {Rule::WeakBindsWhateverTheFlags, v(12), 0, Gate::System, 0,
         "MachOAnalyzer::forEachBind_Opcodes dyld-940; ImageLoader::weakBind, "
         "ImageLoaderMachO::participatesInCoalescing dyld-132.13 to dyld-852.2"},
        // dyld 2 registers an Intel module's signature (F_ADDFILESIGS) and refuses the module
        // on EBADEXEC from 10.9, for a module of SDK 10.9 or later ("ignore code signatures in
        // binaries built with pre-10.9 tools"); 10.8 only logs a failure. dyld 4's
        // hasCodeSignature ignores it likewise for an x86_64 or i386 module of SDK before
        // 10.9, and for one with no platform command (taken as SDK 10.5: moduleSdkAsRead);
        // Header::hasCodeSignature of dyld-1284.13 ignores none ("FIXME: may need to ignore
        // codesigs from pre 10.9 macOS binaries"), dyld-1285.19's on an x86_64 one again.
        {Rule::IntelSignatureRegistered, v(10, 9), v(11), Gate::ModuleSdk, v(10, 9),
         "ImageLoaderMachO::loadCodeSignature dyld-239.4 to dyld-852.2"},
        {Rule::IntelSignatureRegistered, v(12), v(15), Gate::ModuleSdk, v(10, 9),
         "MachOAnalyzer::hasCodeSignature dyld-940 to dyld-960; MachOFile::hasCodeSignature "
         "dyld-1042.1 to dyld-1245.1"},
        {Rule::IntelSignatureRegistered, v(15, 4), v(15, 4), Gate::System, 0,
         "Header::hasCodeSignature dyld-1284.13"},
        {Rule::IntelSignatureRegistered, v(15, 5), 0, Gate::ModuleSdk, v(10, 9),
         "Header::hasCodeSignature dyld-1285.19, dyld-1286.10, dyld-1323.3"},
        // cs_validate_codedirectory takes SHA-1 only in xnu-2422.1.72 and xnu-2782.1.97;
        // cs_find_md adds SHA-256 and its truncated form in xnu-3248.20.55, SHA-384 with
        // the alternate directories of xnu-3789.1.32.
        {Rule::Sha256CodeDirectories, v(10, 11), 0, Gate::System, 0, "cs_find_md xnu-3248.20.55"},
        // cs_validate_csblob checks CSSLOT_CODEDIRECTORY only up to xnu-3248.20.55; from
        // xnu-3789.1.32 every slot of 0x1000 to 0x1004 too, refusing two of one hash type.
        {Rule::EveryCodeDirectory, v(10, 12), 0, Gate::System, 0,
         "cs_validate_csblob xnu-3789.1.32 to xnu-11417.121.6"},
        // "file does not start with MH_MAGIC[_64]", "load commands exceed length of first
        // segment": mapSegments's "sanity check first segment is mach-o header"
        // (MachOFile::isMachO on the first region of file bytes), dyld-940 to dyld-1323.3.
        {Rule::FirstSegmentMapsTheHeader, v(12), 0, Gate::System, 0,
         "Loader::mapSegments, MachOFile::isMachO dyld-940 to dyld-1323.3"},
        // doModInitFunctions calls each __mod_init_func entry unchecked in dyld-132.13 and
        // dyld-195.5; "initializer function %p not in mapped image for %s" (containsAddress)
        // from dyld-210.2.3 to dyld-852.2.
        {Rule::InitializersInImage, v(10, 8), v(11), Gate::System, 0,
         "ImageLoaderMachO::doModInitFunctions dyld-210.2.3 to dyld-852.2"},
        // "__mod_init_funcs section has malformed address range for %s", dyld-421.1 to
        // dyld-852.2 (not in dyld-360.22).
        {Rule::ModInitSectionInSegment, v(10, 12), v(11), Gate::System, 0,
         "ImageLoaderMachO::doModInitFunctions dyld-421.1 to dyld-852.2"},
        // S_INIT_FUNC_OFFSETS, first read in dyld-732.8: "__init_offsets section has malformed
        // address range", "__init_offsets section is not in read-only segment", "initializer
        // function offset 0x%08X not in mapped image" (containsAddress of the header plus the
        // offset from dyld-750.5 to dyld-852.2; dyld-732.8 to dyld-733.8 compare the offset with
        // the file size of the section's segment, below).
        {Rule::InitOffsetsRead, v(10, 15), v(11), Gate::System, 0,
         "ImageLoaderMachO::doModInitFunctions dyld-732.8 to dyld-852.2"},
        // "initializer function offset 0x%08X not in mapped image": `funcOffset >
        // seg->filesize` in dyld-732.8 to dyld-733.8 (10.15 to 10.15.3, which the loader's 10.15
        // plays), the file size of the section's own segment; from dyld-750.5 containsAddress.
        {Rule::InitOffsetInSegmentFileSize, v(10, 15), v(10, 15), Gate::System, 0,
         "ImageLoaderMachO::doModInitFunctions dyld-732.8 to dyld-733.8 (not in dyld-750.5)"},
        // forEachInitializer's diag.error ("initializer 0x%0llX does not point within
        // executable segment", the sections' "bad size", "extends beyond its segment", "must be
        // in read-only segment"...) stops the walk, and findAndRunAllInitializers never reads
        // it: dyld-940 to dyld-1323.3.
        {Rule::InitializerErrorsDropped, v(12), 0, Gate::System, 0,
         "Loader::findAndRunAllInitializers, MachOAnalyzer::forEachInitializer dyld-940 to "
         "dyld-1323.3"},
        // forEachInitializerPointerSection's "initializer section %s/%s extends beyond its
        // segment" and forEachInitializer's "initializer offsets section %s/%s extends beyond
        // the end of the segment": MachOFile::forEachSection's malformedSectionRange, against
        // the segment's file bytes (`segCmd->vmaddr + segCmd->filesize`), dyld-940 to
        // dyld-1245.1. From dyld-1284.13 both walk Header::forEachSection, which has no such
        // flag: a section past its segment is read on (Header::validSegment refuses it first
        // only for a module of SDK 11 or later).
        {Rule::InitSectionInFileBytes, v(12), v(15), Gate::System, 0,
         "MachOFile::forEachInitializerPointerSection, MachOAnalyzer::forEachInitializer "
         "dyld-940 to dyld-1245.1"},
        // "code signature does not cover entire file up to signature".
        {Rule::SignatureCoversTheFile, v(12), 0, Gate::System, 0, "Loader::mapSegments dyld-940"},
        // hasCodeSignature "early exist if no LC_CODE_SIGNATURE": `if ( fileOffset == 0 )
        // return false;`, for every CPU; dyld 2's loadCodeSignature and Header::hasCodeSignature
        // (dyld-1284.13 on) register a signature wherever it lies.
        {Rule::SignatureAtZeroIgnored, v(12), v(15), Gate::System, 0,
         "MachOAnalyzer::hasCodeSignature dyld-940 to dyld-960; MachOFile::hasCodeSignature "
         "dyld-1042.1 to dyld-1245.1"},
        // Chained fix-ups. LC_DYLD_CHAINED_FIXUPS is first known to sniffLoadCommands in
        // dyld-732.8 ("LC_DYLD_CHAINED_FIXUPS size wrong"; before, an unknown command marked
        // LC_REQ_DYLD: parseLoadCmds, dyld-655.1.1), applied by doApplyFixups ->
        // MachOLoaded::fixupAllChainedFixups to dyld-852.2, by Loader::applyFixupsGeneric in
        // dyld 4 (MachOLoaded::getLinkEditLoadCommands "multiple LC_DYLD_CHAINED_FIXUPS load
        // commands", dyld-940 on).
        {Rule::ChainedFixupsCommandKnown, v(10, 15), 0, Gate::System, 0,
         "ImageLoaderMachO::sniffLoadCommands dyld-732.8; Loader::applyFixupsGeneric dyld-940"},
        // fixupAllChainedFixups and walkChain know DYLD_CHAINED_PTR_64 alone in an x86_64 dyld
        // of dyld-732.8 to dyld-733.8 (10.15 to 10.15.3, which the loader's 10.15 plays), and
        // DYLD_CHAINED_PTR_64_OFFSET too from dyld-750.5 (10.15.4) on; fixupPage does from
        // dyld-1042.1 on.
        {Rule::ChainedPointer64Offset, v(11), 0, Gate::System, 0,
         "MachOLoaded::fixupAllChainedFixups dyld-750.5 to dyld-960 (not in dyld-733.8); "
         "fixupPage dyld-1042.1 to dyld-1323.3"},
        // The ARM64E formats are compiled in only where `__has_feature(ptrauth_calls)`: the
        // dyld of an Apple silicon Mac (arm64e, serving arm64 processes too), never an Intel
        // Mac's. fixupAllChainedFixups applies ARM64E, ARM64E_KERNEL, ARM64E_USERLAND and
        // ARM64E_USERLAND24 (dyld-832.7.1 to dyld-1323.3); fixupPage ARM64E, ARM64E_USERLAND
        // and ARM64E_USERLAND24 only (dyld-1042.1 to dyld-1323.3), so from 13 ARM64E_KERNEL is
        // applied only where applyFixupsGeneric falls back from page-in linking (through
        // mach_o::ChainedFixups::PointerFormat from dyld-1284.13, which knows it too).
        {Rule::ChainedArm64eFormats, v(11), 0, Gate::System, 0,
         "MachOLoaded::fixupAllChainedFixups dyld-832.7.1 to dyld-960; fixupPage dyld-1042.1 "
         "to dyld-1323.3"},
        {Rule::ChainedArm64eKernelFormat, v(11), 0, Gate::System, 0,
         "MachOLoaded::fixupAllChainedFixups dyld-832.7.1 to dyld-1245.1; "
         "mach_o::ChainedFixups::PointerFormat::make dyld-1284.13, dyld-1323.3"},
        // doApplyFixups builds the bind targets and walks the chains with a Diagnostics it
        // never reads in dyld-732.8 to dyld-733.8: "unsupported pointer chain format", "out of
        // range bind ordinal", "malformed import table" stop a page's chain (or the targets)
        // and the load goes on; dyld-750.5 throws them (`if ( diag.hasError() ) throw`).
        {Rule::ChainedErrorsDropped, v(10, 15), v(10, 15), Gate::System, 0,
         "ImageLoaderMachOCompressed::doApplyFixups dyld-732.8 to dyld-733.8"},
        // From 13 dlopen applies the chains through page-in linking (applyFixupsGeneric ->
        // setUpPageInLinking -> dyld_map_with_linking_np -> fixupPage, in-process once
        // libSystem is up), which raises no error: a format it lacks is skipped, an out of range
        // bind ordinal ends its page's chain (printed to stderr), the load succeeds. Segments
        // whose formats or page sizes differ are applied by it up to the first that differs,
        // then by applyFixupsGeneric's fallback again. It is off under Rosetta 2
        // (ProcessConfig::Process), which the loader does not play.
        {Rule::ChainedFixupsPagedIn, v(13), 0, Gate::System, 0,
         "Loader::applyFixupsGeneric, setUpPageInLinking, fixupPage dyld-1042.1 to "
         "dyld-1323.3"},
        // fixupPage64 and fixupPageAuth64 end a chain at the end of its page from dyld-1284.13
        // ("fixup chain entry (%p) off end of page starting at %p", printed): the rest of it,
        // or all of a chain starting past the page (a START_MULTI start read as an offset), is
        // left unapplied. Before, they walk on wherever the links lead (dyld-1042.1 to
        // dyld-1245.1).
        {Rule::ChainedPageEndChecked, v(15, 4), 0, Gate::System, 0,
         "fixupPage64, fixupPageAuth64 dyld-1284.13, dyld-1323.3 (not in dyld-1245.1)"},
        // MachOFile::hasChainedFixups: "arm64e always uses chained fixups", true for an arm64e
        // image with LC_DYLD_INFO_ONLY (dyld-852.2, dyld-940, dyld-1284.13, dyld-1323.3); dyld 4
        // then reads its bind stream through parseOrgArm64eChainedFixups and applies no rebase
        // opcode (Loader::applyFixupsGeneric). 11's dyld 2 never takes such a slice for the
        // simulator (Arm64eForAnyProgram).
        {Rule::Arm64eOpcodeFixupsAsChains, v(12), 0, Gate::System, 0,
         "MachOFile::hasChainedFixups, MachOAnalyzer::parseOrgArm64eChainedFixups dyld-940, "
         "dyld-1284.13, dyld-1323.3"},
        // Thread-local variables. libdyld in libSystem defines _tlv_bootstrap (which aborts)
        // from dyld-195.5; dyld-132.13 has no threadLocalVariables.c, so 10.6 finds no
        // __tlv_bootstrap to bind a descriptor's thunk to. For an image flagged
        // MH_HAS_TLV_DESCRIPTORS (none other), each descriptor of every S_THREAD_LOCAL_VARIABLES
        // section gets the thunk tlv_get_addr and the image's pthread key, once the image is
        // bound and before its initializers: tlv_initializer, tlv_load_notification,
        // tlv_initialize_descriptors dyld-195.5 to dyld-852.2; APIs::dlopen_from ->
        // RuntimeState::setUpTLVs dyld-940 to dyld-1245.1; APIs::dlopen_from ->
        // ThreadLocalVariables::initializeThunksFromDisk dyld-1284.13 to dyld-1323.3.
        {Rule::ThreadLocalVariablesKnown, v(10, 7), 0, Gate::System, 0,
         "tlv_load_notification, tlv_initialize_descriptors dyld-195.5 to dyld-852.2; "
         "RuntimeState::setUpTLVs dyld-940 to dyld-1245.1; "
         "ThreadLocalVariables::initializeThunksFromDisk dyld-1284.13 to dyld-1323.3"},
        // tlv_initialize_descriptors walks `for (d = start; d < end; ++d)`: a section whose size
        // is no multiple of a descriptor has its last, partial one's thunk and key written
        // too, past the section's end (dyld-195.5 to dyld-852.2). dyld 4 sets size / sizeof
        // whole descriptors (MachOAnalyzer::forEachThreadLocalVariable, dyld-940 to
        // dyld-1245.1).
        {Rule::ThreadLocalPartialDescriptor, v(10, 7), v(11), Gate::System, 0,
         "tlv_initialize_descriptors dyld-195.5 to dyld-852.2"},
        // forEachThunkSpan: "size (%llu) of thread-locals section %.*s is not a multiple of
        // %lu" stops the walk, none of that section's thunks set; initializeThunksFromDisk:
        // "malformed thread-local, offset=0x%lX is larger than total size=0x%lX" leaves that
        // thunk and the rest of its section. dlopen_from records "failed to set up thread
        // local variables for '%s': %s" after its last look at the error, so the load goes on
        // and the thunks left unset still name _tlv_bootstrap (dyld-1284.13 to dyld-1323.3).
        {Rule::ThreadLocalSetUpChecked, v(15, 4), 0, Gate::System, 0,
         "ThreadLocalVariables::forEachThunkSpan, initializeThunksFromDisk, APIs::dlopen_from "
         "dyld-1284.13 to dyld-1323.3"},
    };
    return rows;
}

} // namespace host::macho
