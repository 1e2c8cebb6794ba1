// Decoding a Mac module into records: the universal header, the load commands and the four
// fix-up streams (rebase, bind, weak bind, lazy bind). Every offset and size is checked against the
// bytes before it is used, and every loop is bounded by the bytes it reads: a stream's DO opcode
// becomes one run record, however many slots it names, so a hostile count costs nothing here.
#include "MachODecode.h"

#include "MachOFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host::macho {

// Every refusal in the decoders ends here, as a Malformed exception that carries the message.
// decodeLoadCommands catches it once to put the command's number and name in front.
void fail(const std::string &what)
{
    throw Malformed{what};
}

std::string hex(uint64_t value)
{
    // The longest text is "0x", 16 digits and a NUL, 19 bytes, so 24 are enough.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string cpuName(uint32_t cpu)
{
    switch (cpu) {
    case CPU_TYPE_I386: return "i386";
    case CPU_TYPE_X86_64: return "x86_64";
    case CPU_TYPE_ARM64: return "arm64";
    default: return "cpu type " + std::to_string(cpu);
    }
}

// Names a command for error messages. A command missing from the table is shown by its number, so
// leaving one out changes no decoding.
std::string commandName(uint32_t cmd)
{
    static const struct {
        uint32_t cmd;
        const char *name;
    } names[] = {
        {LC_SEGMENT, "LC_SEGMENT"},
        {LC_SYMTAB, "LC_SYMTAB"},
        {LC_DYSYMTAB, "LC_DYSYMTAB"},
        {LC_LOAD_DYLIB, "LC_LOAD_DYLIB"},
        {LC_ID_DYLIB, "LC_ID_DYLIB"},
        {LC_SEGMENT_64, "LC_SEGMENT_64"},
        {LC_UUID, "LC_UUID"},
        {LC_CODE_SIGNATURE, "LC_CODE_SIGNATURE"},
        {LC_DYLD_INFO, "LC_DYLD_INFO"},
        {LC_DYLD_INFO_ONLY, "LC_DYLD_INFO_ONLY"},
        {LC_VERSION_MIN_MACOSX, "LC_VERSION_MIN_MACOSX"},
        {LC_VERSION_MIN_IPHONEOS, "LC_VERSION_MIN_IPHONEOS"},
        {LC_VERSION_MIN_TVOS, "LC_VERSION_MIN_TVOS"},
        {LC_VERSION_MIN_WATCHOS, "LC_VERSION_MIN_WATCHOS"},
        {LC_BUILD_VERSION, "LC_BUILD_VERSION"},
        {LC_FUNCTION_STARTS, "LC_FUNCTION_STARTS"},
        {LC_DATA_IN_CODE, "LC_DATA_IN_CODE"},
        {LC_SOURCE_VERSION, "LC_SOURCE_VERSION"},
        {LC_LOAD_WEAK_DYLIB, "LC_LOAD_WEAK_DYLIB"},
        {LC_RPATH, "LC_RPATH"},
        {LC_REEXPORT_DYLIB, "LC_REEXPORT_DYLIB"},
        {LC_LOAD_UPWARD_DYLIB, "LC_LOAD_UPWARD_DYLIB"},
        {LC_DYLD_EXPORTS_TRIE, "LC_DYLD_EXPORTS_TRIE"},
        {LC_DYLD_CHAINED_FIXUPS, "LC_DYLD_CHAINED_FIXUPS"},
    };
    for (const auto &n : names)
        if (n.cmd == cmd)
            return n.name;
    return "command " + hex(cmd);
}

void Bytes::need(uint64_t offset, uint64_t length, const std::string &what) const
{
    // Written as a subtraction because offset + length could wrap around for hostile values. The
    // first test keeps size - offset from going below zero. With size 100, offset 96 and length 8,
    // 8 > 4 fails; offset 100 with length 0 passes.
    if (offset > size || length > size - offset)
        fail("truncated: " + what + " runs past the end of the file");
}

uint32_t Bytes::u32(uint64_t offset, const std::string &what) const
{
    need(offset, 4, what);
    uint32_t v;
    // Copied rather than read through a cast pointer, since the offset need not be aligned. The
    // value is taken in the host's byte order, which fits these little-endian files on a
    // little-endian host.
    std::memcpy(&v, data + offset, 4);
    return v;
}

uint32_t Bytes::u32be(uint64_t offset, const std::string &what) const
{
    // For the universal header and the code signature, which are big-endian whatever the CPU.
    return __builtin_bswap32(u32(offset, what));
}

uint64_t Bytes::u64(uint64_t offset, const std::string &what) const
{
    need(offset, 8, what);
    uint64_t v;
    std::memcpy(&v, data + offset, 8);
    return v;
}

Bytes Bytes::sub(uint64_t offset, uint64_t length, const std::string &what) const
{
    need(offset, length, what);
    // The result is a view into the same memory, not a copy, so the underlying bytes must outlive
    // it. Offsets into it count from its own start.
    return Bytes{data + offset, size_t(length)};
}

namespace {

// A cursor over one of the opcode streams.
struct Stream {
    // pos moves only past bytes already checked, so it never exceeds bytes.size; name serves the
    // error messages alone.
    Bytes bytes;
    size_t pos;
    const char *name;

    bool atEnd() const { return pos >= bytes.size; }
    unsigned char byte()
    {
        if (atEnd())
            fail(std::string("the ") + name + " stream ends in the middle of an opcode");
        return bytes.data[pos++];
    }
    // Reads an unsigned LEB128 number: seven bits a byte, lowest first, with the top bit set on
    // all but the last. The bytes E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
    uint64_t uleb()
    {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            unsigned char b = byte();
            // The tenth byte sits at shift 63. An eleventh would shift a 64-bit value by 70, which
            // is undefined, so the number is refused instead.
            if (shift >= 64)
                fail(std::string("an over-long number in the ") + name + " stream");
            value |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return value;
        }
    }
    int64_t sleb()
    {
        uint64_t value = 0; // built unsigned: shifting into the sign bit is defined
        unsigned shift = 0;
        unsigned char b;
        do {
            b = byte();
            if (shift >= 64)
                fail(std::string("an over-long number in the ") + name + " stream");
            value |= uint64_t(b & 0x7F) << shift;
            shift += 7;
        } while (b & 0x80);
        // Bit 0x40 of the last byte is the sign, and it is spread over all the bits above those
        // read. The single byte 7F gives 0x7F with shift 7, and filling from bit 7 up makes -1.
        // After ten bytes shift is 70 and nothing is left to fill.
        if (shift < 64 && (b & 0x40))
            value |= ~uint64_t(0) << shift;
        return int64_t(value);
    }
    std::string text()
    {
        // The search stops at the end of the stream, so a name cannot run on into whatever follows
        // it in the file. At the very end the length is 0, nothing is found and the name is
        // refused.
        const void *nul = std::memchr(bytes.data + pos, 0, bytes.size - pos);
        if (nul == nullptr)
            fail(std::string("a name in the ") + name + " stream has no terminating NUL");
        size_t length = static_cast<const unsigned char *>(nul) - (bytes.data + pos);
        std::string out(reinterpret_cast<const char *>(bytes.data + pos), length);
        // One more than the length, to step over the NUL to the next opcode.
        pos += length + 1;
        return out;
    }
};

// A range of size 0 gives a stream that is at its end from the start, so its decoder returns no
// records.
Stream streamOf(const LoadCommands &image, Range range, const char *name)
{
    return Stream{
        image.file.sub(range.offset, range.size, std::string("the ") + name + " information"), 0,
        name};
}

// Addresses wrap at the image's width, as the loader's own pointer arithmetic does.
uint64_t addressMask(unsigned pointerSize)
{
    // The streams move backwards by adding a huge unsigned number. In a 32-bit image, offset 0x10
    // plus 0xFFFFFFFFFFFFFFF8 is cut to 8 by the mask.
    return pointerSize == 8 ? ~uint64_t(0) : 0xFFFFFFFFu;
}

// One entry of a universal file's slice list.
struct FatArch {
    uint32_t cputype = 0, cpusubtype = 0, align = 0;
    uint64_t offset = 0, size = 0;
};

// Reads the big-endian entries that follow the magic and the count, hence the 8. The caller must
// have bounded count already, as pickSlice does.
std::vector<FatArch> fatArchs(Bytes file, bool wide, uint32_t count)
{
    const char *what = "the universal header's slice list";
    std::vector<FatArch> out;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = 8 + uint64_t(i) * (wide ? kFatArchSize64 : kFatArchSize);
        FatArch a;
        a.cputype = file.u32be(at, what), a.cpusubtype = file.u32be(at + 4, what);
        if (wide) {
            // A 64-bit field is put together from two big-endian words, the high one first.
            a.offset = uint64_t(file.u32be(at + 8, what)) << 32 | file.u32be(at + 12, what);
            a.size = uint64_t(file.u32be(at + 16, what)) << 32 | file.u32be(at + 20, what);
            a.align = file.u32be(at + 24, what);
        } else {
            a.offset = file.u32be(at + 8, what), a.size = file.u32be(at + 12, what);
            a.align = file.u32be(at + 16, what);
        }
        out.push_back(a);
    }
    return out;
}

