// The Mach-O loader: reads the file through bounds-checked views, maps the slice for this
// host's architecture, applies the dyld rebase and bind opcodes (binding lazy pointers at once
// too), protects each segment as its load command says, and looks entry points up in the
// export trie. It never trusts a size or an offset it has not checked against the bytes.
#include "MachOLoader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace host::macho {
namespace {

// The first two values are compared with a four-byte read in this host's byte order, while a
// universal header is stored big-endian and is therefore read through u32be.
constexpr uint32_t kMagic32 = 0xFEEDFACE, kMagic64 = 0xFEEDFACF, kFatMagic = 0xCAFEBABE;
// The 64-bit variants are the 32-bit number with 0x01000000 added: 7 is i386 and 0x01000007 is
// x86_64.
constexpr uint32_t kCpuI386 = 7, kCpuX86_64 = 0x01000007, kCpuArm64 = 0x0100000C;
constexpr uint32_t kDylib = 6, kBundle = 8;
constexpr uint32_t kLcSegment = 0x1, kLcSegment64 = 0x19, kLcLoadDylib = 0xC;
// The high bit marks a command that dyld must understand to load the image, so 0x80000022 is
// command 0x22 with that bit set. Both forms have the same layout and share one branch in
// readLayout.
constexpr uint32_t kLcDyldInfo = 0x22, kLcDyldInfoOnly = 0x80000022;
constexpr uint32_t kLcChainedFixups = 0x80000034, kLcExportsTrie = 0x80000033;
constexpr uint32_t kLcLoadWeakDylib = 0x80000018, kLcReexportDylib = 0x8000001F;
// Limits each segment's address and size as well as the whole span, which also keeps the sums in
// Mapper::map from overflowing.
constexpr size_t kMaxMapping = 64u << 20; // far beyond any plug-in

#if defined(__x86_64__)
constexpr uint32_t kHostCpu = kCpuX86_64;
constexpr uint32_t kHostMagic = kMagic64;
#elif defined(__i386__)
constexpr uint32_t kHostCpu = kCpuI386;
constexpr uint32_t kHostMagic = kMagic32;
#else
// Zero makes Image::load refuse every module before it reads any of it.
constexpr uint32_t kHostCpu = 0;
constexpr uint32_t kHostMagic = 0;
#endif

std::string cpuName(uint32_t cpu)
{
    switch (cpu) {
    case kCpuI386: return "i386";
    case kCpuX86_64: return "x86_64";
    case kCpuArm64: return "arm64";
    default: return "cpu type " + std::to_string(cpu);
    }
}

// Failures travel as this, caught once at the top of Image::load.
struct Malformed {
    // Image::load hands this text to its caller unchanged, so it must make sense without further
    // context.
    std::string what;
};
[[noreturn]] void fail(const std::string &what)
{
    throw Malformed{what};
}

// A bounds-checked view of bytes.
struct Bytes {
    // Borrowed, not owned: the buffer has to outlive the view and every view cut from it.
    const unsigned char *data;
    size_t size;

    void need(size_t offset, size_t length, const char *what) const
    {
        // Compares with size - offset rather than adding offset and length, since the sum could
        // wrap round. With size 100, offset 96 and length 8, only 4 bytes remain, so the read is
        // refused.
        if (offset > size || length > size - offset)
            fail(std::string("truncated: ") + what + " runs past the end of the file");
    }
    uint32_t u32(size_t offset, const char *what) const
    {
        need(offset, 4, what);
        uint32_t v;
        // Copied rather than read through a cast pointer, because file offsets need not be aligned
        // for a uint32_t.
        std::memcpy(&v, data + offset, 4);
        return v;
    }
    uint32_t u32be(size_t offset, const char *what) const
    {
        uint32_t v = u32(offset, what);
        return __builtin_bswap32(v);
    }
    uint64_t u64(size_t offset, const char *what) const
    {
        need(offset, 8, what);
        uint64_t v;
        std::memcpy(&v, data + offset, 8);
        return v;
    }
};

// A cursor over one of the opcode streams.
struct Stream {
    // Each read moves pos forward and none moves it past end; the opcode loops rely on this to
    // finish.
    const unsigned char *pos, *end;
    const char *name;

