// The rules on a module's load commands, its platform and the libraries it links, each where
// and when the release's loader applies it.
#include "MachORulesParts.h"

#include "MachOFormat.h"
#include "MachOImports.h"
#include "MachORuleTable.h"
#include "MachORules.h"

#include <algorithm>
#include <iterator>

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
    // "LC_DYLD_EXPORTS_TRIE size wrong", "LC_DYLD_CHAINED_FIXUPS size wrong" wherever the
    // command is known.
    case LC_DYLD_EXPORTS_TRIE: return ruleHolds(Rule::ExportsTrieCommandKnown, system, sdk);
    case LC_DYLD_CHAINED_FIXUPS: return ruleHolds(Rule::ChainedFixupsCommandKnown, system, sdk);
    case LC_ENCRYPTION_INFO:
    case LC_ENCRYPTION_INFO_64: return ruleHolds(Rule::EncryptionCommandsChecked, system, sdk);
    case LC_MAIN: return ruleHolds(Rule::MainCommandSize, system, sdk);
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

// Whether the release's loader knows a command marked LC_REQ_DYLD: classic dyld's
// parseLoadCmds by its cases at each tag (LC_LOAD_UPWARD_DYLIB from dyld-195.5, LC_MAIN from
// dyld-210.2.3, LC_DYLD_EXPORTS_TRIE and LC_DYLD_CHAINED_FIXUPS from dyld-732.8), the header
// policy's validStructureLoadCommands by its own (dyld-1284.13 on, LC_FILESET_ENTRY too).
bool knownRequiredCommand(uint32_t cmd, const MacSystem &system, uint32_t sdk)
{
    switch (cmd) {
    case LC_DYLD_INFO_ONLY:
    case LC_RPATH:
    case LC_LOAD_WEAK_DYLIB:
    case LC_REEXPORT_DYLIB: return true;
    case LC_LOAD_UPWARD_DYLIB: return !ruleHolds(Rule::UpwardDylibUnknown, system, sdk);
    case LC_MAIN: return ruleHolds(Rule::MainCommandKnown, system, sdk);
    case LC_DYLD_EXPORTS_TRIE: return ruleHolds(Rule::ExportsTrieCommandKnown, system, sdk);
    case LC_DYLD_CHAINED_FIXUPS: return ruleHolds(Rule::ChainedFixupsCommandKnown, system, sdk);
    case LC_FILESET_ENTRY: return system.generation() == Generation::Dyld4Strict;
    default: return false;
    }
}

std::string platformName(uint32_t platform)
{
    static const char *names[] = {"no platform",
                                  "macOS",
                                  "iOS",
                                  "tvOS",
                                  "watchOS",
                                  "bridgeOS",
                                  "Mac Catalyst",
                                  "the iOS simulator",
                                  "the tvOS simulator",
                                  "the watchOS simulator"};
    return platform < std::size(names) ? names[platform] : "platform " + std::to_string(platform);
}

// A platform command's platform as dyld 4 reads it (forEachPlatformLoadCommand): a version
// command of iOS, tvOS or watchOS in an Intel module names its simulator.
uint32_t platformOf(const LoadCommands &image, const LoadCommands::PlatformCommand &c)
{
    if (image.cputype == CPU_TYPE_ARM64 || c.cmd == LC_BUILD_VERSION ||
        c.platform == PLATFORM_MACOS)
        return c.platform;
    return c.platform == PLATFORM_IOS    ? PLATFORM_IOSSIMULATOR
           : c.platform == PLATFORM_TVOS ? PLATFORM_TVOSSIMULATOR
                                         : PLATFORM_WATCHOSSIMULATOR;
}

bool zipsWith(uint32_t zipped, uint32_t platform, uint32_t zippered)
{
    const bool mac = platform == PLATFORM_MACOS, catalyst = platform == PLATFORM_MACCATALYST;
    return zipped == platform || (zipped == zippered && (mac || catalyst)) ||
           (zipped == PLATFORM_MACOS && catalyst) || (zipped == PLATFORM_MACCATALYST && mac);
}