// The slice entries as the Mac's loader checks them: within the file, past the header, each
// aligned to its own alignment (at least a page: 16 KiB for arm64), no two overlapping and no
// two for one architecture and subtype.
void checkSlices(Bytes file, const std::vector<FatArch> &archs, uint64_t headerEnd)
{
    for (size_t i = 0; i < archs.size(); i++) {
        const FatArch &a = archs[i];
        const std::string slice = "the " + cpuName(a.cputype) + " slice";
        // This must come before the overlap test below: once offset and size are known to lie
        // within the file, their sum cannot wrap. Entry j was checked the same way in an earlier
        // round.
        file.need(a.offset, a.size, slice);
        if (a.offset < headerEnd)
            fail(slice + " overlaps the universal header");
        const unsigned least = a.cputype == CPU_TYPE_ARM64 ? 14 : 12;
        // align is an exponent, and values over 31 are refused before it is used as a shift. An
        // arm64 slice with align 12 is still held to 2^14, so offset 0x4000 passes and 0x5000 does
        // not.
        if (a.align > 31 || a.offset % (uint64_t(1) << std::max(a.align, least)))
            fail(slice + " at offset " + hex(a.offset) + " is not aligned to 2^" +
                 std::to_string(std::max(a.align, least)) + " bytes");
        // Each slice is compared with those before it, so each pair is seen once. The work grows
        // with the square of the count, which pickSlice keeps small by limiting the header to one
        // page.
        for (size_t j = 0; j < i; j++) {
            const FatArch &b = archs[j];
            // The capability bits in the subtype's high part are masked off, so two slices that
            // differ only in those count as duplicates.
            if (a.cputype == b.cputype &&
                (a.cpusubtype & ~CPU_SUBTYPE_MASK) == (b.cpusubtype & ~CPU_SUBTYPE_MASK))
                fail("the universal file has two slices for " + cpuName(a.cputype) +
                     " of one subtype");
            // Both ranges exclude their end, so a slice may begin exactly where another stops.
            if (a.offset < b.offset + b.size && b.offset < a.offset + a.size)
                fail("the universal file's slices " + std::to_string(j) + " and " +
                     std::to_string(i) + " overlap");
        }
    }
}