    bool atEnd() const { return pos >= end; }
    unsigned char byte()
    {
        if (pos >= end)
            fail(std::string("the ") + name + " stream ends in the middle of an opcode");
        return *pos++;
    }
    // Reads seven bits per byte, lowest group first, with the top bit meaning that more follow.
    // The bytes AC 02 give 0x2C + (2 << 7) = 300. A tenth byte, at shift 63, is still accepted and
    // an eleventh is refused, as a shift of 64 or more would be undefined.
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
    // As uleb, but bit 0x40 of the last byte is the sign. The single byte 78 has it set, so the
    // bits from 7 up are filled with ones and the result is -8.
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
        // After ten bytes shift is 70: every bit is already supplied, and shifting by that much
        // would be undefined.
        if (shift < 64 && (b & 0x40))
            value |= ~uint64_t(0) << shift;
        return int64_t(value);
    }
    std::string text()
    {
        const unsigned char *start = pos;
        while (pos < end && *pos)
            pos++;
        if (pos >= end)
            fail(std::string("a name in the ") + name + " stream has no terminating NUL");
        // The postfix increment gives the length without the NUL and still leaves pos just past
        // it, at the next item in the stream.
        return std::string(reinterpret_cast<const char *>(start), pos++ - start);
    }
};

// One segment command, widened to 64 bits for both formats. Offsets count from the start of the
// slice, not of the universal file.
struct Segment {
    std::string name;
    uint64_t vmaddr, vmsize, fileoff, filesize;
    uint32_t initprot;
};

// What the load commands say, for the slice being loaded.
struct Layout {
    // The chosen slice only; every offset below is relative to its first byte.
    Bytes file{nullptr, 0};
    bool is64 = false;
    // Kept in load-command order, empty segments included, because fix-up opcodes name a segment
    // by its index here.
    std::vector<Segment> segments;
    // Also in load-command order: bind ordinal 1 means the first entry, so resolve can check an
    // ordinal against the size.
    std::vector<std::string> libraries;
    uint32_t rebaseOff = 0, rebaseSize = 0, bindOff = 0, bindSize = 0;
    uint32_t lazyOff = 0, lazySize = 0, exportOff = 0, exportSize = 0;
    bool hasDyldInfo = false;
};

// Returns the whole file when it is not universal, leaving readLayout to judge the magic.
// Otherwise it returns a view of the slice for this host, or fails with a list of the
// architectures found.
Bytes pickSlice(Bytes file)
{
    if (file.size < 4)
        fail("truncated: too short for a Mach-O header");
    if (file.u32be(0, "the universal header") != kFatMagic)
        return file;
    uint32_t count = file.u32be(4, "the universal header");
    std::string found;
    for (uint32_t i = 0; i < count; i++) {
        // Slice entries are 20 bytes long and follow an 8-byte header. Entry 1 starts at 28, with
        // its cpu type at 28, its offset at 36 and its size at 40. An inflated count fails here as
        // soon as an entry passes the end of the file.
        size_t at = 8 + size_t(i) * 20;
        uint32_t cpu = file.u32be(at, "the universal header's slice list");
        uint32_t offset = file.u32be(at + 8, "the universal header's slice list");
        uint32_t size = file.u32be(at + 12, "the universal header's slice list");
        // As the Mac's loader does, a universal file with any slice cut short is refused.
        file.need(offset, size, ("the " + cpuName(cpu) + " slice").c_str());
        found += (found.empty() ? "" : ", ") + cpuName(cpu);
    }
    // The first pass has checked every slice's range, so the view built here needs no check of its
    // own.
    for (uint32_t i = 0; i < count; i++) {
        size_t at = 8 + size_t(i) * 20;
        if (file.u32be(at, "the universal header's slice list") == kHostCpu)
            return Bytes{file.data + file.u32be(at + 8, "the universal header's slice list"),
                         file.u32be(at + 12, "the universal header's slice list")};
    }
    fail("the universal file has no slice for " + cpuName(kHostCpu) + " (it has " +
         (found.empty() ? "none" : found) + ")");
}