// Header::platformAndVersions, which the slice's check (MachOFile::compatibleSlice,
// Header::loadableIntoProcess, builtForPlatform) asks before the header policy: each command
// zipped into the platform so far, `assert(err.noError())` on each. A first command of
// platform 0 leaves it empty; a later one no loader knows, or one that does not zip, fails
// the assertion, and dyld aborts the process.
void checkPlatformsZipAsserted(const LoadCommands &image, const MacSystem &system)
{
    constexpr uint32_t kZippered = ~uint32_t(0);
    uint32_t zipped = 0; // 0: empty; kZippered: macOS and Mac Catalyst
    for (const LoadCommands::PlatformCommand &c : image.platformCommands) {
        const uint32_t platform = platformOf(image, c);
        const bool known = platform != 0 && platform <= kLastKnownPlatform;
        if (zipped == 0) {
            zipped = platform;
        } else if (known && zipsWith(zipped, platform, kZippered)) {
            zipped = zipped == platform ? platform : kZippered;
        } else {
            // refusal: platform.zip-assertion, platform.cannot-zip-invalid
            fail("the module names " +
                 (zipped == kZippered ? std::string("macOS and Mac Catalyst")
                                      : platformName(zipped)) +
                 " and then " + platformName(platform) +
                 ", platforms the loader cannot zip into one: " + system.name() +
                 "'s loader fails an assertion on them (Header::platformAndVersions) and the "
                 "simulator "
                 "aborts");
        }
    }
}

// The header policy's platforms (validSemanticsPlatform): each command's platform one it
// knows, and all of them one platform, or macOS and Mac Catalyst zipped (PlatformAndVersions::
// zip).
void checkPlatformsZip(const LoadCommands &image, const MacSystem &system)
{
    uint32_t zipped = 0; // 0: none yet; kZippered: macOS and Mac Catalyst
    constexpr uint32_t kZippered = ~uint32_t(0);
    for (const LoadCommands::PlatformCommand &c : image.platformCommands) {
        const uint32_t platform = platformOf(image, c);
        if (platform == 0 || platform > kLastKnownPlatform)
            // refusal: platform.unknown-platform
            fail("the module names " + platformName(platform) + ", which " + system.name() +
                 " does not know");
        const bool mac = platform == PLATFORM_MACOS, catalyst = platform == PLATFORM_MACCATALYST;
        if (zipped == 0 || zipped == platform)
            zipped = platform;
        else if ((zipped == kZippered && (mac || catalyst)) ||
                 (zipped == PLATFORM_MACOS && catalyst) || (zipped == PLATFORM_MACCATALYST && mac))
            zipped = kZippered;
        else
            // refusal: platform.incompatible-platforms
            fail("the module names incompatible platforms, " +
                 (zipped == kZippered ? std::string("macOS and Mac Catalyst")
                                      : platformName(zipped)) +
                 " and " + platformName(platform) + ", which " + system.name() + " refuses");
    }
}

// "load command #3 (LC_UUID)", as the messages name a command.
std::string commandLabel(const LoadCommands &image, size_t i)
{
    return "load command #" + std::to_string(i) + " (" + commandName(image.commands[i].cmd) + ")";
}

// The commands' sizes: a multiple of 4 where the release asks it, each command of fixed size
// of that size (as sniffLoadCommands, getLinkEditLoadCommands and validStructureLoadCommands
// ask them, by the release).
void checkCommandSize(const LoadCommands &image, size_t i, const MacSystem &system)
{
    const Command &c = image.commands[i];
    // In 64-bit images too: dyld never asks for a multiple of 8.
    if (c.size % 4 && ruleHolds(Rule::CommandSizeMultipleOf4, system, image.sdk))
        fail(commandLabel(image, i) + " is " + std::to_string(c.size) +
             " bytes, not a multiple of 4, which " + system.name() + " asks");
    if (c.fixedSize && c.size != c.fixedSize && sizeChecked(c.cmd, image, system))
        // refusal: load-commands.classic-command-sizes (and the other sizes' entries)
        fail(commandLabel(image, i) + " is " + std::to_string(c.size) + " bytes, not the " +
             std::to_string(c.fixedSize) + " its kind" +
             (c.cmd == LC_SEGMENT || c.cmd == LC_SEGMENT_64 ? " and its sections' count make"
                                                            : " has"));
}

// A command marked LC_REQ_DYLD that the release's loader does not know, where it refuses one.
void checkRequiredCommandKnown(const LoadCommands &image, size_t i, const MacSystem &system)
{
    const uint32_t cmd = image.commands[i].cmd;
    if ((cmd & LC_REQ_DYLD) && !knownRequiredCommand(cmd, system, image.sdk) &&
        (ruleHolds(Rule::UnknownRequiredCommand, system, image.sdk) ||
         (cmd == LC_LOAD_UPWARD_DYLIB && ruleHolds(Rule::UpwardDylibUnknown, system, image.sdk))))
        fail("load command " + hex(cmd) + " is unknown to " + system.name() +
             "'s loader, and it is marked as required (LC_REQ_DYLD)");
}

