// The load commands, as each system's loader walks and judges them: their sizes, the commands
// a module must have and may have once, the platform it names, the libraries it links.
#include "MachOTestModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

using namespace pbtest::macho;

// A fixed-size command (`size` bytes; 0: LC_BUILD_VERSION's, 24 and 8 a tool) grown by 8
// bytes: refused from system `first` on where the module has that command, loaded elsewhere.
Broken grownBy8(const char *name, uint32_t cmd, uint32_t size, uint32_t first)
{
    static std::deque<std::string> texts; // the rows keep pointers to their texts
    auto sizeOf = [=](const Module &m) {
        return size ? size : 24 + 8 * m.u32(m.command(cmd).pos + 20);
    };
    texts.push_back(std::string(name) + "GrownBy8");
    const char *row = texts.back().c_str();
    texts.push_back(std::string("(") + name + ") is " +
                    (size ? std::to_string(size + 8) + " bytes, not the " + std::to_string(size) +
                                " its kind has"
                          : ""));
    const char *said = texts.back().c_str();
    return {
        row,
        [=](Module m) { return m.has(cmd) ? m.resizeCommand(cmd, sizeOf(m) + 8).bytes : m.bytes; },
        said,
        [=](const MacSystem &s, const Module &m) { return m.has(cmd) && s.version >= first; }};
}

// An LC_DYLD_EXPORTS_TRIE of the module's own trie, beside LC_DYLD_INFO's; with
// `dyldInfoPoisoned`, LC_DYLD_INFO names a copy of the trie in the lazy-bind stream's room
// (left empty) whose XPluginStop is renamed, so that reading it shows.
Bytes withExportsTrieCommand(Module m, bool dyldInfoPoisoned)
{
    const uint32_t trie = m.u32(m.streamField(4)), size = m.u32(m.streamField(4) + 4);
    Bytes command(16, 0);
    const uint32_t fields[] = {0x80000033, 16, trie, size};
    std::memcpy(&command[0], fields, sizeof fields);
    m.appendCommand(command);
    if (!dyldInfoPoisoned)
        return m.bytes;
    const uint32_t room = m.u32(m.streamField(3));
    EXPECT_LE(size, m.u32(m.streamField(3) + 4)) << "no room for the trie";
    std::copy(m.bytes.begin() + trie, m.bytes.begin() + trie + size, m.bytes.begin() + room);
    m.put32(m.streamField(3) + 4, 0).put32(m.streamField(4), room);
    return m.replace(std::string("op\0", 3), std::string("oq\0", 3), room).bytes;
}

// Every library command dropped.
Module withoutLibraries(Module m)
{
    for (const Module::Command &c : m.commands)
        if (c.cmd == kLcLoadDylib || c.cmd == 0x80000018 /* LC_LOAD_WEAK_DYLIB */)
            m.put32(c.pos, kUnknownCommand);
    return Module::parse(m.bytes);
}

// A load command of 32-bit words, the first two its kind and size; `string`, when given,
// follows them, padded with zeros to `size` bytes (0: the words' and the string's own).
Bytes commandOf(std::initializer_list<uint32_t> words, const std::string &string = "",
                size_t size = 0)
{
    Bytes out(words.size() * 4);
    std::memcpy(out.data(), words.begin(), out.size());
    out.insert(out.end(), string.begin(), string.end());
    out.resize(std::max(size, out.size()), 0);
    return out;
}

// An LC_RPATH of the path, its string at offset 12 and the command a multiple of 8 bytes.
Bytes runPath(const std::string &path)
{
    const uint32_t size = uint32_t(12 + path.size() + 1 + 7) / 8 * 8;
    return commandOf({0x8000001C, size, 12}, path, size);
}

// An LC_BUILD_VERSION of the platform, of the module's minimum system and the SDK, no tools
// (the releases that run i386 never read its platform).
Bytes buildVersionOf(const Module &m, uint32_t platform, uint32_t sdk)
{
    const uint32_t minos = m.has(kLcBuildVersion) ? m.u32(m.command(kLcBuildVersion).pos + 12)
                                                  : m.u32(m.command(kLcVersionMinMacosx).pos + 8);
    return commandOf({kLcBuildVersion, 24, platform, minos, sdk, 0});
}