// Collects what Mapper needs and checks each range against the slice, so that later steps can form
// pointers from these offsets directly.
Layout readLayout(Bytes slice)
{
    Layout out;
    out.file = slice;
    uint32_t magic = slice.u32(0, "the Mach-O header");
    if (magic != kMagic32 && magic != kMagic64)
        fail("not a Mach-O image (magic " + std::to_string(magic) + ")");
    uint32_t cpu = slice.u32(4, "the Mach-O header");
    // The magic must match as well as the cpu type, because the pointer size used by the fix-ups
    // is the host's own.
    if (cpu != kHostCpu || magic != kHostMagic)
        fail("the module is built for " + cpuName(cpu) + ", not for this host's " +
             cpuName(kHostCpu));
    out.is64 = magic == kMagic64;
    uint32_t filetype = slice.u32(12, "the Mach-O header");
    if (filetype != kDylib && filetype != kBundle)
        fail("file type " + std::to_string(filetype) + " is no loadable module (dylib or bundle)");
    uint32_t ncmds = slice.u32(16, "the Mach-O header");
    uint32_t sizeofcmds = slice.u32(20, "the Mach-O header");
    // The 64-bit header has one more four-byte field than the 32-bit one, so the commands start at
    // 32 instead of 28.
    size_t pos = out.is64 ? 32 : 28;
    slice.need(pos, sizeofcmds, "the load commands");
    size_t commandsEnd = pos + sizeofcmds;

    for (uint32_t i = 0; i < ncmds; i++) {
        // The subtraction cannot wrap: pos starts at or below commandsEnd and advances only by
        // sizes checked against what is left.
        if (commandsEnd - pos < 8)
            fail("load command " + std::to_string(i) + " runs past the load commands");
        uint32_t cmd = slice.u32(pos, "a load command");
        uint32_t size = slice.u32(pos + 4, "a load command");
        // A size below 8 could not hold the command's own two fields, and a size of zero would
        // leave pos where it is.
        if (size < 8 || size > commandsEnd - pos)
            fail("load command " + std::to_string(i) + " has a bad size");
        // Narrowing the view to this command means a short one fails its field reads instead of
        // picking up bytes of the next.
        Bytes command{slice.data + pos, size};
        if (cmd == kLcSegment || cmd == kLcSegment64) {
            Segment s;
            // The name field is 16 bytes and has no NUL when it is full; the 17th byte supplies
            // one.
            char name[17] = {};
            command.need(8, 16, "a segment command");
            std::memcpy(name, command.data + 8, 16);
            s.name = name;
            if (cmd == kLcSegment64) {
                s.vmaddr = command.u64(24, "a segment command");
                s.vmsize = command.u64(32, "a segment command");
                s.fileoff = command.u64(40, "a segment command");
                s.filesize = command.u64(48, "a segment command");
                s.initprot = command.u32(60, "a segment command");
            } else {
                s.vmaddr = command.u32(24, "a segment command");
                s.vmsize = command.u32(28, "a segment command");
                s.fileoff = command.u32(32, "a segment command");
                s.filesize = command.u32(36, "a segment command");
                s.initprot = command.u32(44, "a segment command");
            }
            // Mapper::map copies filesize bytes into room reserved from vmsize, so this check
            // keeps the copy inside its segment. It also means a segment with no memory has no
            // file bytes.
            if (s.filesize > s.vmsize)
                fail("segment " + s.name + " has more file bytes than memory");
            slice.need(s.fileoff, s.filesize, ("segment " + s.name).c_str());
            out.segments.push_back(s);
        } else if (cmd == kLcLoadDylib || cmd == kLcLoadWeakDylib || cmd == kLcReexportDylib) {
            uint32_t nameOff = command.u32(8, "a library command");
            if (nameOff >= size)
                fail("a library command's name lies outside it");
            const char *text = reinterpret_cast<const char *>(command.data + nameOff);
            // strnlen stops at the end of the command if the name has no NUL.
            out.libraries.emplace_back(text, strnlen(text, size - nameOff));
        } else if (cmd == kLcDyldInfo || cmd == kLcDyldInfoOnly) {
            out.hasDyldInfo = true;
            out.rebaseOff = command.u32(8, "LC_DYLD_INFO");
            out.rebaseSize = command.u32(12, "LC_DYLD_INFO");
            out.bindOff = command.u32(16, "LC_DYLD_INFO");
            out.bindSize = command.u32(20, "LC_DYLD_INFO");
            out.lazyOff = command.u32(32, "LC_DYLD_INFO");
            out.lazySize = command.u32(36, "LC_DYLD_INFO");
            out.exportOff = command.u32(40, "LC_DYLD_INFO");
            out.exportSize = command.u32(44, "LC_DYLD_INFO");
        } else if (cmd == kLcExportsTrie) {
            // Overwrites the same two fields as the dyld information command, so whichever of the
            // two comes later decides the export range.
            out.exportOff = command.u32(8, "LC_DYLD_EXPORTS_TRIE");
            out.exportSize = command.u32(12, "LC_DYLD_EXPORTS_TRIE");
        } else if (cmd == kLcChainedFixups) {
            fail("the module uses chained fixups, which this loader does not apply");
        }
        pos += size;
    }
    if (!out.hasDyldInfo)
        fail("the module has no dyld information (LC_DYLD_INFO)");
    if (out.segments.empty())
        fail("the module has no segments");
    // Checked once after the loop, when the final values are known. A range left at zero passes
    // and gives an empty stream.
    slice.need(out.rebaseOff, out.rebaseSize, "the rebase information");
    slice.need(out.bindOff, out.bindSize, "the bind information");
    slice.need(out.lazyOff, out.lazySize, "the lazy bind information");
    slice.need(out.exportOff, out.exportSize, "the export information");
    return out;
}