// The strings a command holds inside it, ended there, as the header policy asks them
// (stringOverflow); the library commands' are the decoder's to read.
void checkCommandStrings(const LoadCommands &image, const MacSystem &system)
{
    if (!ruleHolds(Rule::RunPathStringInCommand, system, image.sdk))
        return;
    size_t rpath = 0, fileset = 0;
    for (size_t i = 0; i < image.commands.size(); i++) {
        const uint32_t cmd = image.commands[i].cmd;
        const std::string *fault = cmd == LC_RPATH ? &image.runPaths[rpath++].fault
                                   : cmd == LC_FILESET_ENTRY
                                       ? &image.filesetEntryIds[fileset++].fault
                                       : nullptr;
        if (fault && !fault->empty())
            // refusal: run-paths.string-offset-outside, run-paths.string-unterminated
            fail(commandLabel(image, i) + ": " + *fault + ", which " + system.name() + " refuses");
    }
}

// The commands a loader allows once: where it allows two of a kind, it takes the last one, as
// our decoder does.
void checkOneOfEachKind(const LoadCommands &image, const MacSystem &system)
{
    const uint32_t sdk = image.sdk;
    const unsigned dyldInfos = image.count(LC_DYLD_INFO) + image.count(LC_DYLD_INFO_ONLY);
    const bool onePerKind = ruleHolds(Rule::OneOfEachLinkEdit, system, sdk);
    if (dyldInfos > 1 && onePerKind)
        // refusal: load-commands.one-of-each-linkedit
        fail("the module has " + std::to_string(dyldInfos) + " LC_DYLD_INFO commands");
    for (uint32_t cmd : {LC_SYMTAB, LC_DYSYMTAB, LC_CODE_SIGNATURE, LC_UUID, LC_FUNCTION_STARTS,
                         LC_DATA_IN_CODE, LC_DYLD_EXPORTS_TRIE, LC_DYLD_CHAINED_FIXUPS})
        if (image.count(cmd) > 1 &&
            (onePerKind ||
             (cmd == LC_CODE_SIGNATURE && ruleHolds(Rule::OneCodeSignature, system, sdk))))
            fail("the module has " + std::to_string(image.count(cmd)) + " " + commandName(cmd) +
                 " commands, where " + system.name() + " allows one at most");
    if (countOf(image, isVersionMin) > 1 && onePerKind)
        // refusal: load-commands.one-of-each-linkedit
        fail("the module has " + std::to_string(countOf(image, isVersionMin)) +
             " LC_VERSION_MIN_* commands, where " + system.name() + " allows one at most");
}

// The encryption commands: one at most, of either kind (sniffLoadCommands from dyld-421.1,
// getLinkEditLoadCommands from dyld-940, whose one flag serves both kinds), and, from dyld 4,
// none of the 32-bit kind in a 64-bit image. Their sizes are judged with the others'.
void checkEncryptionCommands(const LoadCommands &image, const MacSystem &system)
{
    bool seen = false;
    for (size_t i = 0; i < image.commands.size(); i++) {
        const uint32_t cmd = image.commands[i].cmd;
        if (cmd != LC_ENCRYPTION_INFO && cmd != LC_ENCRYPTION_INFO_64)
            continue;
        if (seen && ruleHolds(Rule::EncryptionCommandsChecked, system, image.sdk))
            fail(commandLabel(image, i) + " is a second encryption command, where " +
                 system.name() + " allows one at most");
        seen = true;
        if (cmd == LC_ENCRYPTION_INFO && image.is64 &&
            ruleHolds(Rule::EncryptionInfoIn64BitRefused, system, image.sdk))
            fail(commandLabel(image, i) + " is in a 64-bit module, which " + system.name() +
                 " refuses (a 64-bit module takes LC_ENCRYPTION_INFO_64)");
    }
}

