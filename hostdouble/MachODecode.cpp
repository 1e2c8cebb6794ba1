// Decoding a Mac module into records: the universal header, the load commands and the three
// fix-up streams. Every offset and size is checked against the bytes before it is used, and
// every loop is bounded by the bytes it reads: a stream's DO opcode becomes one run record,
// however many slots it names, so a hostile count costs nothing here.
#include "MachODecode.h"

#include "MachOFormat.h"

#include <cstdio>
#include <cstring>

namespace host::macho {

void fail(const std::string &what)
{
    throw Malformed{what};
}

std::string hex(uint64_t value)
{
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

void Bytes::need(uint64_t offset, uint64_t length, const std::string &what) const
{
    if (offset > size || length > size - offset)
        fail("truncated: " + what + " runs past the end of the file");
}

uint32_t Bytes::u32(uint64_t offset, const std::string &what) const
{
    need(offset, 4, what);
    uint32_t v;
    std::memcpy(&v, data + offset, 4);
    return v;
}

uint32_t Bytes::u32be(uint64_t offset, const std::string &what) const
{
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
    return Bytes{data + offset, size_t(length)};
}

namespace {

// A cursor over one of the opcode streams.
struct Stream {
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
    uint64_t uleb()
    {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            unsigned char b = byte();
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
        if (shift < 64 && (b & 0x40))
            value |= ~uint64_t(0) << shift;
        return int64_t(value);
    }
    std::string text()
    {
        const void *nul = std::memchr(bytes.data + pos, 0, bytes.size - pos);
        if (nul == nullptr)
            fail(std::string("a name in the ") + name + " stream has no terminating NUL");
        size_t length = static_cast<const unsigned char *>(nul) - (bytes.data + pos);
        std::string out(reinterpret_cast<const char *>(bytes.data + pos), length);
        pos += length + 1;
        return out;
    }
};

Stream streamOf(const LoadCommands &image, Range range, const char *name)
{
    return Stream{
        image.file.sub(range.offset, range.size, std::string("the ") + name + " information"), 0,
        name};
}

// Addresses wrap at the image's width, as the loader's own pointer arithmetic does.
uint64_t addressMask(unsigned pointerSize)
{
    return pointerSize == 8 ? ~uint64_t(0) : 0xFFFFFFFFu;
}

// Checks one universal file's slice entries: within the file, past the header, no two for
// one architecture and no two overlapping, as the Mac's loader refuses them.
void checkSlices(Bytes file, uint32_t count)
{
    const uint64_t headerEnd = 8 + uint64_t(count) * kFatArchSize;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = 8 + uint64_t(i) * kFatArchSize;
        uint32_t cpu = file.u32be(at, "the universal header's slice list");
        uint64_t offset = file.u32be(at + 8, "the universal header's slice list");
        uint64_t size = file.u32be(at + 12, "the universal header's slice list");
        file.need(offset, size, "the " + cpuName(cpu) + " slice");
        if (offset < headerEnd)
            fail("the " + cpuName(cpu) + " slice overlaps the universal header");
        for (uint32_t j = 0; j < i; j++) {
            uint64_t other = 8 + uint64_t(j) * kFatArchSize;
            uint64_t otherOffset = file.u32be(other + 8, "the universal header's slice list");
            uint64_t otherSize = file.u32be(other + 12, "the universal header's slice list");
            if (file.u32be(other, "the universal header's slice list") == cpu)
                fail("the universal file has two slices for " + cpuName(cpu));
            if (offset < otherOffset + otherSize && otherOffset < offset + size)
                fail("the universal file's slices " + std::to_string(j) + " and " +
                     std::to_string(i) + " overlap");
        }
    }
}

} // namespace

bool looksLikeMachO(const unsigned char *head, size_t size)
{
    if (size < 4)
        return false;
    uint32_t le;
    std::memcpy(&le, head, 4);
    return le == MH_MAGIC || le == MH_MAGIC_64 || __builtin_bswap32(le) == FAT_MAGIC;
}

Bytes pickSlice(Bytes file, uint32_t hostCpu)
{
    if (file.size < 4)
        fail("truncated: too short for a Mach-O header");
    if (file.u32be(0, "the universal header") != FAT_MAGIC)
        return file;
    uint32_t count = file.u32be(4, "the universal header");
    if (count == 0 || 8 + uint64_t(count) * kFatArchSize > 4096) // the loader reads one page
        fail("the universal header lists " + std::to_string(count) + " slices");
    checkSlices(file, count);
    std::string found;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = 8 + uint64_t(i) * kFatArchSize;
        uint32_t cpu = file.u32be(at, "the universal header's slice list");
        if (cpu == hostCpu)
            return file.sub(file.u32be(at + 8, "a slice"), file.u32be(at + 12, "a slice"),
                            "the " + cpuName(cpu) + " slice");
        found += (found.empty() ? "" : ", ") + cpuName(cpu);
    }
    fail("the universal file has no slice for " + cpuName(hostCpu) + " (it has " + found + ")");
}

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
    uint64_t nsects = c.u32(wide ? 64 : 48, "");
    const uint64_t first = wide ? 72 : 56, size = wide ? 80 : 68;
    if (nsects > (c.size - first) / size)
        fail("segment " + s.name + " lists more sections than its command holds");
    out->file.need(s.fileoff, s.filesize, "segment " + s.name);
    for (uint64_t i = 0; i < nsects; i++)
        decodeSection(*out, c, first + i * size, &s);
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
    if (c.size < 24 || nameOff < 24 || nameOff >= c.size)
        fail("a library command's name lies outside it");
    const void *nul = std::memchr(c.data + nameOff, 0, c.size - nameOff);
    if (nul == nullptr)
        fail("a library command's name has no terminating NUL");
    return std::string(reinterpret_cast<const char *>(c.data + nameOff));
}