// Walks the export trie for one name; the symbol's offset from the image's header, or -1.
int64_t lookupExport(const std::string &trie, const std::string &name)
{
    const auto *data = reinterpret_cast<const unsigned char *>(trie.data());
    // node is an offset into the trie, and matched is how many characters of name the path so far
    // has spelled. Each descent consumes at least one character, so edges that form a cycle cannot
    // keep the walk going.
    size_t node = 0, matched = 0;
    for (int steps = 0; steps < 4096 && !trie.empty(); steps++) {
        Stream s{data + node, data + trie.size(), "export"};
        uint64_t infoSize = s.uleb();
        const unsigned char *info = s.pos;
        if (infoSize > uint64_t(s.end - s.pos))
            fail("an export trie node runs past its stream");
        // The whole name is spelled, so this node decides. Without export information it is merely
        // a prefix shared by longer names, and the symbol is absent.
        if (matched == name.size()) {
            if (infoSize == 0)
                return -1;
            Stream i{info, info + infoSize, "export"};
            uint64_t flags = i.uleb();
            if (flags & ~uint64_t(0x3)) // re-exports, resolvers: not what a plug-in exports
                fail("export " + name + " is not a plain symbol (flags " + std::to_string(flags) +
                     ")");
            return int64_t(i.uleb());
        }
        // Skips this node's own information to reach its list of edges.
        s.pos += infoSize;
        unsigned children = s.byte();
        bool descended = false;
        for (unsigned c = 0; c < children; c++) {
            std::string label = s.text();
            // Read even when the label does not match, because the next label starts after it.
            uint64_t child = s.uleb();
            // The first edge whose label continues the name is taken, with no backtracking. With
            // "_XPlugin" already matched, a label "Start" completes "_XPluginStart".
            if (!label.empty() && name.compare(matched, label.size(), label) == 0) {
                if (child == 0 || child >= trie.size())
                    fail("an export trie edge points outside the trie");
                matched += label.size();
                node = child;
                descended = true;
                break;
            }
        }
        if (!descended)
            return -1;
    }
    return -1;
}

// Maps, fixes up and protects one image.
class Mapper {
  public:
    // The steps depend on order: map sets the base and slide, rebase and bind then write into the
    // memory, and protect comes last. The layout is held by reference and must outlive this
    // object.
    Mapper(const Layout &layout) : l_(layout) {}