// The module's platform command of SDK `first` followed by a second macOS one of SDK `last`,
// without an LC_UUID: the header policy asks one of a 64-bit module of SDK 12 or later, by the
// SDK of its last macOS command.
Bytes macosTwiceWithoutUuid(Module m, uint32_t first, uint32_t last)
{
    m.setSdk(first);
    m.appendCommand(buildVersionOf(m, 1, last));
    return m.drop(kLcUuid).bytes;
}

// The module with its LC_FUNCTION_STARTS' or LC_DATA_IN_CODE's data past the end of the file.
Bytes linkeditDataPastTheEnd(Module m, uint32_t cmd)
{
    if (m.has(cmd))
        m.put32(m.command(cmd).pos + 8, uint32_t(m.bytes.size() + 0x1000));
    return m.bytes;
}

bool macho64From(const MacSystem &s, const Module &m, unsigned major, unsigned minor = 0)
{
    return m.is64 && s.atLeast(major, minor);
}

} // namespace

namespace pbtest::macho {

const std::vector<Broken> commandCases = {
    {"TruncatedHeader", [](Module m) { return Bytes(m.bytes.begin(), m.bytes.begin() + 20); },
     "truncated"},
    {"TruncatedSegments", [](Module m) { return Bytes(m.bytes.begin(), m.bytes.begin() + 6000); },
     "truncated"},
    {"NoLoadCommands", [](Module m) { return m.put32(16, 0).put32(20, 0), m.bytes; },
     "the module has no load commands"},
    {"CommandPastTheCommands",
     [](Module m) { return m.put32(m.commands[0].pos + 4, 0xFFFFFFF8), m.bytes; },
     "load command #0 would exceed sizeofcmds"},
    {"CommandTooSmall", [](Module m) { return m.put32(m.commands[0].pos + 4, 4), m.bytes; },
     "load command #0 length too small"},
    {"CommandSizeNotAMultipleOfFour",
     [](Module m) {
         Bytes command(22, 0);
         command[0] = kUnknownCommand, command[4] = 22;
         return m.appendCommand(command).bytes;
     },
     "22 bytes, not a multiple of 4", from(13)},
    {"CommandSizeAMultipleOfFourButNotOfEight",
     [](Module m) {
         Bytes command(20, 0);
         command[0] = kUnknownCommand, command[4] = 20;
         return m.appendCommand(command).bytes;
     },
     "", never},
    // Each command of a fixed size (or one its counts fix), grown by 8, where the module has it:
    // classic dyld from 10.12 checks four kinds, dyld 4 more.
    grownBy8("LC_UUID", kLcUuid, 24, macosVersion(12)),
    grownBy8("LC_SYMTAB", kLcSymtab, 24, macosVersion(10, 12)),
    grownBy8("LC_DYSYMTAB", kLcDysymtab, 80, macosVersion(10, 12)),
    grownBy8("LC_DYLD_INFO_ONLY", kLcDyldInfoOnly, 48, macosVersion(10, 12)),
    grownBy8("LC_VERSION_MIN_MACOSX", kLcVersionMinMacosx, 16, macosVersion(12)),
    grownBy8("LC_BUILD_VERSION", kLcBuildVersion, 0, macosVersion(12)),
    // The Intel modules name their platform by LC_VERSION_MIN_MACOSX: one of LC_BUILD_VERSION
    // in its place, grown by 8, is refused from 12 as the arm64 module's own is.
    {"LC_BUILD_VERSIONGrownBy8InAnIntelModule",
     [](Module m) {
         if (m.arm64())
             return m.bytes;
         return namingItsPlatformByBuildVersion(m, m.sdk())
             .resizeCommand(kLcBuildVersion, 32)
             .bytes;
     },
     "(LC_BUILD_VERSION) is 32 bytes, not the 24 its kind has",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(12); }},
    grownBy8("LC_CODE_SIGNATURE", kLcCodeSignature, 16, macosVersion(10, 12)),
    grownBy8("LC_FUNCTION_STARTS", 0x26, 16, macosVersion(12)),
    grownBy8("LC_DATA_IN_CODE", kLcDataInCode, 16, macosVersion(12)),
    {"SegmentCommandNotOfItsSectionsSize",
     [](Module m) {
         return m.put32(m.segment(kText) + (m.is64 ? 64 : 48),
                        m.u32(m.segment(kText) + (m.is64 ? 64 : 48)) - 1),
                m.bytes;
     },
     "its kind and its sections' count make",
     [](const MacSystem &s, const Module &) {
         return (s.atLeast(10, 12) && !s.atLeast(12)) || s.atLeast(15, 4);
     }},
    {"TwoUuids", [](Module m) { return m.appendCommand(m.commandBytes(kLcUuid)).bytes; },
     "2 LC_UUID commands", from(12)},
    {"TwoCodeSignatures",
     [](Module m) {
         Bytes signature = m.has(kLcCodeSignature)
                               ? m.commandBytes(kLcCodeSignature)
                               : Bytes{0x1D, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         if (!m.has(kLcCodeSignature))
             m.appendCommand(signature);
         return m.appendCommand(signature).bytes;
     },
     "2 LC_CODE_SIGNATURE commands", from(10, 12)},
    {"NoDynamicSymbolTable", [](Module m) { return m.drop(kLcDysymtab).bytes; }, "no LC_DYSYMTAB",
     within(macosVersion(10, 12), macosVersion(11))},
    // LC_ID_DYLIB's name outside its command: refused where the releases check the dylib
    // commands' strings; elsewhere nothing of the load reads it.
    {"InstallNameOutsideItsCommand",
     [](Module m) {
         if (m.has(kLcIdDylib))
             m.put32(m.command(kLcIdDylib).pos + 8, uint32_t(m.command(kLcIdDylib).size));
         return m.bytes;
     },
     "LC_ID_DYLIB: a library command's name lies outside it",
     [](const MacSystem &s, const Module &m) {
         return m.has(kLcIdDylib) && ((s.atLeast(10, 12) && !s.atLeast(12)) || s.atLeast(15, 4));
     }},
    // A segment command of the other width, of no memory: passed over by classic dyld to
    // 10.8, refused from 10.9; dyld 4 maps it as a segment, which this loader does not.
    {"EmptySegmentCommandOfTheOtherWidth",
     [](Module m) {
         Bytes c(m.is64 ? 56 : 72, 0);
         c[0] = m.is64 ? 0x1 : 0x19, c[4] = uint8_t(c.size());
         std::memcpy(&c[8], "__OTHER", 7);
         return m.appendCommand(c).bytes;
     },
     "-bit segment command in a", from(10, 9)},
    // sizeofcmds past 32 KiB (the file long enough): refused by its size on 10.12 to 10.15;
    // elsewhere for load commands no segment holds.
    {"LoadCommandsPast32KiB",
     [](Module m) {
         m.bytes.resize(m.bytes.size() + 32 * 1024); // no loader reads past __LINKEDIT
         return m.put32(20, 32 * 1024).bytes;
     },
     "more than the 32 KiB", within(macosVersion(10, 12), macosVersion(10, 15)), nullptr, nullptr,
     [](const MacSystem &s, const Module &) { return !(s.atLeast(10, 12) && !s.atLeast(11)); },
     "segment"},
    {"DylibWithoutItsId", [](Module m) { return m.drop(kLcIdDylib).bytes; },
     "exactly one LC_ID_DYLIB", from(15, 4)},
    {"BundleWithAnInstallName", [](Module m) { return m.put32(12, 8 /* MH_BUNDLE */), m.bytes; },
     "a bundle has an LC_ID_DYLIB", from(15, 4)},
    {"UpwardLibrary",
     [](Module m) { return m.put32(m.command(kLcLoadDylib, 2).pos, 0x80000023), m.bytes; },
     "load command 0x80000023 is unknown", within(macosVersion(10, 6), macosVersion(10, 6))},
    {"TwoFunctionStarts", [](Module m) { return m.appendCommand(m.commandBytes(0x26)).bytes; },
     "2 LC_FUNCTION_STARTS commands", from(12)},
    {"UnknownCommandTheLoaderMustKnow",
     [](Module m) { return m.put32(m.command(kLcDataInCode).pos, 0x80000029), m.bytes; },
     "load command 0x80000029 is unknown",
     [](const MacSystem &s, const Module &) { return !s.atLeast(12) || s.atLeast(15, 4); }},
    // __LINKEDIT's command of the other width: to 10.8, passed over, so the module has none.
    {"SegmentCommandOfTheOtherWidth",
     [](Module m) {
         return m.put32(m.segment(kLinkedit), m.is64 ? kLcSegment : kLcSegment64), m.bytes;
     },
     "-bit segment command in a", always, nullptr, nullptr,
     within(macosVersion(10, 6), macosVersion(10, 8)), "0 __LINKEDIT segments"},
    // Known from 10.15; its trie read instead of LC_DYLD_INFO's from 12.
    {"ExportsTrieCommandBesideDyldInfo", [](Module m) { return withExportsTrieCommand(m, false); },
     "load command 0x80000033 is unknown",
     [](const MacSystem &s, const Module &) { return !s.atLeast(10, 15); }},
    {"ExportsTrieCommandReadBeforeDyldInfosTrie",
     [](Module m) { return withExportsTrieCommand(m, true); }, "load command 0x80000033 is unknown",
     [](const MacSystem &s, const Module &) { return !s.atLeast(10, 15); }, nullptr, nullptr,
     within(macosVersion(10, 15), macosVersion(11)), "missing entry point XPluginStop"},
    {"TwoExportsTrieCommands",
     [](Module m) {
         Module once = Module::parse(withExportsTrieCommand(m, false));
         return once.appendCommand(once.commandBytes(0x80000033)).bytes;
     },
     "2 LC_DYLD_EXPORTS_TRIE commands", from(12), nullptr, nullptr,
     [](const MacSystem &s, const Module &) { return !s.atLeast(10, 15); },
     "load command 0x80000033 is unknown"},
    {"NoDyldInformation",
     [](Module m) { return m.put32(m.command(kLcDyldInfoOnly).pos, 0x7F), m.bytes; },
     "no dyld information"},
    // LC_DYLD_INFO_ONLY's 48 bytes named LC_DYLD_CHAINED_FIXUPS: known, and of the wrong size,
    // from 10.15.
    {"ChainedFixupsCommandOfTheWrongSize",
     [](Module m) { return m.put32(m.command(kLcDyldInfoOnly).pos, 0x80000034), m.bytes; },
     "(LC_DYLD_CHAINED_FIXUPS) is 48 bytes, not the 16 its kind has", from(10, 15), nullptr,
     nullptr, [](const MacSystem &s, const Module &) { return !s.atLeast(10, 15); },
     "load command 0x80000034 is unknown"},
    {"BuiltForIos",
     [](Module m) {
         return m.has(kLcBuildVersion)
                    ? m.put32(m.command(kLcBuildVersion).pos + 8, 2).bytes
                    : m.put32(m.command(kLcVersionMinMacosx).pos, kLcVersionMinIphoneos).bytes;
     },
     "built for iOS, not for macOS",
     [](const MacSystem &s, const Module &m) {
         return m.has(kLcBuildVersion) ? s.atLeast(11) : s.atLeast(10, 12);
     }},
    {"NoBuildVersion",
     [](Module m) {
         return m.drop(m.has(kLcBuildVersion) ? kLcBuildVersion : kLcVersionMinMacosx).bytes;
     },
     "names no platform",
     [](const MacSystem &s, const Module &m) {
         return m.arm64() && within(macosVersion(11), macosVersion(11))(s, m);
     }},
    {"PlatformNamedByVersionMin",
     [](Module m) {
         // LC_BUILD_VERSION's platform, minimum system and SDK as an LC_VERSION_MIN_MACOSX.
         if (!m.has(kLcBuildVersion))
             return m.bytes;
         const size_t at = m.command(kLcBuildVersion).pos;
         const uint32_t minos = m.u32(at + 12), sdk = m.u32(at + 16);
         m.resizeCommand(kLcBuildVersion, 16);
         return m.put32(at, kLcVersionMinMacosx).put32(at + 8, minos).put32(at + 12, sdk).bytes;
     },
     "", never},
    {"NoUuid", [](Module m) { return m.drop(kLcUuid).bytes; }, "", never},
    // A library linked twice: refused on 15.4 and 15.5 for a module of SDK 15 (fall 2024), not
    // of SDK 14; 26 asks SDK 26 (fall 2025).
    {"LibraryLinkedTwice",
     [](Module m) {
         m.setSdk(macosVersion(15));
         return m.appendCommand(m.commandBytes(kLcLoadDylib)).bytes;
     },
     "twice",
     [](const MacSystem &s, const Module &m) {
         return m.is64 && within(macosVersion(15, 4), macosVersion(15, 5))(s, m);
     }},
    {"LibraryLinkedTwiceInAModuleOfSdk26",
     [](Module m) {
         m.setSdk(macosVersion(26));
         return m.appendCommand(m.commandBytes(kLcLoadDylib)).bytes;
     },
     "twice", [](const MacSystem &s, const Module &m) { return m.is64 && s.atLeast(15, 4); }},
    // No library at all: refused from 15.4 for a module of SDK 15.4 (spring 2025); elsewhere the
    // 64-bit module's binds name libraries it does not link, and the i386 one, whose imports
    // are looked up flat, loads.
    {"NoLibraryInAModuleOfSdk15_4",
     [](Module m) {
         m.setSdk(macosVersion(15, 4));
         return withoutLibraries(m).bytes;
     },
     "links no library",
     [](const MacSystem &s, const Module &m) { return m.is64 && s.atLeast(15, 4); }, nullptr,
     nullptr, [](const MacSystem &s, const Module &m) { return m.is64 && !s.atLeast(15, 4); },
     "which the module does not link"},
    {"NoLibraryInAModuleOfSdk15",
     [](Module m) {
         m.setSdk(macosVersion(15));
         return withoutLibraries(m).bytes;
     },
     "", never, nullptr, nullptr, [](const MacSystem &, const Module &m) { return m.is64; },
     "which the module does not link"},
    {"LibraryLinkedTwiceInAModuleOfSdk14",
     [](Module m) {
         m.setSdk(macosVersion(14));
         return m.appendCommand(m.commandBytes(kLcLoadDylib)).bytes;
     },
     "", never},
    {"NoUuidInAModuleOfSdk12",
     [](Module m) {
         if (m.is64)
             m.setSdk(macosVersion(12));
         return m.drop(kLcUuid).bytes;
     },
     "requires of a 64-bit module built with SDK 12 or later",
     [](const MacSystem &s, const Module &m) { return m.is64 && s.atLeast(15, 4); }},
    {"NoLinkEditSegment",
     [](Module m) { return m.replace("__LINKEDIT", "__LINKEDJT", m.segment(kLinkedit)).bytes; },
     "0 __LINKEDIT segments"},
    {"LibraryNameWithoutANul",
     [](Module m) {
         const auto &carbon = m.command(kLcLoadDylib, 2);
         std::fill(m.bytes.begin() + carbon.pos + 24, m.bytes.begin() + carbon.pos + carbon.size,
                   'x');
         return m.bytes;
     },
     "name has no terminating NUL"},
    {"LibraryTheSystemLacks",
     [](Module m) { return m.replace("Carbon.framework", "Carbom.framework").bytes; },
     "Library not loaded: /System/Library/Frameworks/Carbom.framework"},
    {"LibraryNewerThanTheSystems",
     [](Module m) { return m.put32(m.command(kLcLoadDylib, 1).pos + 20, 151u << 16), m.bytes; },
     "Incompatible library version: the module requires version 151.0.0 of "
     "/System/Library/Frameworks/CoreFoundation",
     [](const MacSystem &s, const Module &) { return !s.atLeast(10, 14); }},
    // A weak library too old for the module is missing to the loaders that check versions:
    // the 64-bit module's two-level import of a datum from it then has nothing to bind to
    // (the i386 module looks its imports up flat, and the simulator has CoreFoundation).
    {"WeakLibraryOlderThanTheSystems",
     [](Module m) {
         const size_t pos = m.command(kLcLoadDylib, 1).pos;
         return m.put32(pos, 0x80000018).put32(pos + 20, 151u << 16), m.bytes;
     },
     "Symbol not found: _kCFAllocatorDefault (expected in "
     "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation, which is "
     "too old",
     [](const MacSystem &s, const Module &m) { return m.is64 && !s.atLeast(10, 14); }},
    // The encryption commands: of their size and one at most from 10.12 (either kind in any
    // image before 12), the 32-bit kind refused in a 64-bit module from 12.
    {"EncryptionInfo",
     [](Module m) {
         return m.appendCommand(commandOf({0x21, 20, 0, 0, 0})).bytes;
     },
     "is in a 64-bit module",
     [](const MacSystem &s, const Module &m) { return macho64From(s, m, 12); }},
    {"EncryptionInfo64",
     [](Module m) {
         return m.appendCommand(commandOf({0x2C, 24, 0, 0, 0, 0})).bytes;
     },
     "", never},
    {"EncryptionInfo64OfTheWrongSize",
     [](Module m) {
         return m.appendCommand(commandOf({0x2C, 28, 0, 0, 0, 0, 0})).bytes;
     },
     "(LC_ENCRYPTION_INFO_64) is 28 bytes, not the 24 its kind has", from(10, 12)},
    {"TwoEncryptionInfo64s",
     [](Module m) {
         m.appendCommand(commandOf({0x2C, 24, 0, 0, 0, 0}));
         return m.appendCommand(commandOf({0x2C, 24, 0, 0, 0, 0})).bytes;
     },
     "is a second encryption command", from(10, 12)},
    // LC_MAIN, marked LC_REQ_DYLD, known from 10.8 (and to the header policy).
    {"MainCommand",
     [](Module m) {
         return m.appendCommand(commandOf({0x80000028, 24, 0, 0, 0, 0})).bytes;
     },
     "load command 0x80000028 is unknown", within(macosVersion(10, 6), macosVersion(10, 7))},
    // LC_MAIN of its size, from 15.4 (the header policy's); before, a bundle's is never read.
    {"MainCommandOfTheWrongSize",
     [](Module m) {
         return m.appendCommand(commandOf({0x80000028, 32, 0, 0, 0, 0, 0, 0})).bytes;
     },
     "(LC_MAIN) is 32 bytes, not the 24 its kind has", from(15, 4), nullptr, nullptr,
     within(macosVersion(10, 6), macosVersion(10, 7)), "load command 0x80000028 is unknown"},
    // LC_FILESET_ENTRY, marked LC_REQ_DYLD: unknown to classic dyld, ignored by dyld 4 until the
    // header policy (15.4), which holds its entry_id string to the command as LC_RPATH's.
    {"FilesetEntry",
     [](Module m) {
         return m.appendCommand(commandOf({0x80000035, 40, 0, 0, 0, 0, 32, 0}, "id", 40)).bytes;
     },
     "load command 0x80000035 is unknown", within(macosVersion(10, 6), macosVersion(11))},
    {"FilesetEntryIdOutsideItsCommand",
     [](Module m) {
         return m.appendCommand(commandOf({0x80000035, 32, 0, 0, 0, 0, 32, 0})).bytes;
     },
     "its string offset (32) lies outside its size (32)", from(15, 4), nullptr, nullptr,
     within(macosVersion(10, 6), macosVersion(11)), "load command 0x80000035 is unknown"},
    // LC_RPATH's string inside its command and ended there, and no path twice: the header
    // policy's, from 15.4 (the second for a module of SDK 15.4 or later).
    {"RunPath", [](Module m) { return m.appendCommand(runPath("/usr/lib")).bytes; }, "", never},
    {"RunPathStringOutsideItsCommand",
     [](Module m) {
         return m.appendCommand(commandOf({0x8000001C, 16, 16, 0})).bytes;
     },
     "its string offset (16) lies outside its size (16)", from(15, 4)},
    {"RunPathStringWithoutItsNul",
     [](Module m) {
         return m.appendCommand(commandOf({0x8000001C, 16, 12}, "/usr")).bytes;
     },
     "its string runs past the end of the command", from(15, 4)},
    {"TwoRunPathsOfOnePath",
     [](Module m) {
         m.appendCommand(runPath("/usr/lib"));
         return m.appendCommand(runPath("/usr/lib")).bytes;
     },
     "", never},
    {"TwoRunPathsOfOnePathInAModuleOfSdk15_4",
     [](Module m) {
         m.setSdk(macosVersion(15, 4)).appendCommand(runPath("/usr/lib"));
         return m.appendCommand(runPath("/usr/lib")).bytes;
     },
     "two LC_RPATH commands of the path '/usr/lib'",
     [](const MacSystem &s, const Module &m) { return macho64From(s, m, 15, 4) && !s.atLeast(26); }},
    // 26 asks it of a module of SDK 26 (fall 2025) or later.
    {"TwoRunPathsOfOnePathInAModuleOfSdk26",
     [](Module m) {
         m.setSdk(macosVersion(26)).appendCommand(runPath("/usr/lib"));
         return m.appendCommand(runPath("/usr/lib")).bytes;
     },
     "two LC_RPATH commands of the path '/usr/lib'",
     [](const MacSystem &s, const Module &m) { return macho64From(s, m, 15, 4); }},
    // The platform commands: any naming macOS makes a Mac module (from 11); from 15.4 the
    // slice's check zips them, aborting on commands that do not zip (of one platform, or macOS
    // and Mac Catalyst), and the header policy asks each to be one it knows, a first of
    // platform 0 too, which the zip passes over; the SDK is the last macOS command's.
    {"BuiltForMacosThenIos",
     [](Module m) { return m.appendCommand(buildVersionOf(m, 2, m.sdk())).bytes; },
     "names macOS and then iOS, platforms the loader cannot zip into one", from(15, 4)},
    {"BuiltForMacosThenPlatformZero",
     [](Module m) { return m.appendCommand(buildVersionOf(m, 0, m.sdk())).bytes; },
     "names macOS and then no platform, platforms the loader cannot zip into one", from(15, 4)},
    {"BuiltForPlatformZeroThenMacos",
     [](Module m) {
         const Bytes zero = buildVersionOf(m, 0, m.sdk()), macos = buildVersionOf(m, 1, m.sdk());
         m.drop(m.has(kLcBuildVersion) ? kLcBuildVersion : kLcVersionMinMacosx);
         return m.appendCommand(zero).appendCommand(macos).bytes;
     },
     "names no platform, which", from(15, 4)},
    {"BuiltForMacosAndMacCatalyst",
     [](Module m) { return m.appendCommand(buildVersionOf(m, 6, m.sdk())).bytes; }, "", never},
    {"BuiltForMacosAndAPlatformNoneKnows",
     [](Module m) { return m.appendCommand(buildVersionOf(m, 99, m.sdk())).bytes; },
     "names macOS and then platform 99, platforms the loader cannot zip into one", from(15, 4)},
    {"LastMacosCommandOfSdk12WithoutUuid",
     [](Module m) { return macosTwiceWithoutUuid(m, macosVersion(11), macosVersion(12)); },
     "requires of a 64-bit module built with SDK 12 or later", from(15, 4)},
    {"FirstMacosCommandOfSdk12WithoutUuid",
     [](Module m) { return macosTwiceWithoutUuid(m, macosVersion(12), macosVersion(11)); }, "",
     never},
    // Link-edit data no loader reads at dlopen, where it says it lies.
    {"FunctionStartsPastTheEndOfTheFile", [](Module m) { return linkeditDataPastTheEnd(m, 0x26); },
     "", never},
    {"DataInCodePastTheEndOfTheFile",
     [](Module m) { return linkeditDataPastTheEnd(m, kLcDataInCode); }, "", never},
    // A library's path as each loader looks for it: through the module's run paths for
    // @rpath/, then (for any path) the fallback folders by its leaf name, where libSystem lies.
    {"LibraryThroughARunPath",
     [](Module m) {
         m.replace("/usr/lib/libSystem.B.dylib", std::string("@rpath/libSystem.B.dylib\0\0", 26));
         return m.appendCommand(runPath("/usr/lib")).bytes;
     },
     "", never},
    // As a framework embedded in the plug-in's folder would be named: found by its framework
    // part in /System/Library/Frameworks.
    {"LibraryThroughTheLoadersFolder",
     [](Module m) {
         const char *from = "/System/Library/Frameworks/CoreFoundation.framework",
                    *to = "@loader_path/../Frameworks/CoreFoundation.framework";
         return m.replace(from, to).bytes;
     },
     "", never},
    {"LibraryOfLibSystemsLeafElsewhere",
     [](Module m) {
         return m.replace("/usr/lib/libSystem.B.dylib", "/opt/lib/libSystem.B.dylib").bytes;
     },
     "", never},
    {"LibraryThroughARunPathOfAnotherLeaf",
     [](Module m) {
         m.replace("/usr/lib/libSystem.B.dylib", std::string("@rpath/libSystem.C.dylib\0\0", 26));
         return m.appendCommand(runPath("/usr/lib")).bytes;
     },
     "Library not loaded: @rpath/libSystem.C.dylib"},
    {"LibraryOfAnyVersion",
     [](Module m) { return m.put32(m.command(kLcLoadDylib, 1).pos + 20, 0xFFFFFFFF), m.bytes; },
     "Incompatible library version", within(macosVersion(10, 6), macosVersion(10, 7))},
};

} // namespace pbtest::macho

namespace {

using namespace pbtest::macho;

INSTANTIATE_TEST_SUITE_P(LoadCommands, MachOLoaderJudges, ::testing::ValuesIn(commandCases),
                         caseName);

} // namespace