// How well a slice's subtype suits a process of this CPU: higher is better, 0 not at all. A
// plug-in runs in the simulator's process, which is plain arm64 (never arm64e) or x86_64;
// the general subtype is taken before x86_64h, which only some processors run.
int subtypeGrade(uint32_t cputype, uint32_t cpusubtype)
{
    const uint32_t sub = cpusubtype & ~CPU_SUBTYPE_MASK;
    switch (cputype) {
    // The last comparison yields 1 or 0, so a subtype that is neither of the two named gets 0 and
    // pickSlice passes over it.
    case CPU_TYPE_ARM64: return sub == CPU_SUBTYPE_ARM64_ALL ? 2 : sub == CPU_SUBTYPE_ARM64_V8;
    case CPU_TYPE_X86_64: return sub == CPU_SUBTYPE_X86_64_ALL ? 2 : sub == CPU_SUBTYPE_X86_64_H;
    default: return sub == CPU_SUBTYPE_I386_ALL ? 2 : 1;
    }
}

} // namespace

// Looks at the first four bytes only; the decoders judge the rest. Thin images are recognised by
// their little-endian magic, universal files by their big-endian one.
bool looksLikeMachO(const unsigned char *head, size_t size)
{
    if (size < 4)
        return false;
    uint32_t le;
    std::memcpy(&le, head, 4);
    return le == MH_MAGIC || le == MH_MAGIC_64 || __builtin_bswap32(le) == FAT_MAGIC ||
           __builtin_bswap32(le) == FAT_MAGIC_64;
}