    void map(unsigned char **mapping, size_t *size, unsigned char **header)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        low_ = UINT64_MAX;
        uint64_t high = 0;
        // Finds the span of all segments that take up memory. Each address and size is limited
        // before they are added, so the end of a segment cannot overflow.
        for (const Segment &s : l_.segments) {
            if (s.vmsize == 0)
                continue;
            if (s.vmaddr % page)
                fail("segment " + s.name + " does not start on a page boundary");
            if (s.vmsize > kMaxMapping || s.vmaddr > kMaxMapping)
                fail("segment " + s.name + " is implausibly large");
            low_ = std::min(low_, s.vmaddr);
            high = std::max(high, s.vmaddr + s.vmsize);
        }
        if (low_ == UINT64_MAX)
            fail("the module has no segment with memory");
        // Rounded up to whole pages: a span of 0x5010 with 0x1000-byte pages becomes 0x6000.
        size_ = size_t((high - low_ + page - 1) / page * page);
        if (size_ > kMaxMapping)
            fail("the module's segments span more than 64 MiB");
        // One mapping holds all segments, so their distances from each other stay as linked.
        // Anonymous memory starts as zeros, which gives the part of a segment beyond its file
        // bytes its required contents, and it stays writable for the fix-ups.
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            fail("cannot map " + std::to_string(size_) + " bytes");
        // The caller gets the mapping at once, so that Image's destructor releases it if a later
        // step fails.
        base_ = static_cast<unsigned char *>(m);
        *mapping = base_;
        *size = size_;
        bool headerMapped = false;
        for (const Segment &s : l_.segments) {
            if (s.filesize)
                std::memcpy(at(s.vmaddr, s.filesize), l_.file.data + s.fileoff, s.filesize);
            // File offset 0 is where the Mach-O header lies, and exported offsets count from its
            // place in memory.
            if (s.fileoff == 0 && s.filesize > 0) {
                *header = at(s.vmaddr, 1);
                headerMapped = true;
            }
        }
        if (!headerMapped)
            fail("no segment maps the Mach-O header");
        // Added to an address as linked, this gives the address in memory. With low_ 0x1000 and a
        // base of 0x70000000, the slide is 0x6FFFF000 and a stored 0x1230 becomes 0x70000230.
        slide_ = uintptr_t(base_) - uintptr_t(low_);
    }

    // Runs the rebase opcodes, which move a small state (type, segment, offset) along and add the
    // slide to the pointers it passes.
    void rebase()
    {
        Stream s = stream(l_.rebaseOff, l_.rebaseSize, "rebase");
        unsigned type = 0, segment = 0;
        uint64_t offset = 0;
        auto apply = [&](uint64_t count, uint64_t skip) {
            for (uint64_t i = 0; i < count; i++) {
                // Checked for each slot, since the offset comes from the stream and changes with
                // every step.
                unsigned char *where = target(segment, offset, type == 2 ? 4 : sizeof(void *));
                if (type == 1) {
                    uintptr_t v;
                    std::memcpy(&v, where, sizeof v);
                    v += slide_;
                    std::memcpy(where, &v, sizeof v);
                } else if (type == 2) {
                    uint32_t v;
                    std::memcpy(&v, where, 4);
                    v += uint32_t(slide_);
                    std::memcpy(where, &v, 4);
                } else {
                    fail("rebase type " + std::to_string(type) + " is not supported");
                }
                // skip is the gap after the pointer, not the full stride. With 8-byte pointers,
                // offset 0x10, a count of 3 and a skip of 8 touch 0x10, 0x20 and 0x30 and leave
                // the offset at 0x40.
                offset += sizeof(void *) + skip;
            }
        };
        while (!s.atEnd()) {
            // The high half of the byte is the operation and the low half a small operand: 0x53 is
            // operation 0x50 with operand 3, which rebases three pointers in a row.
            unsigned char b = s.byte();
            unsigned op = b & 0xF0, imm = b & 0x0F;
            if (op == 0x00)
                break;
            else if (op == 0x10)
                type = imm;
            else if (op == 0x20)
                segment = imm, offset = s.uleb();
            else if (op == 0x30)
                offset += s.uleb();
            else if (op == 0x40)
                offset += imm * sizeof(void *);
            else if (op == 0x50)
                apply(imm, 0);
            else if (op == 0x60)
                apply(s.uleb(), 0);
            else if (op == 0x70)
                apply(1, s.uleb());
            else if (op == 0x80) {
                // Read in its own statement because the order in which call arguments are
                // evaluated is unspecified, and the count comes first in the stream.
                uint64_t count = s.uleb();
                apply(count, s.uleb());
            } else
                fail("unknown rebase opcode " + std::to_string(b));
        }
    }

    // Runs a bind stream: opcodes set the symbol, library, type, addend and place, and a bind
    // opcode writes the resolved address there. That state carries over from one bind to the next
    // until an opcode changes it. Both streams use the same opcodes and differ in how they treat a
    // zero byte.
    void bind(uint32_t off, uint32_t size, bool lazy, const unsigned char *header,
              const std::string &trie)
    {
        Stream s = stream(off, size, lazy ? "lazy bind" : "bind");
        int64_t ordinal = 0, addend = 0;
        unsigned type = 1, segment = 0, flags = 0;
        uint64_t offset = 0;
        std::string symbol;
        auto apply = [&](uint64_t count, uint64_t skip) {
            if (count > 0x100000)
                fail("an implausible bind count");
            for (uint64_t i = 0; i < count; i++) {
                if (symbol.empty())
                    fail("a bind before any symbol name");
                uintptr_t value = resolve(symbol, ordinal, flags, header, trie) + uintptr_t(addend);
                if (type == 1) {
                    std::memcpy(target(segment, offset, sizeof value), &value, sizeof value);
                } else if (type == 2) {
                    // This type has a four-byte slot, so only the low 32 bits of the address are
                    // stored.
                    uint32_t v = uint32_t(value);
                    std::memcpy(target(segment, offset, 4), &v, 4);
                } else {
                    fail("bind type " + std::to_string(type) + " is not supported");
                }
                offset += sizeof(void *) + skip;
            }
        };
        while (!s.atEnd()) {
            unsigned char b = s.byte();
            // Operation 0x30 holds small negative ordinals, extended from four bits: operand 0xE
            // becomes 0xFE, which is -2. Operation 0xB0 scales its operand by the pointer size, so
            // operand 2 with 8-byte pointers moves the offset 24 bytes on, counting the slot
            // itself.
            unsigned op = b & 0xF0, imm = b & 0x0F;
            if (op == 0x00) {
                // In the lazy stream a zero byte ends one symbol's entry and more may follow; in
                // the other stream it ends everything.
                if (!lazy)
                    break;
            } else if (op == 0x10)
                ordinal = imm;
            else if (op == 0x20)
                ordinal = int64_t(s.uleb());
            else if (op == 0x30)
                ordinal = imm == 0 ? 0 : int64_t(int8_t(0xF0 | imm));
            else if (op == 0x40)
                flags = imm, symbol = s.text();
            else if (op == 0x50)
                type = imm;
            else if (op == 0x60)
                addend = s.sleb();
            else if (op == 0x70)
                segment = imm, offset = s.uleb();
            else if (op == 0x80)
                offset += s.uleb();
            else if (op == 0x90)
                apply(1, 0);
            else if (op == 0xA0)
                apply(1, s.uleb());
            else if (op == 0xB0)
                apply(1, imm * sizeof(void *));
            else if (op == 0xC0) {
                uint64_t count = s.uleb();
                apply(count, s.uleb());
            } else
                fail("unknown bind opcode " + std::to_string(b));
        }
    }

    // Must follow all fix-ups, because a segment without write permission would fault on them.
    void protect()
    {
        for (const Segment &s : l_.segments) {
            if (s.vmsize == 0)
                continue;
            // The Mach-O bits are 1 for read, 2 for write and 4 for execute; they are translated
            // one by one rather than passed through.
            int prot = (s.initprot & 1 ? PROT_READ : 0) | (s.initprot & 2 ? PROT_WRITE : 0) |
                       (s.initprot & 4 ? PROT_EXEC : 0);
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            size_t length = size_t((s.vmsize + page - 1) / page * page);
            // The length is whole pages, capped at what remains of the mapping after the segment's
            // start.
            if (mprotect(at(s.vmaddr, 1), std::min(length, size_ - size_t(s.vmaddr - low_)), prot))
                fail("cannot protect segment " + s.name);
        }
    }

  private:
    const Layout &l_;
    unsigned char *base_ = nullptr;
    size_t size_ = 0;
    // The lowest segment address as linked; it corresponds to base_.
    uint64_t low_ = 0;
    uintptr_t slide_ = 0;

    // Turns an address as linked into a pointer, after checking that length bytes from there lie
    // inside the mapping. The tests run in an order that keeps each subtraction from wrapping.
    unsigned char *at(uint64_t vmaddr, uint64_t length)
    {
        if (vmaddr < low_ || vmaddr - low_ > size_ || length > size_ - (vmaddr - low_))
            fail("an address lies outside the module's segments");
        return base_ + (vmaddr - low_);
    }
    // Finds where a fix-up writes. The width is checked against the named segment itself, so a
    // fix-up cannot run over into its neighbour: in a segment of 0x1000 bytes, an 8-byte slot may
    // start no later than 0xFF8.
    unsigned char *target(unsigned segment, uint64_t offset, size_t width)
    {
        if (segment >= l_.segments.size())
            fail("a fix-up names segment " + std::to_string(segment) + ", which does not exist");
        const Segment &s = l_.segments[segment];
        if (offset > s.vmsize || width > s.vmsize - offset)
            fail("a fix-up lies outside segment " + s.name);
        return at(s.vmaddr + offset, width);
    }
    // Makes no check of its own, since readLayout has already held all these ranges against the
    // slice.
    Stream stream(uint32_t off, uint32_t size, const char *name)
    {
        return Stream{l_.file.data + off, l_.file.data + off + size, name};
    }
    uintptr_t resolve(const std::string &symbol, int64_t ordinal, unsigned flags,
                      const unsigned char *header, const std::string &trie)
    {
        if (ordinal == 0) { // this image: only what it exports itself
            int64_t offset = lookupExport(trie, symbol);
            if (offset < 0)
                fail("import " + symbol +
                     " is bound to the module itself, which does not "
                     "define it");
            // Trie offsets count from the header, so no slide is added.
            return uintptr_t(header) + uintptr_t(offset);
        }
        // The ordinal is only validated. Imports from every library, and those with ordinals -1
        // and -2, are looked up by name in the same table.
        if (ordinal > 0 && size_t(ordinal) > l_.libraries.size())
            fail("import " + symbol + " names library " + std::to_string(ordinal) +
                 ", which the module does not link");
        if (ordinal < -2)
            fail("import " + symbol + " has an unknown library ordinal");
        const void *address = resolveImport(symbol);
        if (address == nullptr) {
            if (flags & 0x1) // a weak import may stay null
                return 0;
            fail("cannot bind import " + symbol + ": the host provides no such symbol");
        }
        return reinterpret_cast<uintptr_t>(address);
    }
};

} // namespace