// What this loader needs to bind at all: dyld information (the old relocation-based binding is
// not ours to apply); and the symbol tables as the release asks for them.
void checkDyldInfoPresent(const LoadCommands &image, const MacSystem &system)
{
    const uint32_t sdk = image.sdk;
    // "missing LC_SYMTAB, LC_DYLD_INFO, or LC_DYLD_CHAINED_FIXUPS" (sniffLoadCommands
    // dyld-732.8): chained fix-ups stand for the dyld information where they are known.
    if (!image.hasDyldInfo &&
        !(image.hasChainedFixups && ruleHolds(Rule::ChainedFixupsCommandKnown, system, image.sdk)))
        // refusal: load-commands.no-dyld-info
        fail("the module has no dyld information (LC_DYLD_INFO): the old relocation-based "
             "binding is not supported");
    if (!image.hasDysymtab && ruleHolds(Rule::HasDynamicSymbolTable, system, sdk))
        fail("the module has no LC_DYSYMTAB, which " + system.name() + " asks for");
    if (image.hasDysymtab && !image.hasSymtab &&
        ruleHolds(Rule::DynamicSymbolTableNeedsSymbolTable, system, sdk))
        fail("the module has an LC_DYSYMTAB but no LC_SYMTAB, which " + system.name() + " refuses");
}

// A segment command of the other width: refused by classic dyld from 10.9, passed over before;
// dyld 4 maps it as a segment, which this loader does not.
void checkSegmentWidths(const LoadCommands &image, const MacSystem &system)
{
    if (!image.otherWidthSegments)
        return;
    const std::string which = std::string("a ") + (image.is64 ? "32" : "64") +
                              "-bit segment command in a " + (image.is64 ? "64" : "32") +
                              "-bit image";
    if (ruleHolds(Rule::SegmentWidthMatches, system, image.sdk))
        fail(which + " (" + ruleReason(Rule::SegmentWidthMatches, system, image.sdk) + ")");
    if (system.generation() != Generation::Dyld2)
        // refusal: load-commands.segment-wrong-width-dyld4
        fail(which + ", which " + system.name() +
             "'s loader maps as a segment; this loader does not");
}

// The header policy's install name: LC_ID_DYLIB exactly once in a dylib, never in a bundle
// (validSemanticsInstallName).
void checkInstallName(const LoadCommands &image, const MacSystem &system)
{
    if (!image.installNameFault.empty() && ruleHolds(Rule::InstallNameInCommand, system, image.sdk))
        fail("LC_ID_DYLIB: " + image.installNameFault + " (" +
             ruleReason(Rule::InstallNameInCommand, system, image.sdk) + ")");
    if (!ruleHolds(Rule::InstallNameCommands, system, image.sdk))
        return;
    if (image.filetype == MH_DYLIB && image.count(LC_ID_DYLIB) != 1)
        // refusal: load-commands.install-name-missing
        fail("a dylib must have exactly one LC_ID_DYLIB on " + system.name() + "; this one has " +
             std::to_string(image.count(LC_ID_DYLIB)));
    if (image.filetype == MH_BUNDLE && image.count(LC_ID_DYLIB) != 0)
        // refusal: load-commands.install-name-in-bundle
        fail("a bundle has an LC_ID_DYLIB, which " + system.name() + " refuses");
}

// The header policy's run paths: no two LC_RPATH commands of one path, for a module of an SDK
// of spring 2025 or later (validSemanticsRPath, Policy::enforceNoDuplicateRPaths), among the
// first 64 it keeps.
void checkRunPaths(const LoadCommands &image, const MacSystem &system)
{
    if (!ruleHolds(Rule::NoDuplicateRunPaths, system, image.sdk))
        return;
    const std::vector<LoadCommands::RunPath> &paths = image.runPaths;
    for (size_t i = 1; i < paths.size(); i++)
        for (size_t j = 0; j < std::min<size_t>(i, 64); j++)
            if (paths[i].path == paths[j].path)
                fail("the module has two LC_RPATH commands of the path '" + paths[i].path + "' (" +
                     ruleReason(Rule::NoDuplicateRunPaths, system, image.sdk) + ")");
}

} // namespace