Bytes pickSlice(Bytes file, uint32_t hostCpu)
{
    if (file.size < 4)
        fail("truncated: too short for a Mach-O header");
    const uint32_t magic = file.u32be(0, "the universal header");
    // A file without a universal magic is taken as a single image and returned whole. Its magic
    // and CPU are not judged here.
    if (magic != FAT_MAGIC && magic != FAT_MAGIC_64)
        return file;
    const bool wide = magic == FAT_MAGIC_64;
    const uint32_t count = file.u32be(4, "the universal header");
    // Computed in 64 bits, so even the largest count cannot wrap past the limit below. That limit
    // must be tested before fatArchs, which makes one record for each listed slice.
    const uint64_t headerEnd = 8 + uint64_t(count) * (wide ? kFatArchSize64 : kFatArchSize);
    if (count == 0 || headerEnd > 4096) // the loader reads one page
        fail("the universal header lists " + std::to_string(count) + " slices");
    const std::vector<FatArch> archs = fatArchs(file, wide, count);
    checkSlices(file, archs, headerEnd);
    const FatArch *best = nullptr;
    std::string found;
    // Picks the highest grade among the slices for this CPU; on a tie the earlier one stays. The
    // names gathered on the way are for the error message. best points into archs, which is not
    // changed after this.
    for (const FatArch &a : archs) {
        found += (found.empty() ? "" : ", ") + cpuName(a.cputype);
        if (a.cputype == hostCpu && subtypeGrade(a.cputype, a.cpusubtype) > 0 &&
            (best == nullptr ||
             subtypeGrade(a.cputype, a.cpusubtype) > subtypeGrade(best->cputype, best->cpusubtype)))
            best = &a;
    }
    if (best == nullptr)
        fail("the universal file has no slice for " + cpuName(hostCpu) + " (it has " + found + ")");
    Bytes slice = file.sub(best->offset, best->size, "the " + cpuName(hostCpu) + " slice");
    // The list and the slice's own header must agree on the CPU. A slice under eight bytes skips
    // this test and is refused when decodeLoadCommands reads its header.
    if (slice.size >= 8 && slice.u32(4, "the slice's header") != best->cputype)
        fail("the " + cpuName(hostCpu) + " slice's header says it is for " +
             cpuName(slice.u32(4, "the slice's header")));
    return slice;
}

