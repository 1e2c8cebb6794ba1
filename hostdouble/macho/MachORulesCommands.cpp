// The rules on a module's load commands, its platform and the libraries it links, each where
// and when the release's loader applies it.
#include "MachORulesParts.h"

#include "MachOFormat.h"
#include "MachOImports.h"
#include "MachORuleTable.h"
#include "MachORules.h"

#include <algorithm>

namespace host::macho {
namespace {

bool isVersionMin(uint32_t cmd)
{
    return cmd == LC_VERSION_MIN_MACOSX || cmd == LC_VERSION_MIN_IPHONEOS ||
           cmd == LC_VERSION_MIN_TVOS || cmd == LC_VERSION_MIN_WATCHOS;
}

// Whether the system holds this command to the size its kind (or its counts) gives it.
bool sizeChecked(uint32_t cmd, const LoadCommands &image, const MacSystem &system)
{
    const uint32_t sdk = image.sdk;
    switch (cmd) {
    case LC_SEGMENT:
    case LC_SEGMENT_64: return ruleHolds(Rule::SegmentCommandSizes, system, sdk);
    case LC_DYLD_INFO:
    case LC_DYLD_INFO_ONLY:
    case LC_SYMTAB:
    case LC_DYSYMTAB:
    case LC_CODE_SIGNATURE:
        return ruleHolds(Rule::ClassicCommandSizes, system, sdk) ||
               ruleHolds(Rule::LinkEditCommandSizes, system, sdk);
    // "LC_DYLD_EXPORTS_TRIE size wrong" wherever the command is known.
    case LC_DYLD_EXPORTS_TRIE: return ruleHolds(Rule::ExportsTrieCommandKnown, system, sdk);
    default:
        return (cmd == LC_UUID || cmd == LC_BUILD_VERSION || cmd == LC_FUNCTION_STARTS ||
                cmd == LC_DATA_IN_CODE || isVersionMin(cmd)) &&
               ruleHolds(Rule::LinkEditCommandSizes, system, sdk);
    }
}

unsigned countOf(const LoadCommands &image, bool (*kind)(uint32_t))
{
    unsigned n = 0;
    for (const Command &c : image.commands)
        n += kind(c.cmd);
    return n;
}

} // namespace

void checkCommands(const LoadCommands &image, const MacSystem &system)
{
    if (image.ncmds == 0)
        // refusal: load-commands.no-commands
        fail("the module has no load commands");
    const uint32_t sdk = image.sdk;
    for (size_t i = 0; i < image.commands.size(); i++) {
        const Command &c = image.commands[i];
        const std::string which =
            "load command #" + std::to_string(i) + " (" + commandName(c.cmd) + ")";
        // In 64-bit images too: dyld never asks for a multiple of 8.
        if (c.size % 4 && ruleHolds(Rule::CommandSizeMultipleOf4, system, sdk))
            fail(which + " is " + std::to_string(c.size) + " bytes, not a multiple of 4, which " +
                 system.name() + " asks");
        if (c.fixedSize && c.size != c.fixedSize && sizeChecked(c.cmd, image, system))
            // refusal: load-commands.classic-command-sizes (and the other sizes' entries)
            fail(which + " is " + std::to_string(c.size) + " bytes, not the " +
                 std::to_string(c.fixedSize) + " its kind" +
                 (c.cmd == LC_SEGMENT || c.cmd == LC_SEGMENT_64 ? " and its sections' count make"
                                                                : " has"));
        const bool unknown =
            (c.cmd & LC_REQ_DYLD) && (commandName(c.cmd).rfind("command ", 0) == 0 ||
                                      (c.cmd == LC_DYLD_EXPORTS_TRIE &&
                                       !ruleHolds(Rule::ExportsTrieCommandKnown, system, sdk)));
        if ((unknown && ruleHolds(Rule::UnknownRequiredCommand, system, sdk)) ||
            (c.cmd == LC_LOAD_UPWARD_DYLIB && ruleHolds(Rule::UpwardDylibUnknown, system, sdk)))
            fail("load command " + hex(c.cmd) + " is unknown to " + system.name() +
                 "'s loader, and it is marked as required (LC_REQ_DYLD)");
    }
    if (image.otherWidthSegments) {
        const std::string which = std::string("a ") + (image.is64 ? "32" : "64") +
                                  "-bit segment command in a " + (image.is64 ? "64" : "32") +
                                  "-bit image";
        if (ruleHolds(Rule::SegmentWidthMatches, system, sdk))
            fail(which + " (" + ruleReason(Rule::SegmentWidthMatches, system, sdk) + ")");
        if (system.generation() != Generation::Dyld2)
            // refusal: load-commands.segment-wrong-width-dyld4
            fail(which + ", which " + system.name() +
                 "'s loader maps as a segment; this loader does not");
    }
    // Where a loader allows two of a kind, it takes the last one, as our decoder does.
    const unsigned dyldInfos = image.count(LC_DYLD_INFO) + image.count(LC_DYLD_INFO_ONLY);
    const bool onePerKind = ruleHolds(Rule::OneOfEachLinkEdit, system, sdk);
    if (dyldInfos > 1 && onePerKind)
        // refusal: load-commands.one-of-each-linkedit
        fail("the module has " + std::to_string(dyldInfos) + " LC_DYLD_INFO commands");
    for (uint32_t cmd : {LC_SYMTAB, LC_DYSYMTAB, LC_CODE_SIGNATURE, LC_UUID, LC_FUNCTION_STARTS,
                         LC_DATA_IN_CODE, LC_DYLD_EXPORTS_TRIE})
        if (image.count(cmd) > 1 &&
            (onePerKind ||
             (cmd == LC_CODE_SIGNATURE && ruleHolds(Rule::OneCodeSignature, system, sdk))))
            fail("the module has " + std::to_string(image.count(cmd)) + " " + commandName(cmd) +
                 " commands, where " + system.name() + " allows one at most");
    if (countOf(image, isVersionMin) > 1 && onePerKind)
        // refusal: load-commands.one-of-each-linkedit
        fail("the module has " + std::to_string(countOf(image, isVersionMin)) +
             " LC_VERSION_MIN_* commands, where " + system.name() + " allows one at most");
    if (!image.hasDyldInfo)
        // refusal: load-commands.no-dyld-info
        fail("the module has no dyld information (LC_DYLD_INFO): the old relocation-based "
             "binding is not supported");
    if (!image.hasDysymtab && ruleHolds(Rule::HasDynamicSymbolTable, system, sdk))
        fail("the module has no LC_DYSYMTAB, which " + system.name() + " asks for");
    if (image.hasDysymtab && !image.hasSymtab &&
        ruleHolds(Rule::DynamicSymbolTableNeedsSymbolTable, system, sdk))
        fail("the module has an LC_DYSYMTAB but no LC_SYMTAB, which " + system.name() + " refuses");
    if (!image.installNameFault.empty() && ruleHolds(Rule::InstallNameInCommand, system, sdk))
        fail("LC_ID_DYLIB: " + image.installNameFault + " (" +
             ruleReason(Rule::InstallNameInCommand, system, sdk) + ")");
    if (ruleHolds(Rule::InstallNameCommands, system, sdk)) {
        if (image.filetype == MH_DYLIB && image.count(LC_ID_DYLIB) != 1)
            fail("a dylib must have exactly one LC_ID_DYLIB on " + system.name() +
                 "; this one has " + std::to_string(image.count(LC_ID_DYLIB)));
        if (image.filetype == MH_BUNDLE && image.count(LC_ID_DYLIB) != 0)
            // refusal: load-commands.install-name-in-bundle
            fail("a bundle has an LC_ID_DYLIB, which " + system.name() + " refuses");
    }
}

void checkLinkedLibraries(const LoadCommands &image, const MacSystem &system)
{
    // "all new binaries must link with something", save libSystem's own parts.
    if (image.libraries.empty() && image.installName.rfind("/usr/lib/system/", 0) != 0 &&
        ruleHolds(Rule::LinksALibrary, system, image.sdk))
        fail("the module links no library, which " + system.name() + " refuses (" +
             ruleReason(Rule::LinksALibrary, system, image.sdk) + ")");
    if (!ruleHolds(Rule::NoDuplicateLibraries, system, image.sdk))
        return;
    // Only the first 256 are kept for the comparison (depPathsBuffer[256]).
    const size_t kept = std::min<size_t>(image.libraries.size(), 256);
    for (size_t i = 1; i < kept; i++)
        for (size_t j = 0; j < i; j++)
            if (image.libraries[i].installName == image.libraries[j].installName)
                fail("the module links " + image.libraries[i].installName + " twice, which " +
                     system.name() + " refuses (" +
                     ruleReason(Rule::NoDuplicateLibraries, system, image.sdk) + ")");
}

void checkPlatform(const LoadCommands &image, const MacSystem &system)
{
    static const char *platforms[] = {"no platform", "macOS", "iOS", "tvOS", "watchOS"};
    const uint32_t sdk = image.sdk;
    const std::string platform = image.platform < 5 ? std::string(platforms[image.platform])
                                                    : "platform " + std::to_string(image.platform);
    const bool simulatorVersionMin = image.count(LC_VERSION_MIN_IPHONEOS) +
                                         image.count(LC_VERSION_MIN_TVOS) +
                                         image.count(LC_VERSION_MIN_WATCHOS) >
                                     0;
    if (simulatorVersionMin && ruleHolds(Rule::SimulatorVersionMin, system, sdk))
        fail("the module is built for " + platform + ", not for macOS (" + system.name() +
             " reads LC_VERSION_MIN_*)");
    if (image.platform != 0 && image.platform != PLATFORM_MACOS &&
        ruleHolds(Rule::BuiltForMacos, system, sdk))
        fail("the module is built for " + platform + ", not for macOS");
    if (image.cputype == CPU_TYPE_ARM64 && image.platform == 0 &&
        ruleHolds(Rule::Arm64NamesItsPlatform, system, sdk))
        fail("the arm64 module names no platform (no LC_BUILD_VERSION or "
             "LC_VERSION_MIN_MACOSX), which " +
             system.name() + " refuses");
    // dyld 4's header policy asks a 64-bit image built with SDK 12 or later for an LC_UUID
    // (Header::validSemanticsUUID); no earlier loader asks a dlopen'ed plug-in.
    if (image.is64 && image.count(LC_UUID) == 0 && ruleHolds(Rule::HasUuid, system, sdk))
        fail("the module has no LC_UUID, which " + system.name() +
             " requires of a 64-bit module built with SDK 12 or later (this one records SDK " +
             versionName(image.sdk) + ")");
}

void checkLibraries(const LoadCommands &image, const MacSystem &system)
{
    for (const Library &library : image.libraries) {
        uint32_t systemVersion = 0;
        // A weak library may be missing, or too old, which recursiveLoadLibraries takes for
        // missing (dyld-132.13 to dyld-852.2): its imports then bind as from no library.
        if (library.cmd == LC_LOAD_WEAK_DYLIB)
            continue;
        if (!systemLibrary(library.installName, &systemVersion))
            // refusal: binding.library-not-loaded
            fail("Library not loaded: " + library.installName);
        if (libraryTooOld(image, library, system))
            // refusal: binding.incompatible-version
            fail("Incompatible library version: the module requires version " +
                 versionText(library.compatibilityVersion) + " of " + library.installName + ", " +
                 system.name() + " has " + versionText(systemVersion));
    }
}

bool libraryTooOld(const LoadCommands &image, const Library &library, const MacSystem &system)
{
    uint32_t systemVersion = 0;
    if (!systemLibrary(library.installName, &systemVersion))
        return false;
    const bool wildcard = library.compatibilityVersion == 0xFFFFFFFF &&
                          ruleHolds(Rule::CompatibilityWildcard, system, image.sdk);
    return library.compatibilityVersion > systemVersion && !wildcard &&
           ruleHolds(Rule::CompatibilityVersion, system, image.sdk);
}

} // namespace host::macho