void checkCommands(const LoadCommands &image, const MacSystem &system)
{
    if (image.ncmds == 0)
        // refusal: load-commands.no-commands
        fail("the module has no load commands");
    // Command by command, as each loader walks them: the size, then whether it is known.
    for (size_t i = 0; i < image.commands.size(); i++) {
        checkCommandSize(image, i, system);
        checkRequiredCommandKnown(image, i, system);
    }
    checkSegmentWidths(image, system);
    checkCommandStrings(image, system);
    checkOneOfEachKind(image, system);
    checkEncryptionCommands(image, system);
    checkDyldInfoPresent(image, system);
    checkInstallName(image, system);
    checkRunPaths(image, system);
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
    const uint32_t sdk = image.sdk;
    const auto &commands = image.platformCommands;
    const bool simulatorVersionMin = image.count(LC_VERSION_MIN_IPHONEOS) +
                                         image.count(LC_VERSION_MIN_TVOS) +
                                         image.count(LC_VERSION_MIN_WATCHOS) >
                                     0;
    if (simulatorVersionMin && ruleHolds(Rule::SimulatorVersionMin, system, sdk))
        fail("the module is built for " + platformName(image.platform) + ", not for macOS (" +
             system.name() + " reads LC_VERSION_MIN_*)");
    if (ruleHolds(Rule::PlatformsZipAsserted, system, sdk))
        checkPlatformsZipAsserted(image, system);
    // builtForPlatform: any command naming macOS makes a Mac module, whatever the others name.
    const bool namesMacos =
        std::any_of(commands.begin(), commands.end(), [](const LoadCommands::PlatformCommand &c) {
            return c.platform == PLATFORM_MACOS;
        });
    if (!commands.empty() && !namesMacos && ruleHolds(Rule::BuiltForMacos, system, sdk))
        fail("the module is built for " + platformName(commands.back().platform) +
             ", not for macOS");
    if (ruleHolds(Rule::PlatformsCompatible, system, sdk))
        checkPlatformsZip(image, system);
    if (image.cputype == CPU_TYPE_ARM64 && commands.empty() &&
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

namespace {

// A path's framework part, as the loaders' fallback search takes it (getFrameworkPartialPath):
// from the last "NAME.framework/" whose NAME is the path's leaf; "" when none.
std::string frameworkPartialPath(const std::string &path)
{
    const size_t dot = path.rfind(".framework/");
    if (dot == std::string::npos)
        return "";
    const size_t slash = path.rfind('/', dot);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(start, dot - start);
    return path.substr(path.rfind('/') + 1) == name ? path.substr(start) : "";
}

// An LC_RPATH's directory joined with the rest of an @rpath/ path, one '/' between them.
std::string joined(const std::string &directory, const std::string &rest)
{
    return directory.empty() || directory.back() != '/' ? directory + "/" + rest : directory + rest;
}

} // namespace

std::string libraryFound(const LoadCommands &image, const Library &library, const MacSystem &system)
{
    uint32_t version = 0;
    const std::string &name = library.installName;
    if (!ruleHolds(Rule::LibrarySearchPaths, system, image.sdk))
        return systemLibrary(name, &version) ? name : "";
    std::vector<std::string> tried;
    // @rpath/: each LC_RPATH of the module in turn (the simulator's executable names none);
    // one of @loader_path/ or @executable_path/ lies in the module's folder or the simulator's,
    // and @loader_path/ and @executable_path/ paths too, where none of the system's libraries
    // lie.
    if (name.rfind("@rpath/", 0) == 0) {
        for (const LoadCommands::RunPath &path : image.runPaths)
            if (path.fault.empty() && !path.path.empty() && path.path[0] != '@')
                tried.push_back(joined(path.path, name.substr(7)));
    } else if (name.rfind("@loader_path/", 0) != 0 && name.rfind("@executable_path/", 0) != 0) {
        tried.push_back(name);
    }
    // Then the standard fallback folders, by the framework part or the leaf name.
    const std::string framework = frameworkPartialPath(name);
    if (!framework.empty()) {
        tried.push_back("/Library/Frameworks/" + framework);
        tried.push_back("/System/Library/Frameworks/" + framework);
    } else {
        const std::string leaf = name.substr(name.rfind('/') + 1);
        tried.push_back("/usr/local/lib/" + leaf);
        tried.push_back("/usr/lib/" + leaf);
    }
    for (const std::string &path : tried)
        if (systemLibrary(path, &version))
            return path;
    return "";
}

void checkLibraries(const LoadCommands &image, const MacSystem &system)
{
    for (const Library &library : image.libraries) {
        uint32_t systemVersion = 0;
        // A weak library may be missing, or too old, which recursiveLoadLibraries takes for
        // missing (dyld-132.13 to dyld-852.2): its imports then bind as from no library.
        if (library.cmd == LC_LOAD_WEAK_DYLIB)
            continue;
        if (!systemLibrary(libraryFound(image, library, system), &systemVersion))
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
    if (!systemLibrary(libraryFound(image, library, system), &systemVersion))
        return false;
    const bool wildcard = library.compatibilityVersion == 0xFFFFFFFF &&
                          ruleHolds(Rule::CompatibilityWildcard, system, image.sdk);
    return library.compatibilityVersion > systemVersion && !wildcard &&
           ruleHolds(Rule::CompatibilityVersion, system, image.sdk);
}

} // namespace host::macho