void decodeLibrary(LoadCommands *out, uint32_t cmd, Bytes c)
{
    Library library{cmd, dylibName(c), c.u32(20, "a library command")};
    if (out->libraries.size() == kMaxLibraries)
        fail("the module links more than " + std::to_string(kMaxLibraries) + " libraries");
    out->libraries.push_back(library);
}

void decodeDyldInfo(LoadCommands *out, Bytes c)
{
    c.need(0, 48, "LC_DYLD_INFO");
    out->hasDyldInfo = true;
    Range *ranges[] = {&out->rebase, &out->bind, &out->weakBind, &out->lazyBind, &out->exportTrie};
    for (unsigned i = 0; i < 5; i++) {
        ranges[i]->offset = c.u32(8 + 8 * i, "LC_DYLD_INFO");
        ranges[i]->size = c.u32(12 + 8 * i, "LC_DYLD_INFO");
        out->file.need(ranges[i]->offset, ranges[i]->size, "the dyld information");
    }
}

// The symbol table and its strings inside the file, the strings ended by a NUL.
void checkSymbolTable(const LoadCommands &out, Bytes c)
{
    c.need(0, 24, "LC_SYMTAB");
    uint64_t symoff = c.u32(8, ""), nsyms = c.u32(12, ""), stroff = c.u32(16, ""),
             strsize = c.u32(20, "");
    out.file.need(symoff, nsyms * (out.is64 ? 16 : 12), "the symbol table");
    out.file.need(stroff, strsize, "the string table");
    if (strsize > 0 && out.file.data[stroff + strsize - 1] != 0)
        fail("the string table does not end with a NUL");
}

void checkLinkeditData(const LoadCommands &out, Bytes c, const char *what)
{
    c.need(0, 16, what);
    out.file.need(c.u32(8, what), c.u32(12, what), what);
}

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
    case LC_ID_DYLIB: dylibName(c); return;
    case LC_DYLD_INFO:
    case LC_DYLD_INFO_ONLY: return decodeDyldInfo(out, c);
    case LC_SYMTAB: return checkSymbolTable(*out, c);
    case LC_DYSYMTAB: return c.need(0, 80, "LC_DYSYMTAB");
    case LC_UUID: c.need(0, 24, "LC_UUID"), out->hasUuid = true; return;
    case LC_CODE_SIGNATURE:
        checkLinkeditData(*out, c, "the code signature");
        out->codeSignature = Range{c.u32(8, ""), c.u32(12, "")};
        return;
    case LC_FUNCTION_STARTS: return checkLinkeditData(*out, c, "the function starts");
    case LC_DATA_IN_CODE: return checkLinkeditData(*out, c, "the data-in-code table");
    case LC_DYLD_EXPORTS_TRIE:
        fail("the module uses LC_DYLD_EXPORTS_TRIE, which comes with chained fixups");
    case LC_DYLD_CHAINED_FIXUPS:
        fail("the module uses chained fixups, which this loader does "
             "not apply");
    default:
        if (cmd & LC_REQ_DYLD)
            fail("load command " + hex(cmd) + " is unknown");
    }
}

} // namespace