namespace {

// The decoders of single load commands; `c` is the command's own bytes.
void decodeSection(const LoadCommands &out, Bytes c, uint64_t at, Segment *segment)
{
    Section s;
    // A name field of 16 characters has no NUL, so strnlen limits the length to 16. The buffer is
    // reused for the second name, after the first has been copied into its string. These copies
    // rely on decodeSegment having checked that the whole section entry lies in the command.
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
    // After this check the reads below cannot fail, so their descriptions are left empty. It also
    // keeps c.size - first from going below zero.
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
    uint64_t nsects = c.u32(wide ? 64 : 48, "");
    const uint64_t first = wide ? kSegmentSize64 : kSegmentSize32,
                   size = wide ? kSectionSize64 : kSectionSize32;
    // Dividing the room left by the entry size avoids multiplying an unchecked count. Only after
    // this is first + nsects * size known to fit in the command.
    if (nsects > (c.size - first) / size)
        fail("segment " + s.name + " lists more sections than its command holds");
    // Completes the record that decodeLoadCommands pushed just before this call. A 64-bit segment
    // with two sections has 72 + 2 * 80 = 232 bytes.
    out->commands.back().fixedSize = uint32_t(first + nsects * size);
    out->file.need(s.fileoff, s.filesize, "segment " + s.name);
    for (uint64_t i = 0; i < nsects; i++)
        decodeSection(*out, c, first + i * size, &s);
    // An empty segment is dropped only after its file range and sections were checked, so a
    // malformed one is still refused. It takes no place in segments and does not count towards the
    // limit.
    if (s.vmsize == 0)
        return; // ignored, as the Mac's loader ignores it
    if (out->segments.size() == kMaxSegments)
        fail("the module has more than " + std::to_string(kMaxSegments) + " segments");
    out->segments.push_back(s);
}

// A dylib command's name: inside the command and ended by a NUL there.
std::string dylibName(Bytes c)
{
    uint32_t nameOff = c.u32(8, "a library command");
    // The fixed fields take 24 bytes, and the name must start after them.
    if (c.size < 24 || nameOff < 24 || nameOff >= c.size)
        fail("a library command's name lies outside it");
    // Finding the NUL inside the command is what lets the string below be built from a bare
    // pointer without reading on into the next command.
    const void *nul = std::memchr(c.data + nameOff, 0, c.size - nameOff);
    if (nul == nullptr)
        fail("a library command's name has no terminating NUL");
    return std::string(reinterpret_cast<const char *>(c.data + nameOff));
}

void decodeLibrary(LoadCommands *out, uint32_t cmd, Bytes c)
{
    // Members in braces are evaluated from left to right, so a command that is too short is
    // reported by dylibName before the field at byte 20 is read.
    Library library{cmd, dylibName(c), c.u32(20, "a library command")};
    if (out->libraries.size() == kMaxLibraries)
        fail("the module links more than " + std::to_string(kMaxLibraries) + " libraries");
    out->libraries.push_back(library);
}

void decodeDyldInfo(LoadCommands *out, Bytes c)
{
    c.need(0, kDyldInfoSize, "LC_DYLD_INFO");
    out->hasDyldInfo = true;
    // The order is that of the command's fields, five pairs of offset and size from byte 8 on:
    // rebase at 8, bind at 16, weak bind at 24, lazy bind at 32, exports at 40. Reordering the
    // list would hand the streams to the wrong decoders.
    Range *ranges[] = {&out->rebase, &out->bind, &out->weakBind, &out->lazyBind, &out->exportTrie};
    for (unsigned i = 0; i < 5; i++) {
        ranges[i]->offset = c.u32(8 + 8 * i, "LC_DYLD_INFO");
        ranges[i]->size = c.u32(12 + 8 * i, "LC_DYLD_INFO");
        out->file.need(ranges[i]->offset, ranges[i]->size, "the dyld information");
    }
}

// The symbol table and its strings inside the file, the strings ended by a NUL.
void decodeSymbolTable(LoadCommands *out, Bytes c)
{
    c.need(0, kSymtabSize, "LC_SYMTAB");
    SymbolTable &t = out->symtab;
    t = SymbolTable{c.u32(8, ""), c.u32(12, ""), c.u32(16, ""), c.u32(20, "")};
    // The count is widened before multiplying, since a 32-bit product could wrap to a small number
    // and pass. An entry has 16 bytes in a 64-bit image and 12 in a 32-bit one.
    out->file.need(t.symoff, uint64_t(t.nsyms) * (out->is64 ? 16 : 12), "the symbol table");
    out->file.need(t.stroff, t.strsize, "the string table");
    // With a NUL as the last byte, a name that starts anywhere inside the table also ends inside
    // it. An empty table has no last byte to look at.
    if (t.strsize > 0 && out->file.data[t.stroff + t.strsize - 1] != 0)
        fail("the string table does not end with a NUL");
}

// The dynamic symbol table's ranges of the symbol table, and its indirect symbols inside the
// file.
void decodeDynamicSymbolTable(LoadCommands *out, Bytes c)
{
    c.need(0, kDysymtabSize, "LC_DYSYMTAB");
    DynamicSymbolTable &t = out->dysymtab;
    // The three symbol ranges are kept as read; only the indirect table, four bytes an entry, is
    // measured against the file below.
    t.ilocalsym = c.u32(8, ""), t.nlocalsym = c.u32(12, "");
    t.iextdefsym = c.u32(16, ""), t.nextdefsym = c.u32(20, "");
    t.iundefsym = c.u32(24, ""), t.nundefsym = c.u32(28, "");
    t.indirectsymoff = c.u32(56, ""), t.nindirectsyms = c.u32(60, "");
    out->hasDysymtab = true;
    out->file.need(t.indirectsymoff, uint64_t(t.nindirectsyms) * 4, "the indirect symbol table");
}

// Shared by the commands that carry just an offset and a size of data elsewhere in the file. The
// range returned is known to lie within the file.
Range decodeLinkeditData(const LoadCommands &out, Bytes c, const char *what)
{
    c.need(0, kLinkeditDataSize, what);
    Range r{c.u32(8, what), c.u32(12, what)};
    out.file.need(r.offset, r.size, what);
    return r;
}

// LC_BUILD_VERSION or LC_VERSION_MIN_*: the platform, the minimum system and the SDK.
void decodePlatform(LoadCommands *out, uint32_t cmd, Bytes c)
{
    if (cmd == LC_BUILD_VERSION) {
        c.need(0, 24, "LC_BUILD_VERSION");
        out->platform = c.u32(8, ""), out->minos = c.u32(12, ""), out->sdk = c.u32(16, "");
        out->hasBuildVersion = true;
        // The command ends in a list of tools, eight bytes each, counted at byte 20: two tools
        // make 24 + 16 = 40. As for segments, this fills in the record pushed just before the
        // call.
        out->commands.back().fixedSize = uint32_t(24 + 8 * uint64_t(c.u32(20, "")));
        return;
    }
    c.need(0, kVersionMinSize, "a version command");
    // The last branch needs no test of its own, because decodeCommand passes only the four
    // LC_VERSION_MIN_* commands this far.
    out->platform = cmd == LC_VERSION_MIN_MACOSX     ? PLATFORM_MACOS
                    : cmd == LC_VERSION_MIN_IPHONEOS ? PLATFORM_IOS
                    : cmd == LC_VERSION_MIN_TVOS     ? PLATFORM_TVOS
                                                     : PLATFORM_WATCHOS;
    out->minos = c.u32(8, ""), out->sdk = c.u32(12, "");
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
    case LC_CODE_SIGNATURE: return kLinkeditDataSize;
    case LC_VERSION_MIN_MACOSX:
    case LC_VERSION_MIN_IPHONEOS:
    case LC_VERSION_MIN_TVOS:
    case LC_VERSION_MIN_WATCHOS: return kVersionMinSize;
    default: return 0;
    }
}

