// A slice's header and load commands decoded into records: each command framed (inside the
// commands, a multiple of 4, its fixed size noted for the rules), then decoded by its kind:
// segments and their sections, libraries, the dyld information, the symbol tables, the
// platform and SDK, the code signature's place. Only what cannot be read is refused here; a
// failure names the command ("load command #3 (LC_LOAD_DYLIB): ...").
#include "MachODecode.h"
#include "MachOFormat.h"

#include <algorithm>
#include <cstring>

namespace host::macho {

namespace {

// The decoders of single load commands; `c` is the command's own bytes.
void decodeSection(const LoadCommands &out, Bytes c, uint64_t at, Segment *segment)
{
    Section s;
    char names[33] = {};
    std::memcpy(names, c.data + at, 16);
    s.name = std::string(names, strnlen(names, 16));
    std::memcpy(names, c.data + at + 16, 16);
    s.segname = std::string(names, strnlen(names, 16));
    if (out.is64) {
        s.addr = c.u64(at + 32, "a section");
        s.size = c.u64(at + 40, "a section");
        s.offset = c.u32(at + 48, "a section");
        s.flags = c.u32(at + 64, "a section");
    } else {
        s.addr = c.u32(at + 32, "a section");
        s.size = c.u32(at + 36, "a section");
        s.offset = c.u32(at + 40, "a section");
        s.flags = c.u32(at + 56, "a section");
    }
    segment->sections.push_back(s);
}

void decodeSegment(LoadCommands *out, Bytes c)
{
    Segment s;
    const bool wide = out->is64;
    c.need(0, wide ? 72 : 56, "a segment command");
    char name[17] = {};
    std::memcpy(name, c.data + 8, 16);
    s.name = name;
    s.vmaddr = wide ? c.u64(24, "") : c.u32(24, "");
    s.vmsize = wide ? c.u64(32, "") : c.u32(28, "");
    s.fileoff = wide ? c.u64(40, "") : c.u32(32, "");
    s.filesize = wide ? c.u64(48, "") : c.u32(36, "");
    s.maxprot = c.u32(wide ? 56 : 40, "");
    s.initprot = c.u32(wide ? 60 : 44, "");
    s.flags = c.u32(wide ? 68 : 52, "");
    uint64_t nsects = c.u32(wide ? 64 : 48, "");
    const uint64_t first = wide ? kSegmentSize64 : kSegmentSize32,
                   size = wide ? kSectionSize64 : kSectionSize32;
    if (nsects > (c.size - first) / size)
        // refusal: load-commands.segment-command-too-small
        fail("segment " + s.name + " lists more sections than its command holds");
    out->commands.back().fixedSize = uint32_t(first + nsects * size);
    // refusal: segments.segment-past-file
    out->file.need(s.fileoff, s.filesize, "segment " + s.name);
    for (uint64_t i = 0; i < nsects; i++)
        decodeSection(*out, c, first + i * size, &s);
    if (out->segmentCommands.size() == kMaxSegments)
        // refusal: load-commands.too-many-segments
        fail("the module has more than " + std::to_string(kMaxSegments) + " segments");
    out->segmentCommands.push_back(s);
    if (s.vmsize != 0) // no loader maps a segment of no memory
        out->segments.push_back(s);
}

// A dylib command's name: inside the command and ended by a NUL there.
std::string dylibName(Bytes c)
{
    uint32_t nameOff = c.u32(8, "a library command");
    if (c.size < 24 || nameOff < 24 || nameOff >= c.size)
        // refusal: load-commands.dylib-name-outside
        fail("a library command's name lies outside it");
    const void *nul = std::memchr(c.data + nameOff, 0, c.size - nameOff);
    if (nul == nullptr)
        // refusal: load-commands.dylib-name-unterminated
        fail("a library command's name has no terminating NUL");
    return std::string(reinterpret_cast<const char *>(c.data + nameOff));
}

void decodeLibrary(LoadCommands *out, uint32_t cmd, Bytes c)
{
    Library library{cmd, dylibName(c), c.u32(20, "a library command")};
    if (out->libraries.size() == kMaxLibraries)
        // refusal: load-commands.too-many-libraries
        fail("the module links more than " + std::to_string(kMaxLibraries) + " libraries");
    out->libraries.push_back(library);
}

void decodeDyldInfo(LoadCommands *out, Bytes c)
{
    c.need(0, kDyldInfoSize, "LC_DYLD_INFO");
    out->hasDyldInfo = true;
    Range *ranges[] = {&out->rebase, &out->bind, &out->weakBind, &out->lazyBind, &out->exportTrie};
    for (unsigned i = 0; i < 5; i++) {
        ranges[i]->offset = c.u32(8 + 8 * i, "LC_DYLD_INFO");
        ranges[i]->size = c.u32(12 + 8 * i, "LC_DYLD_INFO");
        out->file.need(ranges[i]->offset, ranges[i]->size, "the dyld information");
    }
}

// The symbol table and its strings inside the file. No loader reads how the strings end.
void decodeSymbolTable(LoadCommands *out, Bytes c)
{
    c.need(0, kSymtabSize, "LC_SYMTAB");
    SymbolTable &t = out->symtab;
    // Where the tables lie is judged by the rules only where the release asks it (10.12 to
    // 11): no loader of a plug-in, nor ours, reads them at load.
    t = SymbolTable{c.u32(8, ""), c.u32(12, ""), c.u32(16, ""), c.u32(20, "")};
    out->hasSymtab = true;
}

// The dynamic symbol table's ranges of the symbol table, and its indirect symbols (where they
// lie judged by the rules, as the symbol table's).
void decodeDynamicSymbolTable(LoadCommands *out, Bytes c)
{
    c.need(0, kDysymtabSize, "LC_DYSYMTAB");
    DynamicSymbolTable &t = out->dysymtab;
    t.ilocalsym = c.u32(8, ""), t.nlocalsym = c.u32(12, "");
    t.iextdefsym = c.u32(16, ""), t.nextdefsym = c.u32(20, "");
    t.iundefsym = c.u32(24, ""), t.nundefsym = c.u32(28, "");
    t.indirectsymoff = c.u32(56, ""), t.nindirectsyms = c.u32(60, "");
    out->hasDysymtab = true;
}

Range decodeLinkeditData(const LoadCommands &out, Bytes c, const char *what)
{
    c.need(0, kLinkeditDataSize, what);
    Range r{c.u32(8, what), c.u32(12, what)};
    out.file.need(r.offset, r.size, what);
    return r;
}

// Link-edit data that no loader reads when a plug-in is opened (the function starts, the
// data-in-code table, the split-segment information): where it lies is taken as said, even
// past the file's end, as dyld takes it; a command too short to say (which the releases that
// ask its size refuse, by the rules) says nothing.
Range decodeUnreadLinkeditData(Bytes c, const char *what)
{
    if (c.size < kLinkeditDataSize)
        return Range{};
    return Range{c.u32(8, what), c.u32(12, what)};
}

// LC_RPATH's path: where its string lies is for the rules to judge (only dyld 4's header
// policy asks it), so a string outside the command is kept as a fault, not refused here.
// A command's string at `offset`, and the fault the header policy finds in it (stringOverflow).
LoadCommands::RunPath commandString(Bytes c, uint32_t offset)
{
    LoadCommands::RunPath path;
    if (offset >= c.size) {
        path.fault = "its string offset (" + std::to_string(offset) + ") lies outside its size (" +
                     std::to_string(c.size) + ")";
    } else if (std::memchr(c.data + offset, 0, c.size - offset) == nullptr) {
        path.fault = "its string runs past the end of the command";
        path.path.assign(reinterpret_cast<const char *>(c.data + offset), c.size - offset);
    } else {
        path.path = reinterpret_cast<const char *>(c.data + offset);
    }
    return path;
}

void decodeRunPath(LoadCommands *out, Bytes c)
{
    out->runPaths.push_back(commandString(c, c.u32(8, "LC_RPATH")));
}

// LC_BUILD_VERSION or LC_VERSION_MIN_*: the platform, the minimum system and the SDK.
void decodePlatform(LoadCommands *out, uint32_t cmd, Bytes c)
{
    if (cmd == LC_BUILD_VERSION) {
        c.need(0, 24, "LC_BUILD_VERSION");
        out->platform = c.u32(8, ""), out->minos = c.u32(12, ""), out->sdk = c.u32(16, "");
        out->hasBuildVersion = true;
        out->commands.back().fixedSize = uint32_t(24 + 8 * uint64_t(c.u32(20, "")));
        out->platformCommands.push_back({cmd, out->minos, out->sdk, out->platform});
        return;
    }
    c.need(0, kVersionMinSize, "a version command");
    out->platform = cmd == LC_VERSION_MIN_MACOSX     ? PLATFORM_MACOS
                    : cmd == LC_VERSION_MIN_IPHONEOS ? PLATFORM_IOS
                    : cmd == LC_VERSION_MIN_TVOS     ? PLATFORM_TVOS
                                                     : PLATFORM_WATCHOS;
    out->minos = c.u32(8, ""), out->sdk = c.u32(12, "");
    out->platformCommands.push_back({cmd, out->minos, out->sdk, out->platform});
}

// The size a command of this kind must have, 0 where it varies (a segment command's and
// LC_BUILD_VERSION's follow from their counts, set as they are decoded).
uint32_t fixedSizeOf(uint32_t cmd)
{
    switch (cmd) {
    case LC_DYLD_INFO:
    case LC_DYLD_INFO_ONLY: return kDyldInfoSize;
    case LC_SYMTAB: return kSymtabSize;
    case LC_DYSYMTAB: return kDysymtabSize;
    case LC_UUID: return kUuidSize;
    case LC_CODE_SIGNATURE:
    case LC_FUNCTION_STARTS:
    case LC_DATA_IN_CODE:
    case LC_DYLD_EXPORTS_TRIE:
    case LC_DYLD_CHAINED_FIXUPS: return kLinkeditDataSize;
    case LC_VERSION_MIN_MACOSX:
    case LC_VERSION_MIN_IPHONEOS:
    case LC_VERSION_MIN_TVOS:
    case LC_VERSION_MIN_WATCHOS: return kVersionMinSize;
    case LC_ENCRYPTION_INFO: return kEncryptionInfoSize;
    case LC_ENCRYPTION_INFO_64: return kEncryptionInfo64Size;
    case LC_MAIN: return kEntryPointSize;
    default: return 0;
    }
}

void decodeCommand(LoadCommands *out, uint32_t cmd, Bytes c)
{
    switch (cmd) {
    case LC_SEGMENT:
    case LC_SEGMENT_64:
        // A segment command of the other width is no segment to classic dyld, which refuses
        // it or passes it over as the release says (the rules).
        if ((cmd == LC_SEGMENT_64) != out->is64) {
            out->otherWidthSegments++;
            return;
        }
        return decodeSegment(out, c);
    case LC_LOAD_DYLIB:
    case LC_LOAD_WEAK_DYLIB:
    case LC_REEXPORT_DYLIB:
    case LC_LOAD_UPWARD_DYLIB: return decodeLibrary(out, cmd, c);
    case LC_RPATH: return decodeRunPath(out, c);
    // Its entry_id, which only the header policy reads of a plug-in's; a command too short to
    // hold one is judged here by no loader.
    case LC_FILESET_ENTRY:
        out->filesetEntryIds.push_back(c.size >= 28 ? commandString(c, c.u32(24, ""))
                                                    : LoadCommands::RunPath{});
        return;
    case LC_ROUTINES:
    case LC_ROUTINES_64:
        // Its init_address; a command too short to hold one names none here.
        if (c.size >= (cmd == LC_ROUTINES_64 ? 16u : 12u)) {
            out->hasRoutines = true;
            out->routinesOfItsWidth = (cmd == LC_ROUTINES_64) == out->is64;
            out->routinesInit = cmd == LC_ROUTINES_64 ? c.u64(8, "") : c.u32(8, "");
        }
        return;
    case LC_ID_DYLIB:
        // Nothing of a plug-in's load reads the install name; where it lies is asked by the
        // rules, as the releases that check it ask it.
        try {
            out->installName = dylibName(c);
        } catch (const Malformed &m) {
            out->installNameFault = m.what;
        }
        return;
    case LC_DYLD_INFO:
    case LC_DYLD_INFO_ONLY: return decodeDyldInfo(out, c);
    case LC_SYMTAB: return decodeSymbolTable(out, c);
    case LC_DYSYMTAB: return decodeDynamicSymbolTable(out, c);
    case LC_UUID: return c.need(0, kUuidSize, "LC_UUID");
    case LC_CODE_SIGNATURE:
        out->codeSignature = decodeLinkeditData(*out, c, "the code signature");
        return;
    case LC_FUNCTION_STARTS:
        out->functionStarts = decodeUnreadLinkeditData(c, "the function starts");
        return;
    case LC_DATA_IN_CODE:
        out->dataInCode = decodeUnreadLinkeditData(c, "the data-in-code table");
        return;
    case LC_SEGMENT_SPLIT_INFO:
        out->splitSegInfo = decodeUnreadLinkeditData(c, "the split-segment information");
        return;
    case LC_BUILD_VERSION:
    case LC_VERSION_MIN_MACOSX:
    case LC_VERSION_MIN_IPHONEOS:
    case LC_VERSION_MIN_TVOS:
    case LC_VERSION_MIN_WATCHOS: return decodePlatform(out, cmd, c);
    case LC_DYLD_EXPORTS_TRIE:
        c.need(0, kLinkeditDataSize, "LC_DYLD_EXPORTS_TRIE");
        out->hasExportsTrieCommand = true;
        out->exportsTrieCommand = Range{c.u32(8, ""), c.u32(12, "")};
        return;
    case LC_DYLD_CHAINED_FIXUPS:
        out->chainedFixups = decodeLinkeditData(*out, c, "LC_DYLD_CHAINED_FIXUPS");
        out->hasChainedFixups = true;
        return;
    default: return; // unknown: whether that is allowed depends on the system (the rules)
    }
}

} // namespace

LoadCommands decodeLoadCommands(Bytes slice)
{
    LoadCommands out;
    out.file = slice;
    uint32_t magic = slice.u32(0, "the Mach-O header");
    if (magic != MH_MAGIC && magic != MH_MAGIC_64)
        // refusal: load-commands.header-magic
        fail("not a Mach-O image (magic " + hex(magic) + ")");
    out.is64 = magic == MH_MAGIC_64;
    out.pointerSize = out.is64 ? 8 : 4;
    out.cputype = slice.u32(4, "the Mach-O header");
    out.filetype = slice.u32(12, "the Mach-O header");
    out.cpusubtype = slice.u32(8, "the Mach-O header");
    const uint32_t ncmds = out.ncmds = slice.u32(16, "the Mach-O header");
    out.sizeofcmds = slice.u32(20, "the Mach-O header");
    out.flags = slice.u32(24, "the Mach-O header");
    const uint64_t first = out.is64 ? kHeaderSize64 : kHeaderSize32, end = out.headerEnd();
    // refusal: load-commands.load-commands-past-file
    slice.need(first, out.sizeofcmds, "the load commands");
    uint64_t pos = first;
    for (uint32_t i = 0; i < ncmds; i++) {
        const std::string which = "load command #" + std::to_string(i);
        if (end - pos < 8)
            // refusal: load-commands.ncmds-too-large
            fail(which + " would exceed sizeofcmds");
        uint32_t cmd = slice.u32(pos, which), size = slice.u32(pos + 4, which);
        // Refused on every release: from 10.10 by name ("load command #N length (L) too
        // small", sniffLoadCommands dyld-353.2.1, MachOFile::forEachLoadCommand dyld-940);
        // before, dyld walks on by the size it reads, out of step with the commands, which
        // no loader of ours can follow.
        if (size < 8)
            // refusal: load-commands.load-command-too-small
            fail(which + " length too small");
        if (size > end - pos)
            // refusal: load-commands.load-command-past-sizeofcmds
            fail(which + " would exceed sizeofcmds");
        out.commands.push_back(Command{cmd, size, fixedSizeOf(cmd)});
        try {
            decodeCommand(&out, cmd, slice.sub(pos, size, which));
        } catch (const Malformed &m) {
            // refusal: passed on
            fail(which + " (" + commandName(cmd) + "): " + m.what);
        }
        pos += size;
    }
    return out;
}

uint32_t moduleSdkAsRead(const LoadCommands &image, const MacSystem &system)
{
    const auto &cmds = image.platformCommands;
    if (system.generation() == Generation::Dyld2) {
        // ImageLoaderMachO::sdkVersion returns the first LC_VERSION_MIN_* command's sdk as
        // written, 0 for none (dyld-239.4 to dyld-433.5); LC_BUILD_VERSION counts alike from
        // dyld-519.2.1 (10.13) to dyld-852.2.
        for (const LoadCommands::PlatformCommand &c : cmds)
            if (c.cmd != LC_BUILD_VERSION || system.atLeast(10, 13))
                return c.sdk;
        return 0;
    }
    // dyld 4 (MachOFile::forEachSupportedPlatform dyld-940 to dyld-1245.1,
    // Header::forEachPlatformLoadCommand dyld-1284.13 on): an LC_VERSION_MIN_MACOSX of sdk 0
    // counts its minimum system as its SDK ("The original LC_VERSION_MIN_MACOSX did not have
    // an sdk field"); a module with no platform command is taken for SDK 10.5 (Intel) or 11
    // (arm64). hasCodeSignature (dyld-940 to dyld-1245.1) ignores an Intel signature when any
    // macOS command's SDK is below 10.9, so the lowest counts there; platformAndVersions
    // (dyld-1284.13 on) zips the commands (PlatformAndVersions::zip): a command of the
    // platform so far replaces it, and a zippered pair keeps its macOS command's, so the last
    // macOS command counts.
    if (cmds.empty())
        return image.cputype == CPU_TYPE_ARM64 ? macosVersion(11) : macosVersion(10, 5);
    const auto sdkOf = [](const LoadCommands::PlatformCommand &c) {
        return c.cmd == LC_VERSION_MIN_MACOSX && c.sdk == 0 ? c.minos : c.sdk;
    };
    if (system.generation() == Generation::Dyld4Strict) {
        for (auto c = cmds.rbegin(); c != cmds.rend(); ++c)
            if (c->platform == PLATFORM_MACOS)
                return sdkOf(*c);
        return sdkOf(cmds.back());
    }
    uint32_t lowest = sdkOf(cmds.front());
    for (const LoadCommands::PlatformCommand &c : cmds)
        if (c.cmd == LC_BUILD_VERSION || c.cmd == LC_VERSION_MIN_MACOSX)
            lowest = std::min(lowest, sdkOf(c));
    return lowest;
}

} // namespace host::macho