LoadCommands decodeLoadCommands(Bytes slice)
{
    LoadCommands out;
    out.file = slice;
    uint32_t magic = slice.u32(0, "the Mach-O header");
    if (magic != MH_MAGIC && magic != MH_MAGIC_64)
        fail("not a Mach-O image (magic " + hex(magic) + ")");
    out.is64 = magic == MH_MAGIC_64;
    out.pointerSize = out.is64 ? 8 : 4;
    out.cputype = slice.u32(4, "the Mach-O header");
    out.filetype = slice.u32(12, "the Mach-O header");
    uint32_t ncmds = slice.u32(16, "the Mach-O header");
    out.sizeofcmds = slice.u32(20, "the Mach-O header");
    const uint64_t first = out.is64 ? kHeaderSize64 : kHeaderSize32, end = out.headerEnd();
    slice.need(first, out.sizeofcmds, "the load commands");
    uint64_t pos = first;
    for (uint32_t i = 0; i < ncmds; i++) {
        const std::string which = "load command #" + std::to_string(i);
        if (end - pos < 8)
            fail(which + " would exceed sizeofcmds");
        uint32_t cmd = slice.u32(pos, which), size = slice.u32(pos + 4, which);
        if (size < 8)
            fail(which + " length too small");
        if (size > end - pos)
            fail(which + " would exceed sizeofcmds");
        if (size % out.pointerSize)
            fail(which + " length " + std::to_string(size) + " is not a multiple of " +
                 std::to_string(out.pointerSize));
        decodeCommand(&out, cmd, slice.sub(pos, size, which));
        pos += size;
    }
    return out;
}

std::vector<Fixup> decodeRebases(const LoadCommands &image)
{
    Stream s = streamOf(image, image.rebase, "rebase");
    const uint64_t ptr = image.pointerSize, mask = addressMask(image.pointerSize);
    std::vector<Fixup> out;
    Fixup next;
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
        case REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB: run(1, ptr + s.uleb()); break;
        case REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB: {
            uint64_t count = s.uleb();
            run(count, ptr + s.uleb());
            break;
        }
        default: fail("unknown rebase opcode " + hex(b));
        }
    }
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

std::vector<Fixup> decodeBinds(const LoadCommands &image)
{
    Stream s = streamOf(image, image.bind, "bind");
    const uint64_t ptr = image.pointerSize, mask = addressMask(image.pointerSize);
    std::vector<Fixup> out;
    Fixup next;
    next.kind = FixupKind::Bind, next.type = BIND_TYPE_POINTER;
    auto run = [&](uint64_t count, uint64_t stride) {
        if (next.symbol.empty())
            fail("a bind before any symbol name");
        next.count = count, next.stride = stride;
        out.push_back(next);
        next.offset = (next.offset + count * stride) & mask;
    };
    while (!s.atEnd()) {
        unsigned char b = s.byte();
        if (setBindState(s, b, &next, mask))
            continue;
        switch (b & BIND_OPCODE_MASK) {
        case BIND_OPCODE_DONE: return out;
        case BIND_OPCODE_ADD_ADDR_ULEB: next.offset = (next.offset + s.uleb()) & mask; break;
        case BIND_OPCODE_DO_BIND: run(1, ptr); break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB: run(1, ptr + s.uleb()); break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
            run(1, ptr + (b & BIND_IMMEDIATE_MASK) * ptr);
            break;
        case BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB: {
            uint64_t count = s.uleb();
            run(count, ptr + s.uleb());
            break;
        }
        default: fail("unknown bind opcode " + hex(b));
        }
    }
    return out;
}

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

std::vector<Fixup> decodeLazyBinds(const LoadCommands &image)
{
    Bytes stream =
        image.file.sub(image.lazyBind.offset, image.lazyBind.size, "the lazy bind information");
    std::vector<Fixup> out;
    uint32_t pos = 0;
    while (pos < stream.size) {
        if (stream.data[pos] == BIND_OPCODE_DONE) { // ends an entry, or pads the stream
            pos++;
            continue;
        }
        out.push_back(decodeLazyBindEntry(stream, pos, image.pointerSize, &pos));
    }
    return out;
}

} // namespace host::macho