// A quick test of the first four bytes, with none of the checks that load makes; a match does not
// mean the module will load.
bool looksLikeMachO(const unsigned char *head, size_t size)
{
    if (size < 4)
        return false;
    uint32_t le;
    std::memcpy(&le, head, 4);
    return le == kMagic32 || le == kMagic64 || __builtin_bswap32(le) == kFatMagic;
}

// Returns the image ready to run, or null with the reason in *error; on success *error is left
// alone. The bytes are needed only during the call, because the segments and the export trie are
// copied out of them.
std::unique_ptr<Image> Image::load(const unsigned char *bytes, size_t size, std::string *error)
{
    std::unique_ptr<Image> image(new Image());
    try {
        if (kHostCpu == 0)
            fail("this host's architecture runs no Mac module");
        Layout layout = readLayout(pickSlice(Bytes{bytes, size}));
        // Copied before binding starts, since imports bound to the module itself are looked up in
        // it, and findExport needs it after the file's bytes are gone.
        image->exports_.assign(reinterpret_cast<const char *>(layout.file.data + layout.exportOff),
                               layout.exportSize);
        Mapper mapper(layout);
        mapper.map(&image->mapping_, &image->mappedSize_, &image->header_);
        mapper.rebase();
        mapper.bind(layout.bindOff, layout.bindSize, false, image->header_, image->exports_);
        mapper.bind(layout.lazyOff, layout.lazySize, true, image->header_, image->exports_);
        // Nothing may write fix-ups after this point.
        mapper.protect();
        // The export trie is walked now, so a malformed one is refused at load time.
        lookupExport(image->exports_, "_XPluginStart");
    } catch (const Malformed &m) {
        *error = m.what;
        return nullptr;
    }
    return image;
}

// Returns null for a name that is not exported. The pointer belongs to the mapping and is valid
// only as long as the Image.
void *Image::findExport(const std::string &name) const
{
    try {
        int64_t offset = lookupExport(exports_, name);
        // The header need not be at the start of the mapping, so its distance counts too. With the
        // header 0x1000 in, offset 0x500 and 0x2000 bytes mapped, 0x1500 lies inside.
        if (offset < 0 || uint64_t(header_ - mapping_) + uint64_t(offset) >= mappedSize_)
            return nullptr;
        return header_ + offset;
    } catch (const Malformed &) {
        // load walked the trie for one name only, so another name can still reach a malformed
        // node; that counts as not found.
        return nullptr;
    }
}

Image::~Image()
{
    // load can fail before anything is mapped, and then there is nothing to release.
    if (mapping_)
        munmap(mapping_, mappedSize_);
}

} // namespace host::macho