// Sends one command to its decoder, which checks it and fills in the image. The image's file and
// is64 must be set already, and the command's record must be the last in commands.
void decodeCommand(LoadCommands *out, uint32_t cmd, Bytes c)
{
    switch (cmd) {
    case LC_SEGMENT:
    case LC_SEGMENT_64:
        if ((cmd == LC_SEGMENT_64) != out->is64)
            fail(std::string("a ") + (out->is64 ? "32" : "64") + "-bit segment command in a " +
                 (out->is64 ? "64" : "32") + "-bit image");
        return decodeSegment(out, c);
    case LC_LOAD_DYLIB:
    case LC_LOAD_WEAK_DYLIB:
    case LC_REEXPORT_DYLIB:
    case LC_LOAD_UPWARD_DYLIB: return decodeLibrary(out, cmd, c);
    case LC_RPATH: return; // where to look for @rpath libraries, which a plug-in never links
    // Only checked for a well-formed name, which is then dropped: this is the module's own name,
    // not a library it links.
    case LC_ID_DYLIB: dylibName(c); return;
    case LC_DYLD_INFO:
    case LC_DYLD_INFO_ONLY: return decodeDyldInfo(out, c);
    case LC_SYMTAB: return decodeSymbolTable(out, c);
    case LC_DYSYMTAB: return decodeDynamicSymbolTable(out, c);
    case LC_UUID: return c.need(0, kUuidSize, "LC_UUID");
    case LC_CODE_SIGNATURE:
        out->codeSignature = decodeLinkeditData(*out, c, "the code signature");
        return;
    case LC_FUNCTION_STARTS:
        out->functionStarts = decodeLinkeditData(*out, c, "the function starts");
        return;
    case LC_DATA_IN_CODE:
        out->dataInCode = decodeLinkeditData(*out, c, "the data-in-code table");
        return;
    case LC_BUILD_VERSION:
    case LC_VERSION_MIN_MACOSX:
    case LC_VERSION_MIN_IPHONEOS:
    case LC_VERSION_MIN_TVOS:
    case LC_VERSION_MIN_WATCHOS: return decodePlatform(out, cmd, c);
    case LC_DYLD_EXPORTS_TRIE:
        fail("the module uses LC_DYLD_EXPORTS_TRIE, which comes with chained fixups");
    case LC_DYLD_CHAINED_FIXUPS:
        fail("the module uses chained fixups, which this loader does "
             "not apply");
    default:
        // The LC_REQ_DYLD bit marks commands a loader must understand to run the image, so an
        // unknown one with it is refused and one without it is skipped. Handled commands that
        // carry the bit have their own case above and never get here.
        if (cmd & LC_REQ_DYLD)
            fail("load command " + hex(cmd) + " is unknown");
    }
}

} // namespace

LoadCommands decodeLoadCommands(Bytes slice)
{
    LoadCommands out;
    // Set before any command is decoded, because the decoders check their file ranges against it.
    out.file = slice;
    uint32_t magic = slice.u32(0, "the Mach-O header");
    if (magic != MH_MAGIC && magic != MH_MAGIC_64)
        fail("not a Mach-O image (magic " + hex(magic) + ")");
    out.is64 = magic == MH_MAGIC_64;
    out.pointerSize = out.is64 ? 8 : 4;
    out.cputype = slice.u32(4, "the Mach-O header");
    out.filetype = slice.u32(12, "the Mach-O header");
    out.cpusubtype = slice.u32(8, "the Mach-O header");
    const uint32_t ncmds = out.ncmds = slice.u32(16, "the Mach-O header");
    out.sizeofcmds = slice.u32(20, "the Mach-O header");
    const uint64_t first = out.is64 ? kHeaderSize64 : kHeaderSize32, end = out.headerEnd();
    slice.need(first, out.sizeofcmds, "the load commands");
    uint64_t pos = first;
    // ncmds may be any number, but each command takes at least eight bytes of the checked area, so
    // the loop ends by sizeofcmds at the latest: 40 bytes hold five commands at most, and a sixth
    // is refused.
    for (uint32_t i = 0; i < ncmds; i++) {
        const std::string which = "load command #" + std::to_string(i);
        // pos never passes end, because a size larger than what is left is refused below, so this
        // subtraction cannot wrap.
        if (end - pos < 8)
            fail(which + " would exceed sizeofcmds");
        uint32_t cmd = slice.u32(pos, which), size = slice.u32(pos + 4, which);
        // A size of 0 would leave pos where it is and read the same command over and over.
        if (size < 8)
            fail(which + " length too small");
        if (size > end - pos)
            fail(which + " would exceed sizeofcmds");
        if (size % 4) // in 64-bit images too: dyld never asks for a multiple of 8
            fail(which + " length " + std::to_string(size) + " is not a multiple of 4");
        // Pushed before decoding, since decodeSegment and decodePlatform write the fixed size into
        // the last record.
        out.commands.push_back(Command{cmd, size, fixedSizeOf(cmd)});
        try {
            decodeCommand(&out, cmd, slice.sub(pos, size, which));
        } catch (const Malformed &m) {
            fail(which + " (" + commandName(cmd) + "): " + m.what);
        }
        pos += size;
    }
    return out;
}

// Runs the rebase opcodes as a small state machine. next holds the current type, segment and
// offset, which carry over from one opcode to the next, and each DO opcode copies it out as a
// record.
std::vector<Fixup> decodeRebases(const LoadCommands &image)
{
    Stream s = streamOf(image, image.rebase, "rebase");
    const uint64_t ptr = image.pointerSize, mask = addressMask(image.pointerSize);
    std::vector<Fixup> out;
    Fixup next;
    // Records the run and moves on as if its slots had been visited one by one. At offset 0x10
    // with 8-byte pointers, a count of 3 gives a record at 0x10 with stride 8 and leaves the
    // offset at 0x28.
    auto run = [&](uint64_t count, uint64_t stride) {
        next.count = count, next.stride = stride;
        out.push_back(next);
        next.offset = (next.offset + count * stride) & mask;
    };
    while (!s.atEnd()) {
        unsigned char b = s.byte();
        uint8_t imm = b & REBASE_IMMEDIATE_MASK;
        switch (b & REBASE_OPCODE_MASK) {
        case REBASE_OPCODE_DONE: return out;
        case REBASE_OPCODE_SET_TYPE_IMM: next.type = imm; break;
        case REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
            next.segment = imm, next.offset = s.uleb() & mask;
            break;
        case REBASE_OPCODE_ADD_ADDR_ULEB: next.offset = (next.offset + s.uleb()) & mask; break;
        case REBASE_OPCODE_ADD_ADDR_IMM_SCALED:
            next.offset = (next.offset + imm * ptr) & mask;
            break;
        case REBASE_OPCODE_DO_REBASE_IMM_TIMES: run(imm, ptr); break;
        case REBASE_OPCODE_DO_REBASE_ULEB_TIMES: run(s.uleb(), ptr); break;
        // One slot, and then the extra distance: the stride of a single-slot run serves only to
        // move the offset on.
        case REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB: run(1, ptr + s.uleb()); break;
        case REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB: {
            // The count comes first in the stream and must be read in its own statement, because
            // C++ does not fix the order in which a call's arguments are evaluated. A count of 2
            // and a skip of 8 give two slots 16 bytes apart with 8-byte pointers.
            uint64_t count = s.uleb();
            run(count, ptr + s.uleb());
            break;
        }
        default: fail("unknown rebase opcode " + hex(b));
        }
    }
    // A stream that simply runs out is accepted like one closed by DONE.
    return out;
}

namespace {

// The bind opcodes that set state, shared by the bind and lazy-bind streams. False for an
// opcode that does something else.
bool setBindState(Stream &s, unsigned char b, Fixup *next, uint64_t mask)
{
    uint8_t imm = b & BIND_IMMEDIATE_MASK;
    switch (b & BIND_OPCODE_MASK) {
    case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM: next->ordinal = imm; return true;
    case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB: next->ordinal = int64_t(s.uleb()); return true;
    case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
        // Special ordinals are small negative numbers stored in four bits. Filling the high bits
        // restores the sign: 0xE becomes 0xFE, which is -2. Zero is kept apart, as 0xF0 would turn
        // into -16.
        next->ordinal = imm == 0 ? 0 : int64_t(int8_t(BIND_OPCODE_MASK | imm));
        return true;
    case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
        next->symbolFlags = imm, next->symbol = s.text();
        return true;
    case BIND_OPCODE_SET_TYPE_IMM: next->type = imm; return true;
    case BIND_OPCODE_SET_ADDEND_SLEB: next->addend = s.sleb(); return true;
    case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
        next->segment = imm, next->offset = s.uleb() & mask;
        return true;
    default: return false;
    }
}

} // namespace

namespace {

// The bind and weak-bind streams share their opcodes; a weak bind names no library, and a
// symbol flagged as a strong (non-weak) definition is only announced, never bound.
std::vector<Fixup> decodeBindStream(const LoadCommands &image, Range range, FixupKind kind)
{
    Stream s = streamOf(image, range, kind == FixupKind::Bind ? "bind" : "weak bind");
    const uint64_t ptr = image.pointerSize, mask = addressMask(image.pointerSize);
    std::vector<Fixup> out;
    Fixup next;
    // A pointer bind is the default, so a stream that never sets a type still gets one.
    next.kind = kind, next.type = BIND_TYPE_POINTER;
    auto run = [&](uint64_t count, uint64_t stride) {
        // Binds with no symbol are refused here, where each DO opcode passes, so every record
        // returned has a name.
        if (next.symbol.empty())
            fail(std::string("a bind before any symbol name in the ") + s.name + " stream");
        next.count = count, next.stride = stride;
        out.push_back(next);
        next.offset = (next.offset + count * stride) & mask;
    };
    while (!s.atEnd()) {
        unsigned char b = s.byte();
        // State opcodes are tried first and read their own operands; only what that function
        // declines reaches the switch.
        if (setBindState(s, b, &next, mask))
            continue;
        switch (b & BIND_OPCODE_MASK) {
        case BIND_OPCODE_DONE: return out;
        case BIND_OPCODE_ADD_ADDR_ULEB: next.offset = (next.offset + s.uleb()) & mask; break;
        case BIND_OPCODE_DO_BIND: run(1, ptr); break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB: run(1, ptr + s.uleb()); break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
            // The immediate counts pointers to leave out after the one bound: 2 with 8-byte
            // pointers gives 8 + 16 = 24 to the next slot.
            run(1, ptr + (b & BIND_IMMEDIATE_MASK) * ptr);
            break;
        case BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB: {
            uint64_t count = s.uleb();
            run(count, ptr + s.uleb());
            break;
        }
        default: fail("unknown " + std::string(s.name) + " opcode " + hex(b));
        }
    }
    return out;
}

} // namespace

std::vector<Fixup> decodeBinds(const LoadCommands &image)
{
    return decodeBindStream(image, image.bind, FixupKind::Bind);
}

std::vector<Fixup> decodeWeakBinds(const LoadCommands &image)
{
    std::vector<Fixup> out;
    // A symbol that is announced with no bind after it makes no record at all, so this filter
    // concerns binds made while the flag was set. The records are moved out of the temporary list,
    // which lives until the loop ends.
    for (Fixup &f : decodeBindStream(image, image.weakBind, FixupKind::WeakBind))
        if (!(f.symbolFlags & BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION))
            out.push_back(std::move(f));
    return out;
}

// Decodes one entry, from offset up to its first bind. State starts afresh each time, unlike in
// the bind stream, so the entry must name its own symbol. next may be null; otherwise it receives
// the position just after the bind.
Fixup decodeLazyBindEntry(Bytes lazyStream, uint32_t offset, unsigned pointerSize, uint32_t *next)
{
    if (offset >= lazyStream.size)
        fail("fast lazy bind offset " + hex(offset) + " out of range");
    Stream s{lazyStream, offset, "lazy bind"};
    Fixup entry;
    entry.kind = FixupKind::LazyBind, entry.type = BIND_TYPE_POINTER, entry.entryOffset = offset;
    entry.stride = pointerSize;
    const std::string where = " in the lazy bind entry at " + hex(offset);
    for (;;) {
        if (s.atEnd())
            fail("the lazy bind stream ends" + where + " before it binds");
        unsigned char b = s.byte();
        // Only these may stand in a lazy-bind entry: the type is always a pointer's and
        // there is no addend.
        switch (b & BIND_OPCODE_MASK) {
        case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM:
        case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB:
        case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
        case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
        case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
        case BIND_OPCODE_DO_BIND: break;
        default: fail("bad lazy bind opcode " + hex(b) + where);
        }
        if (setBindState(s, b, &entry, addressMask(pointerSize)))
            continue;
        if ((b & BIND_OPCODE_MASK) != BIND_OPCODE_DO_BIND)
            fail("opcode " + hex(b) + where + ", where only a bind may follow");
        if (entry.symbol.empty())
            fail("a bind before any symbol name" + where);
        if (next)
            *next = uint32_t(s.pos);
        return entry;
    }
}

std::vector<Fixup> decodeLazyBinds(Bytes lazyStream, unsigned pointerSize)
{
    std::vector<Fixup> out;
    uint32_t pos = 0;
    // Each round moves forward by a zero byte or by a whole entry with at least its bind opcode,
    // so the loop ends. Zeros are looked for only between entries, so one inside a name or a
    // number is not taken for DONE.
    while (pos < lazyStream.size) {
        if (lazyStream.data[pos] == BIND_OPCODE_DONE) { // ends an entry, or pads the stream
            pos++;
            continue;
        }
        // pos goes in by value as the offset and by address as the place for the next position, so
        // updating it does not disturb the call.
        out.push_back(decodeLazyBindEntry(lazyStream, pos, pointerSize, &pos));
    }
    return out;
}

// Takes the stream's range from the image and leaves the work to the overload above; an empty
// range gives no entries.
std::vector<Fixup> decodeLazyBinds(const LoadCommands &image)
{
    return decodeLazyBinds(
        image.file.sub(image.lazyBind.offset, image.lazyBind.size, "the lazy bind information"),
        image.pointerSize);
}

} // namespace host::macho
