// Our Mach-O loader judges a Mac module as the loader of each Mac system would: it refuses,
// with a message that names what is wrong, every module that loader would refuse or that
// would crash the host process on a Mac, loads every module it would load, and never crashes
// on one. Each case below alters the real built module (this host's slice of it) in one way
// and is tried under every system that runs the slice: refused where its rule holds, loaded
// where it does not. The tables follow the loader's files (hostdouble/macho/): LoadCommands
// the universal file, the load commands and their rules; Fixups the fix-up streams and their
// rules; Exports the export trie; CodeSignature the arm64 code signature.
#include "macho/MachOLoader.h"
#include "AlteredModule.h"
#include "loader/ModuleLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using host::macho::macosVersion;
using host::macho::MacSystem;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kCpuArm64 = 0x0100000C, kCpuPowerPc = 18;
#if defined(__aarch64__)
constexpr uint32_t kHostCpu = kCpuArm64;
#elif defined(__x86_64__)
constexpr uint32_t kHostCpu = 0x01000007;
#else
constexpr uint32_t kHostCpu = 7;
#endif
constexpr uint32_t kLcSegment = 0x1, kLcSegment64 = 0x19, kLcSymtab = 0x2, kLcLoadDylib = 0xC,
                   kLcDyldInfoOnly = 0x80000022, kLcDataInCode = 0x29, kLcDysymtab = 0xB,
                   kLcIdDylib = 0xD, kLcUuid = 0x1B, kLcCodeSignature = 0x1D,
                   kLcVersionMinMacosx = 0x24, kLcVersionMinIphoneos = 0x25, kLcBuildVersion = 0x32;
constexpr uint32_t kUnknownCommand = 0x7F; // no loader knows it, and none needs to
// An Intel Mac's page and Apple Silicon's; a universal file built here aligns every slice to
// the larger, which suits both.
constexpr uint64_t kIntelPage = 4096, kArm64Page = 16384;

constexpr uint64_t roundedUp(uint64_t size, uint64_t page)
{
    return (size + page - 1) / page * page;
}

uint32_t be32(const Bytes &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void putBe32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// This host's slice of the built module, as a thin file, with where its parts lie.
struct Module {
    Bytes bytes;
    uint32_t cpu = 0;
    bool is64 = false;
    struct Command {
        uint32_t cmd;
        size_t pos, size;
    };
    std::vector<Command> commands;

    static Module built()
    {
        std::ifstream in(PB_TEST_MODULE, std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Bytes slice = file;
        if (file.size() > 8 && be32(file, 0) == 0xCAFEBABE)
            for (uint32_t i = 0; i < be32(file, 4); i++)
                if (be32(file, 8 + 20 * i) == kHostCpu)
                    slice.assign(file.begin() + be32(file, 16 + 20 * i),
                                 file.begin() + be32(file, 16 + 20 * i) + be32(file, 20 + 20 * i));
        return parse(slice);
    }
    static Module parse(const Bytes &slice)
    {
        Module m;
        m.bytes = slice;
        m.cpu = m.u32(4);
        m.is64 = m.u32(0) == 0xFEEDFACF;
        for (size_t i = 0, pos = m.headerSize(); i < m.u32(16); i++, pos += m.u32(pos + 4))
            m.commands.push_back({m.u32(pos), pos, m.u32(pos + 4)});
        return m;
    }
    size_t headerSize() const { return is64 ? 32 : 28; }
    size_t commandsEnd() const { return headerSize() + u32(20); }
    bool arm64() const { return cpu == kCpuArm64; }
    bool has(uint32_t cmd) const
    {
        return std::any_of(commands.begin(), commands.end(),
                           [&](const Command &c) { return c.cmd == cmd; });
    }

    // Load commands changed in place: the later ones move up or down in the header's padding.
    Module &resizeCommand(uint32_t cmd, uint32_t size)
    {
        const Command c = command(cmd);
        const size_t end = commandsEnd();
        Bytes head(bytes.begin() + c.pos, bytes.begin() + c.pos + std::min(c.size, size_t(size)));
        head.resize(size, 0);
        Bytes tail(bytes.begin() + c.pos + c.size, bytes.begin() + end);
        std::fill(bytes.begin() + c.pos, bytes.begin() + end + std::max<int64_t>(0, size - c.size),
                  0);
        std::copy(head.begin(), head.end(), bytes.begin() + c.pos);
        std::copy(tail.begin(), tail.end(), bytes.begin() + c.pos + size);
        put32(c.pos + 4, size);
        put32(20, uint32_t(u32(20) + size - c.size));
        return *this = parse(bytes);
    }
    Module &appendCommand(const Bytes &c)
    {
        std::copy(c.begin(), c.end(), bytes.begin() + commandsEnd());
        put32(16, u32(16) + 1);
        put32(20, uint32_t(u32(20) + c.size()));
        return *this = parse(bytes);
    }
    Bytes commandBytes(uint32_t cmd) const
    {
        const Command &c = command(cmd);
        return Bytes(bytes.begin() + c.pos, bytes.begin() + c.pos + c.size);
    }
    // A command turned into one no loader knows, as if the module lacked it.
    Module &drop(uint32_t cmd) { return put32(command(cmd).pos, kUnknownCommand), *this; }
    uint32_t sdk() const
    {
        return has(kLcBuildVersion) ? u32(command(kLcBuildVersion).pos + 16)
                                    : u32(command(kLcVersionMinMacosx).pos + 12);
    }
    Module &setSdk(uint32_t version)
    {
        if (has(kLcBuildVersion))
            put32(command(kLcBuildVersion).pos + 16, version);
        else
            put32(command(kLcVersionMinMacosx).pos + 12, version);
        return *this;
    }
    // The arm64 slice's code directory: where its fields start.
    size_t codeSignature() const { return u32(command(kLcCodeSignature).pos + 8); }
    size_t codeDirectory() const { return codeSignature() + be32(bytes, codeSignature() + 16); }

    uint32_t u32(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes.at(at + 3) - 3, 4);
        return v;
    }
    Module &put32(size_t at, uint32_t v)
    {
        std::memcpy(&bytes.at(at + 3) - 3, &v, 4);
        return *this;
    }
    // A segment command's address-sized field: index 0 vmaddr, 1 vmsize, 2 fileoff, 3 filesize.
    void putSegmentField(const std::string &segment, int index, uint64_t v)
    {
        size_t at = this->segment(segment) + 24 + index * (is64 ? 8 : 4);
        std::memcpy(&bytes.at(at), &v, is64 ? 8 : 4);
    }
    uint64_t segmentField(const std::string &segment, int index) const
    {
        uint64_t v = 0;
        std::memcpy(&v, &bytes.at(this->segment(segment) + 24 + index * (is64 ? 8 : 4)),
                    is64 ? 8 : 4);
        return v;
    }
    size_t initprot(const std::string &segment) const
    {
        return this->segment(segment) + (is64 ? 60 : 44);
    }
    // Where in the file a symbol of the symbol table lies, by its address; 0 when it has none.
    size_t fileOffsetOfSymbol(const std::string &name) const
    {
        if (!has(kLcSymtab))
            return 0;
        const Command &symtab = command(kLcSymtab);
        const size_t symbols = u32(symtab.pos + 8), count = u32(symtab.pos + 12),
                     strings = u32(symtab.pos + 16), entry = is64 ? 16 : 12;
        for (size_t i = 0; i < count; i++) {
            const size_t at = symbols + i * entry;
            if (std::strcmp(reinterpret_cast<const char *>(&bytes[strings + u32(at)]),
                            name.c_str()) != 0)
                continue;
            uint64_t address = 0;
            std::memcpy(&address, &bytes[at + 8], is64 ? 8 : 4);
            for (const Command &c : commands) {
                if (c.cmd != kLcSegment && c.cmd != kLcSegment64)
                    continue;
                uint64_t vmaddr = 0, vmsize = 0, fileoff = 0;
                const size_t field = is64 ? 8 : 4;
                std::memcpy(&vmaddr, &bytes[c.pos + 24], field);
                std::memcpy(&vmsize, &bytes[c.pos + 24 + field], field);
                std::memcpy(&fileoff, &bytes[c.pos + 24 + 2 * field], field);
                if (address >= vmaddr && address - vmaddr < vmsize)
                    return size_t(fileoff + (address - vmaddr));
            }
        }
        return 0;
    }

    const Command &command(uint32_t cmd, int nth = 0) const
    {
        for (const Command &c : commands)
            if (c.cmd == cmd && nth-- == 0)
                return c;
        ADD_FAILURE() << "no load command " << cmd;
        return commands.front();
    }
    size_t segment(const std::string &name) const
    {
        for (const Command &c : commands)
            if ((c.cmd == kLcSegment || c.cmd == kLcSegment64) &&
                std::strncmp(reinterpret_cast<const char *>(&bytes[c.pos + 8]), name.c_str(), 16) ==
                    0)
                return c.pos;
        ADD_FAILURE() << "no segment " << name;
        return commands.front().pos;
    }
    // The flags word of a section header.
    size_t sectionFlags(const std::string &segment, const std::string &section) const
    {
        size_t seg = this->segment(segment);
        size_t first = seg + (is64 ? 72 : 56), size = is64 ? 80 : 68;
        for (size_t i = 0; i < u32(seg + (is64 ? 64 : 48)); i++)
            if (std::strncmp(reinterpret_cast<const char *>(&bytes[first + i * size]),
                             section.c_str(), 16) == 0)
                return first + i * size + (is64 ? 64 : 56);
        ADD_FAILURE() << "no section " << segment << "," << section;
        return 0;
    }
    // LC_DYLD_INFO's streams: 0 rebase, 1 bind, 2 weak bind, 3 lazy bind, 4 export.
    size_t streamField(int index) const { return command(kLcDyldInfoOnly).pos + 8 + 8 * index; }
    size_t streamStart(int index) const { return u32(streamField(index)); }
    unsigned segmentIndex(const std::string &name) const
    {
        unsigned index = 0;
        for (const Command &c : commands)
            if (c.cmd == kLcSegment || c.cmd == kLcSegment64) {
                if (c.pos == segment(name))
                    return index;
                index++;
            }
        return 0;
    }

    // Replaces the first occurrence of a text at or after `from`; the case fails when absent.
    Module &replace(const std::string &text, const std::string &with, size_t from = 0)
    {
        auto at = std::search(bytes.begin() + from, bytes.end(), text.begin(), text.end(),
                              [](unsigned char b, char c) { return b == uint8_t(c); });
        EXPECT_NE(at, bytes.end()) << text << " is not in the module";
        if (at != bytes.end())
            std::copy(with.begin(), with.end(), at);
        return *this;
    }
    // Writes an opcode stream over the start of stream `index`, which keeps its size. A rebase
    // or bind stream with too little room takes over the lazy-bind stream's, which is large.
    Module &overwriteStream(int index, const Bytes &stream)
    {
        if (index < 3 && stream.size() > u32(streamField(index) + 4)) {
            // As a linker sizes a stream: its bytes, padded to the pointer size.
            const uint32_t size = uint32_t(stream.size() + 7) / 8 * 8;
            EXPECT_LE(size, u32(streamField(3) + 4)) << "the stream is too long";
            put32(streamField(index), u32(streamField(3)));
            put32(streamField(index) + 4, size);
            put32(streamField(3) + 4, 0);
        }
        EXPECT_LE(stream.size(), u32(streamField(index) + 4)) << "the stream is too short";
        std::copy(stream.begin(), stream.end(), bytes.begin() + streamStart(index));
        return *this;
    }
    // The export trie's terminal node for a name: where its info (size, flags, address) starts.
    size_t exportNode(const std::string &name) const
    {
        const size_t trie = streamStart(4);
        size_t node = trie, matched = 0;
        while (matched < name.size()) {
            size_t p = node + 1 + bytes[node]; // one-byte info sizes in our modules' tries
            unsigned children = bytes[p++];
            bool descended = false;
            for (unsigned c = 0; c < children && !descended; c++) {
                std::string label(reinterpret_cast<const char *>(&bytes[p]));
                p += label.size() + 1;
                uint64_t child = 0;
                for (unsigned shift = 0;; shift += 7) {
                    child |= uint64_t(bytes[p] & 0x7F) << shift;
                    if (!(bytes[p++] & 0x80))
                        break;
                }
                if (name.compare(matched, label.size(), label) == 0)
                    matched += label.size(), node = trie + child, descended = true;
            }
            if (!descended) {
                ADD_FAILURE() << name << " is not exported";
                return trie;
            }
        }
        return node;
    }
};

Bytes uleb(uint64_t v)
{
    Bytes out;
    do {
        out.push_back(uint8_t((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
        v >>= 7;
    } while (v);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A universal file of copies of the slice, from 16 KiB in: one entry per {cpu, subtype, offset
// from 16 KiB, size (0: the slice's), the bytes there (null: the slice's)}. A copy of an
// entry's CPU says the entry's subtype in its header too; a PowerPC entry gets a big-endian
// PowerPC header; FAT_MAGIC_64 with `wide`. The header counts the first `counted` entries.
struct Entry {
    uint32_t cpu, subtype, offset, size = 0;
    const Bytes *bytes = nullptr;
};
Bytes universal(const Bytes &slice, std::vector<Entry> entries, bool wide = false,
                size_t counted = SIZE_MAX)
{
    Bytes out(kArm64Page, 0);
    putBe32(out, 0, wide ? 0xCAFEBABF : 0xCAFEBABE);
    putBe32(out, 4, uint32_t(std::min(counted, entries.size())));
    const size_t size = wide ? 32 : 20;
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        const Bytes &bytes = e.bytes ? *e.bytes : slice;
        const size_t at = 8 + size * i, offset = kArm64Page + e.offset;
        const uint32_t length = e.size ? e.size : uint32_t(bytes.size());
        putBe32(out, at, e.cpu);
        putBe32(out, at + 4, e.subtype);
        putBe32(out, at + (wide ? 12 : 8), uint32_t(offset));
        putBe32(out, at + (wide ? 20 : 12), length);
        putBe32(out, at + (wide ? 24 : 16), 12);
        out.resize(std::max(out.size(), offset + std::max<size_t>(length, bytes.size())));
        uint32_t cpu = 0;
        std::memcpy(&cpu, &bytes[4], 4);
        if (e.cpu == kCpuPowerPc) {
            putBe32(out, offset, 0xFEEDFACE);
            putBe32(out, offset + 4, kCpuPowerPc);
        } else if (e.cpu == cpu || e.bytes) {
            std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
            if (e.cpu == cpu)
                std::memcpy(&out[offset + 8], &e.subtype, 4);
        }
    }
    return out;
}

// The slice's own subtype.
uint32_t subtypeOf(const Module &m)
{
    return m.u32(8);
}

// An export trie with the one name, at the given address and flags.
Bytes trieWith(const std::string &name, uint8_t flags, uint64_t address)
{
    Bytes info = cat({{flags}, uleb(address)});
    Bytes root = cat({{0, 1}, Bytes(name.begin(), name.end()), {0}});
    uint64_t child = root.size() + 1;
    return cat({root, uleb(child), {uint8_t(info.size())}, info, {0}});
}

// The error of loading the bytes as `system`'s loader, "" when they load.
std::string loadError(const Bytes &bytes, const MacSystem &system)
{
    std::string error;
    auto module = pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error, &system);
    return module ? "" : error;
}

std::string loadError(const Bytes &bytes)
{
    return loadError(bytes, host::macho::systemForThisHost());
}

// On which systems a case's rule holds, given the module as built.
using Holds = std::function<bool(const MacSystem &, const Module &)>;
bool always(const MacSystem &, const Module &)
{
    return true;
}
bool never(const MacSystem &, const Module &)
{
    return false;
}
// A rule of every system from `first` on (and to `last`, when given).
Holds from(unsigned major, unsigned minor = 0)
{
    return [=](const MacSystem &s, const Module &) { return s.atLeast(major, minor); };
}
Holds within(uint32_t first, uint32_t last)
{
    return
        [=](const MacSystem &s, const Module &) { return s.version >= first && s.version <= last; };
}
// Classic dyld (dyld 2), which plays 10.6 to 11.
bool classicDyld(const MacSystem &s, const Module &)
{
    return !s.atLeast(12);
}
// Classic dyld's strict checks, switched on by the simulator's SDK: 10.12 on 10.12 to 10.14,
// 10.15 on 10.15 and 11.
bool strictClassic(const MacSystem &s, const Module &)
{
    const uint32_t sdk = s.simulatorSdk();
    return (s.atLeast(10, 12) && !s.atLeast(10, 15) && sdk >= macosVersion(10, 12)) ||
           (s.atLeast(10, 15) && !s.atLeast(12) && sdk >= macosVersion(10, 15));
}
// Segments that overlap in memory refused: by classic dyld from 10.10 (its slide), by dyld 4
// from 15.4 (its header policy).
bool segmentsOverlapRefused(const MacSystem &s, const Module &)
{
    return (s.atLeast(10, 10) && !s.atLeast(12)) || s.atLeast(15, 4);
}
// A universal file's slice list checked for duplicates and overlaps: 10.12 to 11, and 26.
bool universalSliceList(const MacSystem &s, const Module &)
{
    return (s.atLeast(10, 12) && !s.atLeast(12)) || s.atLeast(26);
}
// Whether a case moved the dyld-info streams out of file order (a stream with too little room
// takes the lazy-bind stream's), which classic dyld's strict checks refuse first. Read where
// the built module has its LC_DYLD_INFO_ONLY.
bool streamsOutOfOrder(const Module &good, const Bytes &broken)
{
    const size_t pos = good.command(kLcDyldInfoOnly).pos;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, &broken[at], 4);
        return v;
    };
    if (broken.size() < pos + 48 || u32(pos) != kLcDyldInfoOnly)
        return false;
    uint64_t after = 0;
    for (int i = 0; i < 5; i++) {
        const uint32_t offset = u32(pos + 8 + 8 * i), size = u32(pos + 12 + 8 * i);
        if (size == 0)
            continue;
        if (offset < after)
            return true;
        after = uint64_t(offset) + size;
    }
    return false;
}

struct Broken {
    const char *name;
    std::function<Bytes(Module)> breakIt;
    const char *message; // the refusal's words where the rule holds
    Holds holds = always;
    const char *arm64Message = nullptr; // where arm64's own rule speaks first
    // Where it loads, what the loaded image must then show, beyond loading.
    std::function<void(const Module &good, const host::macho::Image &)> whenLoaded = nullptr;
    // Where another rule speaks first, on the systems it names: its words.
    Holds otherRuleFirst = never;
    const char *otherRuleMessage = nullptr;
};

class MachOLoaderJudges : public ::testing::TestWithParam<Broken> {};

TEST_P(MachOLoaderJudges, AsEachSystemsLoader)
{
    Module good = Module::built();
    ASSERT_GT(good.bytes.size(), 4096u);
    ASSERT_EQ(loadError(good.bytes), "");
    // Signed again, as the arm64 slice must be: the case's fault is what the loader meets.
    Bytes broken = GetParam().breakIt(good);
    pbtest::resignArm64Slices(&broken);
    const char *message =
        good.arm64() && GetParam().arm64Message ? GetParam().arm64Message : GetParam().message;
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(good.cpu))
            continue;
        SCOPED_TRACE(system.name());
        if (strictClassic(system, good) && streamsOutOfOrder(good, broken)) {
            EXPECT_THAT(loadError(broken, system), HasSubstr("comes before"));
            continue;
        }
        if (GetParam().otherRuleFirst(system, good)) {
            EXPECT_THAT(loadError(broken, system), HasSubstr(GetParam().otherRuleMessage));
            continue;
        }
        if (GetParam().holds(system, good)) {
            EXPECT_THAT(loadError(broken, system), HasSubstr(message));
            continue;
        }
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(broken.begin(), broken.end()), &error, &system);
        EXPECT_EQ(error, "");
        if (module && GetParam().whenLoaded)
            GetParam().whenLoaded(good, *module->machoImage());
    }
}

// The module's own text, data and link-edit segments as the cases name them.
const char *kText = "__TEXT", *kData = "__DATA", *kLinkedit = "__LINKEDIT";

// A bind stream that binds `symbol` from library `ordinal` (or, for 0x3E, by flat lookup)
// into the slot at `offset` of segment `segment`, as a bind of `type` (1: a pointer).
Bytes bindStream(uint8_t ordinalOpcode, const std::string &symbol, unsigned segment,
                 uint64_t offset, uint8_t type = 1)
{
    return cat({{ordinalOpcode, 0x40},
                Bytes(symbol.begin(), symbol.end()),
                {0, uint8_t(0x50 | type), uint8_t(0x70 | segment)},
                uleb(offset),
                {0x90, 0x00}});
}

// The module with a symbol table of no entries, and none in the dynamic symbol table's parts.
Module &withoutSymbols(Module &m)
{
    m.put32(m.command(kLcSymtab).pos + 12, 0);
    for (size_t field = 8; field < 32; field += 4)
        m.put32(m.command(kLcDysymtab).pos + field, 0);
    return m;
}

// Where __LINKEDIT ends in the file, and where the page it ends in does.
uint64_t linkEditEnd(const Module &m)
{
    return m.segmentField(kLinkedit, 2) + m.segmentField(kLinkedit, 3);
}
uint64_t linkEditPageEnd(const Module &m)
{
    return roundedUp(linkEditEnd(m), 4096);
}

// The module with its symbol strings running on to `end` in the file.
Bytes stringsEndingAt(Module m, uint64_t end)
{
    const size_t symtab = m.command(kLcSymtab).pos;
    return m.put32(symtab + 20, uint32_t(end - m.u32(symtab + 16))), m.bytes;
}

// Where the module binds an import non-lazily: {segment, offset}, as the loader placed it.
std::pair<unsigned, uint64_t> bindSlotOf(const Module &m, const std::string &symbol)
{
    std::string error;
    auto module = pbtest::loadFromBytes(std::string(m.bytes.begin(), m.bytes.end()), &error);
    const host::macho::Image *image = module ? module->machoImage() : nullptr;
    const uintptr_t slot = image ? image->boundPointer(symbol) : 0;
    const auto segments = image ? image->mappedSegments() : decltype(image->mappedSegments()){};
    for (size_t i = 0; i < segments.size(); i++)
        if (slot >= segments[i].address && slot - segments[i].address < segments[i].size)
            return {unsigned(i), slot - segments[i].address};
    ADD_FAILURE() << symbol << " is not bound at load " << error;
    return {0, 0};
}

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

// The module's weak-bind stream made `stream`, in the lazy-bind stream's room (left empty),
// the header flagged MH_BINDS_TO_WEAK when `flagged`.
Bytes weakBindStream(Module m, const Bytes &stream, bool flagged)
{
    if (flagged)
        m.put32(24, m.u32(24) | 0x10000);
    m.put32(m.streamField(2), m.u32(m.streamField(3)));
    m.put32(m.streamField(2) + 4, m.u32(m.streamField(3) + 4));
    m.put32(m.streamField(3) + 4, 0);
    return m.overwriteStream(2, stream).bytes;
}

// Where __DATA,__data begins in its segment. No other fix-up of the module writes there after
// the weak binds: the lazy pointers, which dyld 4 binds last, lie in a section of their own.
uint64_t dataSectionOffset(const Module &m)
{
    uint64_t address = 0;
    std::memcpy(&address, &m.bytes[m.sectionFlags(kData, "__data") - (m.is64 ? 32 : 24)],
                m.is64 ? 8 : 4);
    return address - m.segmentField(kData, 0);
}

// The module's rebase stream moved where the lazy-bind stream was (left empty), its DONE
// followed by `after` bytes of padding: its own trailing zeros are its DONE and padding.
Bytes rebasesFollowedBy(Module m, size_t after)
{
    Bytes rebases(m.bytes.begin() + m.streamStart(0),
                  m.bytes.begin() + m.streamStart(0) + m.u32(m.streamField(0) + 4));
    while (!rebases.empty() && rebases.back() == 0)
        rebases.pop_back();
    rebases.resize(rebases.size() + 1 + after, 0);
    EXPECT_LE(rebases.size(), m.u32(m.streamField(3) + 4)) << "no room for the rebases";
    m.put32(m.streamField(0), m.u32(m.streamField(3)));
    m.put32(m.streamField(0) + 4, uint32_t(rebases.size()));
    m.put32(m.streamField(3) + 4, 0);
    std::copy(rebases.begin(), rebases.end(), m.bytes.begin() + m.streamStart(0));
    return m.bytes;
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

// A segment command appended after the others: `name` at `vmaddr`, of no memory, its
// `filesize` file bytes at `fileoff` (past the file's end: the file grown to hold them),
// mapping `initprot`; with a section of no size at `sectionAt`, unless that is 0.
Bytes withSegment(Module m, const char *name, uint64_t vmaddr, uint64_t fileoff, uint64_t filesize,
                  uint32_t initprot, uint64_t sectionAt = 0)
{
    const size_t section = sectionAt ? (m.is64 ? 80 : 68) : 0;
    Bytes c((m.is64 ? 72 : 56) + section, 0);
    const uint32_t head[] = {m.is64 ? kLcSegment64 : kLcSegment, uint32_t(c.size())};
    std::memcpy(&c[0], head, 8);
    std::memcpy(&c[8], name, std::strlen(name));
    const unsigned w = m.is64 ? 8 : 4;
    const uint64_t fields[] = {vmaddr, 0, fileoff, filesize};
    for (unsigned i = 0; i < 4; i++)
        std::memcpy(&c[24 + i * w], &fields[i], w);
    std::memcpy(&c[24 + 4 * w], &initprot, 4); // its maximum protection
    std::memcpy(&c[28 + 4 * w], &initprot, 4);
    if (sectionAt) {
        c[32 + 4 * w] = 1; // nsects
        std::memcpy(&c[c.size() - section + 16], name, std::strlen(name));
        std::memcpy(&c[c.size() - section + 32], &sectionAt, w);
    }
    if (fileoff + filesize > m.bytes.size())
        m.bytes.resize(fileoff + filesize, 0);
    return m.appendCommand(c).bytes;
}

// A segment moved in memory to `address`, its sections with it.
Bytes movedTo(Module m, const char *segment, uint64_t address)
{
    const uint64_t by = address - m.segmentField(segment, 0);
    const size_t at = m.segment(segment), first = at + (m.is64 ? 72 : 56);
    for (uint32_t i = 0; i < m.u32(at + (m.is64 ? 64 : 48)); i++) {
        const size_t addr = first + i * (m.is64 ? 80 : 68) + 32;
        if (m.is64) {
            uint64_t v;
            std::memcpy(&v, &m.bytes[addr], 8), v += by, std::memcpy(&m.bytes[addr], &v, 8);
        } else {
            m.put32(addr, m.u32(addr) + uint32_t(by));
        }
    }
    return m.putSegmentField(segment, 0, address), m.bytes;
}

// The module's __TEXT,__text grown by its segment's size, past the segment's end in memory
// and in the file.
Bytes textSectionGrownPastItsSegment(Module m)
{
    const size_t size = m.sectionFlags(kText, "__text") - (m.is64 ? 24 : 20);
    const uint64_t grown = m.segmentField(kText, 1);
    if (m.is64) {
        uint64_t v;
        std::memcpy(&v, &m.bytes[size], 8), v += grown, std::memcpy(&m.bytes[size], &v, 8);
    } else {
        m.put32(size, m.u32(size) + uint32_t(grown));
    }
    return m.bytes;
}

Broken loadCommandCases[] = {
    {"TruncatedHeader", [](Module m) { return Bytes(m.bytes.begin(), m.bytes.begin() + 20); },
     "truncated"},
    {"TruncatedSegments", [](Module m) { return Bytes(m.bytes.begin(), m.bytes.begin() + 6000); },
     "truncated"},
    {"NoSliceForThisHost",
     [](Module m) { return m.put32(4, 18), m.bytes; }, // relabelled as PowerPC
     "built for cpu type 18"},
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
    {"NoDynamicSymbolTable", [](Module m) { return m.drop(kLcDysymtab).bytes; }, "no LC_DYSYMTAB"},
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
    {"SegmentCommandOfTheOtherWidth",
     [](Module m) {
         return m.put32(m.segment(kLinkedit), m.is64 ? kLcSegment : kLcSegment64), m.bytes;
     },
     "-bit segment command in a"},
    // Known from 10.15; its trie read instead of LC_DYLD_INFO's from 12.
    {"ExportsTrieCommandBesideDyldInfo",
     [](Module m) { return withExportsTrieCommand(m, false); },
     "load command 0x80000033 is unknown", [](const MacSystem &s, const Module &) {
         return !s.atLeast(10, 15);
     }},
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
    {"ChainedFixups",
     [](Module m) { return m.put32(m.command(kLcDyldInfoOnly).pos, 0x80000034), m.bytes; },
     "chained fixups"},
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
    // Segments that overlap in memory: classic dyld slides them together from 10.10 and
    // refuses one below the pages of those before it; 10.6 to 10.9 and 12 to 15.3 map each
    // over the ones before, so __DATA at __TEXT's address leaves the entry points in __DATA.
    {"OverlappingSegments", [](Module m) { return movedTo(m, kData, m.segmentField(kText, 0)); },
     "overlap", segmentsOverlapRefused, nullptr, nullptr,
     [](const MacSystem &s, const Module &m) { return !segmentsOverlapRefused(s, m); },
     "entry point XPluginStart is exported inside __DATA"},
    {"SegmentsOverlappingByOneByte",
     [](Module m) {
         const uint64_t next = m.segmentField(m.is64 && m.arm64() ? "__DATA_CONST" : kData, 0);
         return m.putSegmentField(kText, 1, next - m.segmentField(kText, 0) + 1), m.bytes;
     },
     "overlap", segmentsOverlapRefused},
    // __LINKEDIT mapped at __DATA's address, over it: where that loads, the fix-ups into
    // __DATA would write read-only pages and fault.
    {"FixupsIntoPagesAReadOnlySegmentMapsOver",
     [](Module m) { return m.putSegmentField(kLinkedit, 0, m.segmentField(kData, 0)), m.bytes; },
     "overlap", segmentsOverlapRefused, nullptr, nullptr,
     [](const MacSystem &s, const Module &m) { return !segmentsOverlapRefused(s, m); },
     "mapped over it, leaves without write access"},
    // __LINKEDIT's file bytes begun a page early, inside __DATA's (its memory a page later):
    // refused by classic dyld's strict block and from 15.4.
    {"SegmentsOverlappingInTheFile",
     [](Module m) {
         const uint64_t page = m.arm64() ? kArm64Page : kIntelPage;
         m.putSegmentField(kLinkedit, 0, m.segmentField(kLinkedit, 0) + page);
         m.putSegmentField(kLinkedit, 1, m.segmentField(kLinkedit, 1) + page);
         m.putSegmentField(kLinkedit, 2, m.segmentField(kLinkedit, 2) - page);
         return m.putSegmentField(kLinkedit, 3, m.segmentField(kLinkedit, 3) + page), m.bytes;
     },
     "segments __DATA and __LINKEDIT overlap in the file",
     [](const MacSystem &s, const Module &m) { return strictClassic(s, m) || s.atLeast(15, 4); }},
    // __DATA of no file bytes, its offset inside __TEXT's: an empty range that only the header
    // policy counts as overlapping (strict classic dyld refuses its sections' bytes first).
    {"SegmentOfNoFileBytesInsideAnother",
     [](Module m) {
         m.putSegmentField(kData, 2, m.segmentField(kText, 2) + 0x1000);
         return m.putSegmentField(kData, 3, 0), m.bytes;
     },
     "segments __TEXT and __DATA overlap in the file", from(15, 4), nullptr, nullptr, strictClassic,
     "'s bytes run past segment __DATA's"},
    // Segment commands of no memory, appended after the others, which no loader maps but
    // each judges: one empty at the start of the file and of memory loads everywhere; inside
    // __TEXT's memory the header policy's Interval::overlaps counts it.
    {"AnEmptySegmentAtTheStart", [](Module m) { return withSegment(m, "__EMPTY", 0, 0, 0, 0); },
     "", never},
    {"AnEmptySegmentInsideText",
     [](Module m) { return withSegment(m, "__EMPTY", m.segmentField(kText, 0) + 0x100, 0, 0, 0); },
     "segments __TEXT and __EMPTY overlap in memory", from(15, 4)},
    // Unmapped file bytes past __LINKEDIT's, as a bitcode segment's: mapping --- they pass
    // the header policy; strict classic dyld wants __LINKEDIT's bytes last. Mapping r-- both
    // refuse them.
    {"UnmappedFileBytesAfterTheLinkEdit",
     [](Module m) { return withSegment(m, "__LLVM", 0, m.bytes.size(), 16, 0); },
     "segment __LINKEDIT's file bytes are not the last segment's", strictClassic},
    // Its section starting before it: the header policy, passing the segment over, asks
    // nothing of the section.
    {"UnmappedFileBytesWithASectionBeforeThem",
     [](Module m) {
         const uint64_t end = m.segmentField(kLinkedit, 0) + m.segmentField(kLinkedit, 1);
         return withSegment(m, "__LLVM", end, m.bytes.size(), 16, 0, end - 8);
     },
     "segment __LINKEDIT's file bytes are not the last segment's", strictClassic},
    {"UnmappedFileBytesMappingRead",
     [](Module m) { return withSegment(m, "__LLVM", 0, m.bytes.size(), 16, 1); },
     "has file bytes, no memory, and maps r--, not ---", from(15, 4), nullptr, nullptr,
     strictClassic, "segment __LLVM has less memory than file bytes"},
    // Unmapped bytes at the start of the file: classic dyld refuses a second segment there,
    // unreadable, from 10.12; the header policy passes it over, then finds the file ranges
    // overlap.
    {"UnmappedFileBytesAtTheStart",
     [](Module m) { return withSegment(m, "__LLVM", 0, 0, 16, 0); },
     "segments __TEXT and __LLVM overlap in the file", from(15, 4), nullptr, nullptr,
     within(macosVersion(10, 12), macosVersion(11)),
     "segment __LLVM maps the start of the file but is not readable"},
    // An empty __TEXT after the real one: the header policy judges the last one.
    {"AnEmptyTextAfterTheText",
     [](Module m) { return withSegment(m, kText, 0, 0, 0, 5); },
     "the header and load commands do not fit in segment __TEXT", from(15, 4)},
    // __LINKEDIT out of order now that it is no longer the last segment command.
    {"LinkEditOutOfOrderBeforeAnEmptySegment",
     [](Module m) {
         const uint64_t above = m.segmentField(kLinkedit, 0) + m.segmentField(kLinkedit, 1);
         return withSegment(Module::parse(movedTo(m, kData, roundedUp(above, kArm64Page))),
                            "__EMPTY", 0, 0, 0, 0);
     },
     "segment __LINKEDIT's address is out of order",
     [](const MacSystem &s, const Module &m) {
         return s.atLeast(15, 4) && m.sdk() >= macosVersion(10, 15);
     },
     nullptr, nullptr,
     [](const MacSystem &s, const Module &) { return s.atLeast(10, 10) && !s.atLeast(12); },
     "the segments before it, so the segments overlap"},
    // Strict classic dyld: an executable segment's memory and file bytes of one size.
    {"TextFileBytesShortOfItsMemory",
     [](Module m) { return m.putSegmentField(kText, 3, m.segmentField(kText, 3) - 1), m.bytes; },
     "segment __TEXT is executable, its memory and file bytes of different sizes", strictClassic},
    // Two segments of one name, for a module of SDK 26 (whose arm64 __DATA_CONST is refused
    // first).
    {"AnEmptyDataSegmentInAModuleOfSdk26",
     [](Module m) {
         if (m.is64)
             m.setSdk(macosVersion(26));
         return withSegment(m, kData, 0, 0, 0, 3);
     },
     "two segments are named __DATA",
     [](const MacSystem &s, const Module &m) { return m.is64 && !m.arm64() && s.atLeast(26); },
     nullptr, nullptr,
     [](const MacSystem &s, const Module &m) { return m.arm64() && s.atLeast(15, 4); },
     "segment __DATA_CONST is not flagged SG_READ_ONLY"},
    {"SegmentWrappingTheAddressSpace",
     [](Module m) {
         return m.putSegmentField(kLinkedit, 0, (m.is64 ? ~0ull : 0xFFFFFFFFull) - 0xFFF), m.bytes;
     },
     "wraps around"},
    {"FileOffsetNotCongruentToTheAddress",
     [](Module m) {
         m.putSegmentField(kLinkedit, 2, m.segmentField(kLinkedit, 2) + 8);
         return m.putSegmentField(kLinkedit, 3, m.segmentField(kLinkedit, 3) - 8), m.bytes;
     },
     "differ within a"},
    {"FileBytesPastMemoryWithinItsPage",
     [](Module m) {
         return m.putSegmentField(kLinkedit, 1, m.segmentField(kLinkedit, 3) - 1), m.bytes;
     },
     "file bytes but",
     [](const MacSystem &s, const Module &m) {
         return s.version == macosVersion(10, 11) || strictClassic(s, m) || s.atLeast(15, 4);
     }},
    // A section of __TEXT grown past its segment: its bytes run past the segment's (10.12 to
    // 11 refuse it for a strict simulator), its memory too (15.4 refuses it for a module of
    // SDK 11).
    {"SectionEndingPastItsSegment", [](Module m) { return textSectionGrownPastItsSegment(m); },
     "ends past its segment",
     [](const MacSystem &s, const Module &m) {
         return s.atLeast(15, 4) && m.sdk() >= macosVersion(11);
     },
     nullptr, nullptr, strictClassic, "section __TEXT,__text's bytes run past segment __TEXT's"},
    // The policy's end for a module of SDK 11 only: one of 10.15 loads on 15.4 and 26.
    {"SectionEndingPastItsSegmentInAModuleOfSdk10_15",
     [](Module m) { return textSectionGrownPastItsSegment(m.setSdk(macosVersion(10, 15))); }, "",
     never, nullptr, nullptr, strictClassic,
     "section __TEXT,__text's bytes run past segment __TEXT's"},
    // SDK 10.16 is of fall 2020, the policy's epoch.
    {"SectionEndingPastItsSegmentInAModuleOfSdk10_16",
     [](Module m) { return textSectionGrownPastItsSegment(m.setSdk(macosVersion(10, 16))); },
     "ends past its segment", from(15, 4), nullptr, nullptr, strictClassic,
     "section __TEXT,__text's bytes run past segment __TEXT's"},
    // A zero-fill section (no file bytes) moved a word before its segment: from 15.4 only.
    {"SectionStartingBeforeItsSegment",
     [](Module m) {
         const size_t addr =
             m.sectionFlags(kData, m.is64 ? "__common" : "__bss") - (m.is64 ? 32 : 24);
         const uint64_t before = m.segmentField(kData, 0) - 8;
         if (m.is64)
             std::memcpy(&m.bytes[addr], &before, 8);
         else
             m.put32(addr, uint32_t(before));
         return m.bytes;
     },
     "starts before its segment", from(15, 4)},
    {"NoSegmentNamedText",
     [](Module m) { return m.replace("__TEXT", "__CODE", m.segment(kText)).bytes; },
     "no segment named __TEXT", from(15, 4), nullptr, nullptr,
     // The i386 module's text relocations need the segment named __TEXT opened.
     [](const MacSystem &, const Module &m) { return !m.is64; }, "writes read-only memory"},
    {"ProtectionBitsBeyondRwx",
     [](Module m) { return m.put32(m.initprot(kData), m.u32(m.initprot(kData)) | 8), m.bytes; },
     "protection bits beyond read, write and execute"},
    {"SegmentWithoutRead", [](Module m) { return m.put32(m.initprot(kData), 2), m.bytes; },
     "without read access"},
    {"TextWritable",
     [](Module m) {
         return m.put32(m.initprot(kText), 7).put32(m.initprot(kText) - 4, 7), m.bytes;
     },
     "segment __TEXT maps rwx, not r-x",
     [](const MacSystem &s, const Module &m) {
         return m.arm64() || (m.is64 && s.atLeast(15, 4) && m.sdk() >= macosVersion(10, 15));
     },
     "segment __TEXT maps both writable and executable", nullptr,
     [](const MacSystem &s, const Module &m) { return !m.arm64() && strictClassic(s, m); },
     "segment __TEXT maps the start of the file but is writable"},
    {"LinkEditWritable",
     [](Module m) {
         return m.put32(m.initprot(kLinkedit), 3).put32(m.initprot(kLinkedit) - 4, 3), m.bytes;
     },
     "segment __LINKEDIT maps rw-, not r--",
     [](const MacSystem &s, const Module &m) {
         return m.is64 && s.atLeast(15, 4) && m.sdk() >= macosVersion(10, 11);
     }},
    // The policy compares the SDK's epoch: 10.x.4 is the spring before 10.x's fall, so
    // 10.15.4 is below __TEXT's fall 2019 and 10.11.4 below __LINKEDIT's fall 2015 (arm64's
    // own __TEXT rule holds whatever its SDK); 10.16 is fall 2020.
    {"TextWritableInAModuleOfSdk10_15_4",
     [](Module m) {
         m.setSdk(macosVersion(10, 15) | 4);
         return m.put32(m.initprot(kText), 7).put32(m.initprot(kText) - 4, 7), m.bytes;
     },
     "", [](const MacSystem &, const Module &m) { return m.arm64(); },
     "segment __TEXT maps both writable and executable", nullptr,
     [](const MacSystem &s, const Module &m) { return !m.arm64() && strictClassic(s, m); },
     "segment __TEXT maps the start of the file but is writable"},
    {"TextWritableInAModuleOfSdk10_16",
     [](Module m) {
         m.setSdk(macosVersion(10, 16));
         return m.put32(m.initprot(kText), 7).put32(m.initprot(kText) - 4, 7), m.bytes;
     },
     "segment __TEXT maps rwx, not r-x",
     [](const MacSystem &s, const Module &m) { return m.arm64() || (m.is64 && s.atLeast(15, 4)); },
     "segment __TEXT maps both writable and executable", nullptr,
     [](const MacSystem &s, const Module &m) { return !m.arm64() && strictClassic(s, m); },
     "segment __TEXT maps the start of the file but is writable"},
    {"LinkEditWritableInAModuleOfSdk10_11_4",
     [](Module m) {
         m.setSdk(macosVersion(10, 11) | 4);
         return m.put32(m.initprot(kLinkedit), 3).put32(m.initprot(kLinkedit) - 4, 3), m.bytes;
     },
     "", never},
    {"LinkEditWritableInAModuleOfSdk10_11",
     [](Module m) {
         m.setSdk(macosVersion(10, 11));
         return m.put32(m.initprot(kLinkedit), 3).put32(m.initprot(kLinkedit) - 4, 3), m.bytes;
     },
     "segment __LINKEDIT maps rw-, not r--",
     [](const MacSystem &s, const Module &m) { return m.is64 && s.atLeast(15, 4); }},
    {"LinkEditWritableInAModuleOfSdk10_10",
     [](Module m) {
         m.setSdk(macosVersion(10, 10));
         return m.put32(m.initprot(kLinkedit), 3).put32(m.initprot(kLinkedit) - 4, 3), m.bytes;
     },
     "", never},
    // The header policy's __DATA and __DATA_CONST for a module of SDK 26: rw-, and
    // __DATA_CONST flagged SG_READ_ONLY, which the arm64 slice's is not.
    {"DataExecutableInAModuleOfSdk26",
     [](Module m) {
         m.setSdk(macosVersion(26));
         return m.put32(m.initprot(kData), 7).put32(m.initprot(kData) - 4, 7), m.bytes;
     },
     "segment __DATA maps rwx, not rw-",
     [](const MacSystem &s, const Module &m) {
         return m.arm64() || (m.is64 && s.atLeast(15, 4));
     },
     "segment __DATA maps both writable and executable"},
    {"AModuleOfSdk26",
     [](Module m) {
         if (m.is64)
             m.setSdk(macosVersion(26));
         return m.bytes;
     },
     "segment __DATA_CONST is not flagged SG_READ_ONLY",
     [](const MacSystem &s, const Module &m) { return m.arm64() && s.atLeast(15, 4); }},
    {"AModuleOfSdk26WithADataConstFlaggedReadOnly",
     [](Module m) {
         if (!m.arm64())
             return m.bytes;
         m.setSdk(macosVersion(26));
         const size_t flags = m.segment("__DATA_CONST") + 68;
         return m.put32(flags, m.u32(flags) | 0x10), m.bytes;
     },
     "", never},
    // The header policy's segment order, of a module of SDK 10.15: __DATA moved above
    // __LINKEDIT, the last segment, which its loop never compares, loads; (arm64) __DATA_CONST
    // moved above it, so that __DATA comes below the one before it, does not. Classic dyld
    // slides them from 10.10 only in order.
    {"LastSegmentOutOfOrder",
     [](Module m) {
         const uint64_t above = m.segmentField(kLinkedit, 0) + m.segmentField(kLinkedit, 1);
         return movedTo(m, kData, roundedUp(above, kArm64Page));
     },
     "the segments before it, so the segments overlap",
     [](const MacSystem &s, const Module &) { return s.atLeast(10, 10) && !s.atLeast(12); }},
    {"SegmentOutOfOrder",
     [](Module m) {
         if (!m.arm64())
             return m.bytes;
         const uint64_t above = m.segmentField(kLinkedit, 0) + m.segmentField(kLinkedit, 1);
         return movedTo(m, "__DATA_CONST", roundedUp(above, kArm64Page));
     },
     "segment __DATA's address is out of order",
     [](const MacSystem &s, const Module &m) { return m.arm64() && s.atLeast(15, 4); }, nullptr,
     nullptr,
     [](const MacSystem &s, const Module &m) { return m.arm64() && !s.atLeast(12); },
     "the segments before it, so the segments overlap"},
    {"DataExecutable",
     [](Module m) {
         return m.put32(m.initprot(kData), 7).put32(m.initprot(kData) - 4, 7), m.bytes;
     },
     "segment __DATA maps both writable and executable",
     [](const MacSystem &, const Module &m) { return m.arm64(); }},
    // Classic dyld's checks of the symbol tables (10.12 to 11), in its 32-bit arithmetic: a
    // table's start against __LINKEDIT's start, its size against __LINKEDIT's size, the
    // strings' end against __LINKEDIT's last page (its end where the simulator is strict).
    {"SymbolTableInText",
     [](Module m) { return m.put32(m.command(kLcSymtab).pos + 8, 0x100), m.bytes; },
     "the symbol table at 0x100 underruns __LINKEDIT",
     within(macosVersion(10, 12), macosVersion(11))},
    // A table of no symbols: its start asked only on 10.12 (dyld-421.1 to dyld-519.2.2), its
    // end against the strings' start and its alignment on every system that asks them.
    {"EmptySymbolTableInText",
     [](Module m) { return withoutSymbols(m).put32(m.command(kLcSymtab).pos + 8, 0x100), m.bytes; },
     "the symbol table at 0x100 underruns __LINKEDIT",
     within(macosVersion(10, 12), macosVersion(10, 12))},
    {"EmptySymbolTableAfterItsStrings",
     [](Module m) {
         const size_t symtab = m.command(kLcSymtab).pos;
         return withoutSymbols(m).put32(symtab + 8, m.u32(symtab + 16) + 8), m.bytes;
     },
     "the symbol table overlaps the symbol strings", within(macosVersion(10, 12), macosVersion(11))},
    {"EmptySymbolTableMisaligned",
     [](Module m) {
         const size_t symtab = m.command(kLcSymtab).pos;
         m.setSdk(macosVersion(10, 15));
         return withoutSymbols(m).put32(symtab + 8, m.u32(symtab + 8) + 2), m.bytes;
     },
     "is not aligned", within(macosVersion(10, 15), macosVersion(11))},
    // No LC_SYMTAB: nothing of the tables is asked, nor the dynamic symbol table's parts.
    {"NoSymbolTable", [](Module m) { return m.drop(kLcSymtab).bytes; }, "", never},
    {"StringTableOverlappingTheSymbolTable",
     [](Module m) {
         // The strings begin inside the symbol table and end where they did.
         const size_t symtab = m.command(kLcSymtab).pos;
         const uint32_t stroff = m.u32(symtab + 8) + 16;
         m.put32(symtab + 20, m.u32(symtab + 20) + (m.u32(symtab + 16) - stroff));
         return m.put32(symtab + 16, stroff), m.bytes;
     },
     "the symbol table overlaps the symbol strings",
     within(macosVersion(10, 12), macosVersion(11))},
    {"SymbolTableInTextWhateverTheModulesSdk",
     [](Module m) {
         return m.setSdk(macosVersion(10, 11)).put32(m.command(kLcSymtab).pos + 8, 0x100), m.bytes;
     },
     "underruns __LINKEDIT", within(macosVersion(10, 12), macosVersion(11))},
    {"LinkEditPiecesOverlapping",
     [](Module m) {
         return m.put32(m.command(kLcDysymtab).pos + 56, m.u32(m.command(kLcSymtab).pos + 8)),
                m.bytes;
     },
     "", never},
    {"RebaseInformationAfterTheLazyBindInformation",
     [](Module m) { return rebasesFollowedBy(m, 0); }, "comes before", strictClassic},
    {"UndefinedSymbolsPastTheSymbolTable",
     [](Module m) {
         return m.put32(m.command(kLcDysymtab).pos + 28, m.u32(m.command(kLcSymtab).pos + 12) + 1),
                m.bytes;
     },
     "undefined symbols run past the symbol table", within(macosVersion(10, 12), macosVersion(11))},
    {"UndefinedSymbolsEachWithinTheSymbolTableButNotTogether",
     [](Module m) {
         // The undefined symbols begin at the table's end, as many as before: each index and
         // count is within the table, their sum is not.
         return m.put32(m.command(kLcDysymtab).pos + 24, m.u32(m.command(kLcSymtab).pos + 12)),
                m.bytes;
     },
     "", never},
    // Past the file: only 10.12 to 11 ask where the tables lie; no loader reads them at load.
    // 2^28 symbols are not too many, and 64-bit ones take 2^32 bytes: 0 in 32 bits.
    {"SymbolTablePastTheEnd",
     [](Module m) { return m.put32(m.command(kLcSymtab).pos + 12, 0x10000000), m.bytes; },
     "the symbol table overruns __LINKEDIT",
     [](const MacSystem &s, const Module &m) {
         return !m.is64 && s.atLeast(10, 12) && !s.atLeast(12);
     }},
    {"SymbolTableTooLarge",
     [](Module m) { return m.put32(m.command(kLcSymtab).pos + 12, 0x10000001), m.bytes; },
     "entries is too large", within(macosVersion(10, 12), macosVersion(11))},
    {"StringTableEndingAtLinkEditsLastPage",
     [](Module m) { return stringsEndingAt(m, linkEditPageEnd(m)); },
     "the symbol strings overrun __LINKEDIT",
     [](const MacSystem &s, const Module &m) {
         return strictClassic(s, m) && linkEditPageEnd(m) != linkEditEnd(m);
     }},
    {"StringTableEndingPastLinkEditsLastPage",
     [](Module m) { return stringsEndingAt(m, linkEditPageEnd(m) + 1); },
     "the symbol strings overrun __LINKEDIT", within(macosVersion(10, 12), macosVersion(11))},
    {"IndirectSymbolTablePastTheEnd",
     [](Module m) { return m.put32(m.command(kLcDysymtab).pos + 60, 0x10000000), m.bytes; },
     "the indirect symbol table overruns __LINKEDIT",
     within(macosVersion(10, 12), macosVersion(11))},
    // The indirect table's end against the strings' start: only where the simulator is strict.
    {"IndirectSymbolTableIntoTheStrings",
     [](Module m) {
         const size_t dysymtab = m.command(kLcDysymtab).pos;
         const uint32_t stroff = m.u32(m.command(kLcSymtab).pos + 16);
         return m.put32(dysymtab + 56, stroff + 4 - 4 * m.u32(dysymtab + 60)), m.bytes;
     },
     "the indirect symbol table overruns the symbol strings", strictClassic},
    {"StringTableWithoutANul",
     [](Module m) {
         size_t end = m.u32(m.command(kLcSymtab).pos + 16) + m.u32(m.command(kLcSymtab).pos + 20);
         return m.bytes[end - 1] = 'x', m.bytes;
     },
     // No loader reads the string table's end, nor do we.
     "", never},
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
    {"LibraryOfAnyVersion",
     [](Module m) { return m.put32(m.command(kLcLoadDylib, 1).pos + 20, 0xFFFFFFFF), m.bytes; },
     "Incompatible library version", within(macosVersion(10, 6), macosVersion(10, 7))},
    {"UniversalFileWithTwoSlicesOfOneSubtype",
     [](Module m) {
         return universal(
             m.bytes, {{m.cpu, subtypeOf(m), 0},
                       {m.cpu, subtypeOf(m), uint32_t(roundedUp(m.bytes.size(), kArm64Page))}});
     },
     "two slices for", universalSliceList},
    {"UniversalFileOfSixtyFourBitOffsets",
     [](Module m) {
         return universal(m.bytes, {{m.cpu, subtypeOf(m), 0}}, true);
     },
     "FAT_MAGIC_64", [](const MacSystem &s, const Module &) { return !s.atLeast(12); }},
    {"UniversalFileWithOverlappingSlices",
     [](Module m) {
         return universal(m.bytes,
                          {{kCpuPowerPc, 0, 0, kArm64Page + kIntelPage}, {m.cpu, subtypeOf(m), kArm64Page}});
     },
     "slices 0 and 1 overlap", universalSliceList},
    {"UniversalFileWithAMisalignedSlice",
     [](Module m) {
         return universal(m.bytes, {{m.cpu, subtypeOf(m), 16}});
     },
     "is not aligned"},
};

// The lazy-bind entry of _XPLMDebugString made to bind _strlen with an addend of 1, in its
// own bytes: the shorter name leaves room for SET_ADDEND_SLEB, and zeros fill the rest.
Bytes lazyEntryWithAnAddend(Module m)
{
    const std::string from("\x40_XPLMDebugString\0\x90\0", 20),
        to("\x40_strlen\0\x60\x01\x90\0\0\0\0\0\0\0\0", 20);
    return m.replace(from, to, m.streamStart(3)).bytes;
}

// The lazy-bind entry of _XPLMDebugString with its symbol opcode and name overwritten by
// repeats of its ordinal opcode: dyld 4 reads the stream as one, so the entry binds the symbol
// of the entry before it.
Bytes lazyEntryWithoutASymbol(Module m)
{
    const std::string from("\x40_XPLMDebugString\0", 18);
    const auto at =
        std::search(m.bytes.begin() + m.streamStart(3), m.bytes.end(), from.begin(), from.end(),
                    [](unsigned char b, char c) { return b == uint8_t(c); });
    EXPECT_NE(at, m.bytes.end());
    std::fill(at, at + 18, *(at - 1)); // BIND_OPCODE_SET_DYLIB_ORDINAL_*, as before it
    return m.bytes;
}

Broken fixupCases[] = {
    {"ImportTheSystemLacks",
     [](Module m) {
         return m
             .replace(std::string("_kCFAllocatorDefault\0", 21), "_kCFAllocatorDefaulX",
                      m.streamStart(1))
             .bytes;
     },
     "Symbol not found: _kCFAllocatorDefaulX"},
    {"ImportBoundFromALibraryThatLacksIt",
     [](Module m) {
         // Two-level: CoreFoundation's symbol looked for in libSystem (library 1), which lacks
         // it, though another library has it.
         auto [segment, offset] = bindSlotOf(m, "_kCFAllocatorDefault");
         return m.overwriteStream(1, bindStream(0x11, "_kCFAllocatorDefault", segment, offset))
             .bytes;
     },
     "Symbol not found: _kCFAllocatorDefault (expected in /usr/lib/libSystem.B.dylib)"},
    {"ImportBoundByWeakLookup",
     [](Module m) {
         auto [segment, offset] = bindSlotOf(m, "_kCFAllocatorDefault");
         return m.overwriteStream(1, bindStream(0x3D, "_kCFAllocatorDefault", segment, offset))
             .bytes;
     },
     "has the library ordinal -3, which",
     [](const MacSystem &s, const Module &) { return !s.atLeast(10, 14); }, nullptr, nullptr,
     // dyld 4 looks in the images flagged MH_WEAK_DEFINES only, and not at the system's.
     from(12), "Symbol not found: _kCFAllocatorDefault (expected in the images flagged"},
    {"DataMappedReadOnly", [](Module m) { return m.put32(m.initprot(kData), 1), m.bytes; },
     "writes read-only memory"},
    {"TextRebaseInASectionWithoutTheFlag",
     [](Module m) {
         // i386: the stubs lose S_ATTR_LOC_RELOC; 64-bit: a rebase moved into __TEXT, whose
         // flag dyld honours only for i386.
         for (const char *section : {"__stubs", "__stub_helper"})
             m.put32(m.sectionFlags(kText, section),
                     m.is64 ? m.u32(m.sectionFlags(kText, section)) | 0x100
                            : m.u32(m.sectionFlags(kText, section)) & ~0x100u);
         if (m.is64)
             m.overwriteStream(0, {0x11, 0x20, 0x00, 0x51, 0x00});
         return m.bytes;
     },
     "writes read-only memory"},
    {"TextRebaseInASegmentNotNamedText",
     [](Module m) {
         // Only the segment named __TEXT is ever opened, whatever its sections' flags.
         m.replace("__TEXT", "__CODE", m.segment(kText));
         for (const char *section : {"__stubs", "__stub_helper"})
             m.put32(m.sectionFlags("__CODE", section),
                     m.u32(m.sectionFlags("__CODE", section)) | 0x100);
         if (m.is64)
             m.overwriteStream(0, {0x11, 0x20, 0x00, 0x51, 0x00});
         return m.bytes;
     },
     "writes read-only memory", always, nullptr, nullptr, from(15, 4), "no segment named __TEXT"},
    {"TextBindInASectionWithTheFlag",
     [](Module m) {
         // i386 text opened for a bind by S_ATTR_EXT_RELOC: from 10.7 on, never on 10.6.
         const size_t flags = m.sectionFlags(kText, "__text");
         m.put32(flags, m.u32(flags) | 0x200);
         const uint64_t at = m.u32(flags - (m.is64 ? 32 : 24)) - m.segmentField(kText, 0);
         return m.overwriteStream(1, bindStream(0x3E, "_strlen", m.segmentIndex(kText), at)).bytes;
     },
     "writes read-only memory",
     [](const MacSystem &s, const Module &m) { return m.is64 || !s.atLeast(10, 7); }},
    // A text bind and a text rebase (absolute 32-bit addresses) into __DATA's first word:
    // classic dyld writes them wherever writable, dyld 4 as pointers whatever their type.
    // Either rebase adds the slide to the whole pointer.
    {"TextBindIntoData",
     [](Module m) {
         return m.overwriteStream(1, bindStream(0x3E, "_strlen", m.segmentIndex(kData), 0, 2))
             .bytes;
     },
     "", never},
    {"TextRebaseIntoData",
     [](Module m) {
         const Bytes rebase = cat({{0x12, uint8_t(0x20 | m.segmentIndex(kData))},
                                   uleb(dataSectionOffset(m)),
                                   {0x51, 0x00}});
         return m.overwriteStream(0, rebase).bytes;
     },
     "", never, nullptr,
     [](const Module &good, const host::macho::Image &image) {
         const uint64_t offset = dataSectionOffset(good), width = good.is64 ? 8 : 4;
         for (const auto &segment : image.mappedSegments()) {
             if (segment.name != kData)
                 continue;
             uintptr_t before = 0, after = 0;
             std::memcpy(&before, &good.bytes[good.segmentField(kData, 2) + offset], width);
             std::memcpy(&after, reinterpret_cast<const void *>(segment.address + offset), width);
             EXPECT_EQ(after, before + (segment.address - good.segmentField(kData, 0)));
         }
     }},
    {"TextRebaseWhereTheMaximumProtectionLacksWrite",
     [](Module m) { return m.put32(m.initprot(kText) - 4, 5), m.bytes; }, "", never},
    {"WeakDefinitionBind",
     [](Module m) {
         // _strlen weakly bound into the first word of __DATA,__data, in an image that says it
         // binds to weak definitions; coalesced with the process's own definition.
         Bytes weak = cat({{0x40},
                           Bytes{'_', 's', 't', 'r', 'l', 'e', 'n', 0},
                           {0x51, uint8_t(0x70 | m.segmentIndex(kData))},
                           uleb(dataSectionOffset(m)),
                           {0x90, 0x00}});
         m.put32(24, m.u32(24) | 0x10000); // MH_BINDS_TO_WEAK
         m.put32(m.streamField(2), m.u32(m.streamField(3)));
         m.put32(m.streamField(2) + 4, m.u32(m.streamField(3) + 4));
         m.put32(m.streamField(3) + 4, 0);
         return m.overwriteStream(2, weak).bytes;
     },
     "", never, nullptr,
     [](const Module &good, const host::macho::Image &image) {
         // What a plain bind of _strlen writes is the process's definition.
         Module plain = good;
         plain.overwriteStream(
             1, bindStream(0x3E, "_strlen", good.segmentIndex(kData), dataSectionOffset(good)));
         Bytes bytes = plain.bytes;
         pbtest::resignArm64Slices(&bytes);
         std::string error;
         auto bound = pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error);
         ASSERT_TRUE(bound) << error;
         const uintptr_t strlenThere = bound->machoImage()->boundPointer("_strlen");
         ASSERT_NE(strlenThere, 0u);
         uintptr_t definition = 0, coalesced = 0;
         std::memcpy(&definition, reinterpret_cast<const void *>(strlenThere), good.is64 ? 8 : 4);
         for (const auto &segment : image.mappedSegments())
             if (segment.name == kData)
                 std::memcpy(
                     &coalesced,
                     reinterpret_cast<const void *>(segment.address + dataSectionOffset(good)),
                     good.is64 ? 8 : 4);
         EXPECT_EQ(coalesced, definition) << "the weak bind was not coalesced";
     }},
    // An image flagged neither MH_WEAK_DEFINES nor MH_BINDS_TO_WEAK: classic dyld never reads
    // its weak-bind stream, so a bad one loads and a good one binds nothing; dyld 4 reads it.
    {"WeakBindStreamOfAnUnknownOpcodeUnflagged",
     [](Module m) {
         return weakBindStream(m, {0xE0, 0x00}, false);
     },
     "bind opcode 0xe0", from(12)},
    {"WeakBindStreamOfAnUnknownOpcodeFlagged",
     [](Module m) {
         return weakBindStream(m, {0xE0, 0x00}, true);
     },
     "bind opcode 0xe0"},
    {"BindIntoTheLinkEditSegment",
     [](Module m) {
         return m.overwriteStream(1, bindStream(0x3E, "_strlen", m.segmentIndex(kLinkedit), 0))
             .bytes;
     },
     "a bind at __LINKEDIT"},
    {"PointerStraddlingTwoSlots",
     [](Module m) {
         Bytes at = {0x11, uint8_t(0x20 | m.segmentIndex(kData)), 0x02, 0x51, 0x00};
         return m.overwriteStream(0, at).bytes;
     },
     "straddles two pointer slots"},
    {"RebaseOfThePcRelativeType",
     [](Module m) {
         Bytes at = {0x13, uint8_t(0x20 | m.segmentIndex(kData)), 0x00, 0x51, 0x00};
         return m.overwriteStream(0, at).bytes;
     },
     "bad rebase type 3", classicDyld},
    {"BindOfAnUnknownType",
     [](Module m) {
         return m.overwriteStream(1, bindStream(0x3E, "_strlen", m.segmentIndex(kData), 0, 4))
             .bytes;
     },
     "bad bind type 4", classicDyld},
    {"RunOfRebasesThatWraps",
     [](Module m) {
         Bytes run = cat({{0x11, uint8_t(0x20 | m.segmentIndex(kData)), 0x00, 0x80},
                          uleb(uint64_t(1) << 62),
                          uleb(~uint64_t(0) - 7),
                          {0x00}});
         return m.overwriteStream(0, run).bytes;
     },
     "overlap or wrap around"},
    {"RebaseOutsideItsSegment",
     [](Module m) {
         Bytes at = cat({{0x11, uint8_t(0x20 | m.segmentIndex(kData))},
                         uleb(m.segmentField(kData, 1)),
                         {0x51, 0x00}});
         return m.overwriteStream(0, at).bytes;
     },
     "lies outside segment __DATA"},
    {"BindsThatNameMoreSlotsThanTheSegmentsHold",
     [](Module m) {
         // The lazy-bind stream's room, taken over by a bind stream that binds all of
         // __DATA again and again.
         Bytes stream = {0x3E, 0x40, '_', 's', 't', 'r', 'l', 'e', 'n', 0, 0x51};
         Bytes all = cat({{uint8_t(0x70 | m.segmentIndex(kData)), 0x00, 0xC0},
                          uleb(m.segmentField(kData, 1) / (m.is64 ? 8 : 4)),
                          {0x00}});
         for (int i = 0; i < 12; i++)
             stream = cat({stream, all});
         stream.push_back(0x00);
         m.put32(m.streamField(1), m.u32(m.streamField(3)));
         m.put32(m.streamField(1) + 4, m.u32(m.streamField(3) + 4));
         m.put32(m.streamField(3) + 4, 0);
         return m.overwriteStream(1, stream).bytes;
     },
     "name more slots than the module's segments hold"},
    // dyld 4 allows 15 bytes of padding after the rebase stream's DONE, and refuses more.
    {"RebaseStreamWith15BytesAfterItsDone", [](Module m) { return rebasesFollowedBy(m, 15); }, "",
     never},
    {"RebaseStreamWith16BytesAfterItsDone", [](Module m) { return rebasesFollowedBy(m, 16); },
     "16 bytes follow its DONE", from(12)},
    {"UnknownRebaseOpcode", [](Module m) { return m.overwriteStream(0, {0xF0}).bytes; },
     "unknown rebase opcode 0xf0"},
    {"OverlongNumberInAStream",
     [](Module m) {
         return m.overwriteStream(0, cat({{0x21}, Bytes(10, 0xFF), {0x01}})).bytes;
     },
     "an over-long number in the rebase stream"},
    {"StreamEndingInAnOpcode",
     [](Module m) {
         m.put32(m.streamField(0) + 4, 2);
         return m.overwriteStream(0, {0x21, 0x80}).bytes;
     },
     "the rebase stream ends in the middle of an opcode"},
    {"NameWithoutANulInAStream",
     [](Module m) {
         m.put32(m.streamField(1) + 4, 4);
         return m.overwriteStream(1, {0x11, 0x40, '_', 'x'}).bytes;
     },
     "a name in the bind stream has no terminating NUL"},
    // From 12 an entry without a symbol takes the one's before it: that import is bound twice
    // at load. (Before, the entry is read at its first call only.)
    {"LazyBindEntryWithoutASymbol", [](Module m) { return lazyEntryWithoutASymbol(m); }, "", never,
     nullptr,
     [](const Module &, const host::macho::Image &image) {
         if (!image.system().atLeast(12))
             return;
         const auto &bound = image.lazyBindsAtLoad();
         EXPECT_EQ(std::count(bound.begin(), bound.end(), "_XPLMDebugString"), 0);
         std::map<std::string, int> times;
         for (const std::string &symbol : bound)
             times[symbol]++;
         EXPECT_EQ(std::count_if(times.begin(), times.end(), [](auto &t) { return t.second == 2; }),
                   1);
     }},
    // dyld 4 reads the lazy-bind stream while it has opcodes and binds only at a DO_BIND: a
    // stream ending in an opcode that only sets state binds nothing more.
    {"LazyBindStreamEndingInState",
     [](Module m) {
         const size_t last = m.streamStart(3) + m.u32(m.streamField(3) + 4) - 1;
         EXPECT_EQ(m.bytes.at(last), 0) << "the lazy-bind stream ends in its padding";
         return m.bytes[last] = 0x11, m.bytes; // BIND_OPCODE_SET_DYLIB_ORDINAL_IMM (1)
     },
     "", never},
    // A lazy import of the ordinal -3 that no image flagged MH_WEAK_DEFINES defines: dyld 4
    // refuses it at load, where a missing import of another ordinal is left to stop its
    // first call.
    {"LazyBindByWeakLookupNotFound",
     [](Module m) {
         const std::string from("\x40_XPLMDebugString\0", 18);
         const auto at =
             std::search(m.bytes.begin() + m.streamStart(3), m.bytes.end(), from.begin(),
                         from.end(), [](unsigned char b, char c) { return b == uint8_t(c); });
         EXPECT_NE(at, m.bytes.end());
         return *(at - 1) = 0x3D, m.bytes; // BIND_OPCODE_SET_DYLIB_SPECIAL_IMM (-3)
     },
     "Symbol not found: _XPLMDebugString, a lazy import of the library ordinal -3", from(12)},
    // dyld 2 reads a lazy-bind entry only at its import's first call, and passes a type over;
    // dyld 4 reads them all at load, and refuses one.
    {"LazyBindEntryWithAType", [](Module m) { return m.overwriteStream(3, {0x51}).bytes; },
     "bad lazy bind opcode 0x51", from(12)},
    // dyld 4 binds the entry with its addend at load; dyld 2's binder refuses it at the first
    // call (LazyEntryWithAnAddend below).
    {"LazyBindEntryWithAnAddend", [](Module m) { return lazyEntryWithAnAddend(m); }, "", never,
     nullptr,
     [](const Module &, const host::macho::Image &image) {
         if (!image.system().atLeast(12))
             return;
         uintptr_t bound = 0;
         std::memcpy(&bound, reinterpret_cast<const void *>(image.lazyPointer("_strlen")),
                     sizeof bound);
         EXPECT_EQ(bound, reinterpret_cast<uintptr_t>(&strlen) + 1);
     }},
};

Broken exportCases[] = {
    {"MissingEntryPoint",
     [](Module m) { return m.replace(std::string("Enable\0", 7), "Enablf").bytes; },
     "missing entry point XPluginEnable"},
    {"EntryPointInData",
     [](Module m) {
         return m.overwriteStream(4, trieWith("_XPluginStart", 0, m.segmentField(kData, 0))).bytes;
     },
     "entry point XPluginStart is exported inside __DATA, which is not code"},
    {"EntryPointInLinkEdit",
     [](Module m) {
         return m.overwriteStream(4, trieWith("_XPluginStart", 0, m.segmentField(kLinkedit, 0)))
             .bytes;
     },
     "exported inside __LINKEDIT"},
    {"EntryPointThreadLocal",
     [](Module m) { return m.overwriteStream(4, trieWith("_XPluginStart", 1, 0x1000)).bytes; },
     "exported as a thread-local variable"},
    {"EntryPointAbsolute",
     [](Module m) { return m.overwriteStream(4, trieWith("_XPluginStart", 2, 0x1000)).bytes; },
     "exported as an absolute address"},
    {"TrieWithACycle",
     [](Module m) {
         // The root's edge "_X" leads to node 7, whose edge "P" leads to node 7 again.
         return m.overwriteStream(4, {0, 1, '_', 'X', 0, 7, 0, 0, 1, 'P', 0, 7, 0}).bytes;
     },
     "malformed trie child, cycle"},
    {"TrieOfEmptyEdges",
     [](Module m) {
         // Empty labels match any rest of a name: the root's leads to node 4, whose 40 empty
         // edges each lead back to it, a cycle too (however many there are).
         Bytes trie = {0, 1, 0, 4, 0, 40};
         for (int i = 0; i < 40; i++)
             trie = cat({trie, {0, 4}});
         return m.overwriteStream(4, trie).bytes;
     },
     "malformed trie child, cycle"},
};

// The arm64 slice's code signature; the other slices carry none, and load unchanged.
bool arm64Only(const MacSystem &, const Module &m)
{
    return m.arm64();
}

// The arm64 slice's code signature replaced by `blob`, padded to 16 bytes as the linker pads
// it; the signature still ends the file and __LINKEDIT, whose memory is its new file size,
// `pageRounded` to arm64's page or exact.
Module &withSignatureBlob(Module &m, Bytes blob, bool pageRounded)
{
    blob.resize(roundedUp(blob.size(), 16));
    m.bytes.resize(m.codeSignature());
    m.bytes.insert(m.bytes.end(), blob.begin(), blob.end());
    m.put32(m.command(kLcCodeSignature).pos + 12, uint32_t(blob.size()));
    const uint64_t linkedit = m.segmentField(kLinkedit, 2), size = m.bytes.size() - linkedit;
    m.putSegmentField(kLinkedit, 3, size);
    m.putSegmentField(kLinkedit, 1, pageRounded ? roundedUp(size, kArm64Page) : size);
    return m;
}

// The arm64 slice's signature with a second code directory after the first, in slot 0x1000:
// a copy of the first, altered by `alter` (given the copy's offset). The signature, and with
// it __LINKEDIT, grows to hold it.
Module withSecondCodeDirectory(Module m, const std::function<void(Bytes &, size_t)> &alter)
{
    if (!m.arm64())
        return m;
    const size_t cd = m.codeDirectory();
    const uint32_t cdLength = be32(m.bytes, cd + 4);
    Bytes blob(28 + 2 * size_t(cdLength), 0);
    putBe32(blob, 0, 0xFADE0CC0);
    putBe32(blob, 4, uint32_t(blob.size()));
    putBe32(blob, 8, 2);
    putBe32(blob, 12, 0), putBe32(blob, 16, 28);
    putBe32(blob, 20, 0x1000), putBe32(blob, 24, 28 + cdLength);
    for (size_t copy : {size_t(28), size_t(28) + cdLength})
        std::copy(m.bytes.begin() + cd, m.bytes.begin() + cd + cdLength, blob.begin() + copy);
    alter(blob, 28 + cdLength);
    return withSignatureBlob(m, blob, false);
}

// The arm64 slice's signature with `blobs` entitlements blobs (slot 5) after its code
// directory, which gains the five special slots the kernel reads; the entitlements' slot holds
// the first blob's hash when `matching`, zeros otherwise.
Module withEntitlements(Module m, int blobs, bool matching)
{
    if (!m.arm64())
        return m;
    const size_t old = m.codeDirectory();
    const uint32_t hashOffset = be32(m.bytes, old + 16), special = 5 * 32;
    Bytes cd(m.bytes.begin() + old, m.bytes.begin() + old + be32(m.bytes, old + 4));
    cd.insert(cd.begin() + hashOffset, special, 0);
    putBe32(cd, 4, uint32_t(cd.size())), putBe32(cd, 16, hashOffset + special), putBe32(cd, 24, 5);
    const std::string xml = "<plist><dict/></plist>";
    Bytes entitlements(8 + xml.size());
    putBe32(entitlements, 0, 0xFADE7171), putBe32(entitlements, 4, uint32_t(entitlements.size()));
    std::copy(xml.begin(), xml.end(), entitlements.begin() + 8);
    if (matching)
        host::macho::codeHash(2, entitlements.data(), entitlements.size(), &cd[hashOffset]);
    const uint32_t count = 1 + uint32_t(blobs), first = 12 + 8 * count;
    Bytes blob(first, 0);
    putBe32(blob, 0, 0xFADE0CC0), putBe32(blob, 8, count);
    putBe32(blob, 12, 0), putBe32(blob, 16, first);
    blob.insert(blob.end(), cd.begin(), cd.end());
    for (int i = 0; i < blobs; i++) {
        putBe32(blob, 20 + 8 * i, 5), putBe32(blob, 24 + 8 * i, uint32_t(blob.size()));
        blob.insert(blob.end(), entitlements.begin(), entitlements.end());
    }
    putBe32(blob, 4, uint32_t(blob.size()));
    return withSignatureBlob(m, blob, true);
}

// The Intel slice signed ad hoc, as a signing tool would: an LC_CODE_SIGNATURE and, at the
// end of __LINKEDIT, a superblob of one code directory of `hashType` over pages of
// 2^`pageShift` bytes, its code limit `shortBy` bytes before the signature (and `copies - 1`
// copies of it as alternate directories). The arm64 slice, signed already, is left as it is.
Module withIntelSignature(Module m, uint8_t hashType, uint8_t pageShift = 12, uint32_t shortBy = 0,
                          uint32_t copies = 1)
{
    if (m.arm64())
        return m;
    const uint32_t sig = uint32_t(m.bytes.size() + 15) / 16 * 16, limit = sig - shortBy;
    const std::string ident = "PhaseBlanker";
    const uint32_t page = 1u << pageShift, slots = (limit + page - 1) / page,
                   digest = host::macho::hashSize(hashType),
                   hashOffset = 44 + uint32_t(ident.size()) + 1,
                   cdSize = hashOffset + slots * digest, first = 12 + 8 * copies,
                   total = (first + copies * cdSize + 15) / 16 * 16;
    Bytes command(16, 0);
    std::memcpy(&command[0], &kLcCodeSignature, 4);
    const uint32_t fields[] = {16, sig, total};
    std::memcpy(&command[4], fields, sizeof fields);
    m.appendCommand(command);
    m.bytes.resize(sig, 0);
    const uint64_t linkedit = m.segmentField(kLinkedit, 2), end = sig + uint64_t(total);
    m.putSegmentField(kLinkedit, 3, end - linkedit);
    m.putSegmentField(kLinkedit, 1, roundedUp(end - linkedit, kIntelPage));
    Bytes blob(total, 0);
    putBe32(blob, 0, 0xFADE0CC0), putBe32(blob, 4, total), putBe32(blob, 8, copies);
    Bytes cd(cdSize, 0);
    putBe32(cd, 0, 0xFADE0C02), putBe32(cd, 4, cdSize), putBe32(cd, 8, 0x20001);
    putBe32(cd, 12, 2), putBe32(cd, 16, hashOffset), putBe32(cd, 20, 44), putBe32(cd, 28, slots);
    putBe32(cd, 32, limit);
    cd[36] = uint8_t(digest), cd[37] = hashType, cd[39] = pageShift;
    std::copy(ident.begin(), ident.end(), cd.begin() + 44);
    for (uint32_t i = 0; i < slots; i++)
        host::macho::codeHash(hashType, &m.bytes[size_t(i) * page],
                              std::min<size_t>(page, limit - size_t(i) * page),
                              &cd[hashOffset + size_t(i) * digest]);
    for (uint32_t i = 0; i < copies; i++) {
        putBe32(blob, 12 + 8 * i, i ? 0x1000 + i - 1 : 0);
        putBe32(blob, 16 + 8 * i, first + i * cdSize);
        std::copy(cd.begin(), cd.end(), blob.begin() + first + i * cdSize);
    }
    m.bytes.insert(m.bytes.end(), blob.begin(), blob.end());
    return m;
}

// An Intel module's signature is checked by the kernel as dyld registers it: from 10.9 for a
// module of SDK 10.9 or later (0: one with no platform command), on 15.4 (alone) for every
// module.
// Before 10.13 dyld reads no LC_BUILD_VERSION for the SDK (ImageLoaderMachO::sdkVersion).
Holds intelSignatureCheckedAt(uint32_t sdk)
{
    return [=](const MacSystem &s, const Module &m) {
        const uint32_t read = m.has(kLcBuildVersion) && !s.atLeast(10, 13) ? 0 : sdk;
        return !m.arm64() && s.atLeast(10, 9) &&
               (read >= macosVersion(10, 9) || s.version == macosVersion(15, 4));
    };
}
bool intelSignatureChecked(const MacSystem &s, const Module &m)
{
    return intelSignatureCheckedAt(m.sdk())(s, m);
}

// The Intel slice of SDK `sdk` signed over 16 KiB pages, which no Intel kernel takes.
Bytes intelSignatureOfSixteenKibPagesAt(Module m, uint32_t sdk)
{
    if (!m.arm64())
        m.setSdk(sdk);
    return withIntelSignature(m, 1, 14).bytes;
}

Broken signatureCases[] = {
    // 8 KiB pages: taken by the kernels of 11 and 12, which take 4 KiB to 16 KiB.
    {"CodeDirectoryOfEightKibPages",
     [](Module m) {
         if (m.arm64()) {
             const size_t cd = m.codeDirectory();
             m.bytes[cd + 39] = 13;
             putBe32(m.bytes, cd + 28, (be32(m.bytes, cd + 32) + 8191) / 8192);
         }
         return m.bytes;
     },
     "4 KiB or 16 KiB pages only",
     [](const MacSystem &s, const Module &m) { return m.arm64() && s.atLeast(13); }},
    {"CodeDirectoryWithoutAnIdentifier",
     [](Module m) {
         if (m.arm64())
             putBe32(m.bytes, m.codeDirectory() + 20, 0);
         return m.bytes;
     },
     "", never},
    {"IntelSignatureOfSha1", [](Module m) { return withIntelSignature(m, 1).bytes; }, "", never},
    // SHA-256 from 10.11 (xnu-3248).
    {"IntelSignatureOfSha256", [](Module m) { return withIntelSignature(m, 2).bytes; },
     "hash type 2 is none",
     [](const MacSystem &s, const Module &m) {
         return intelSignatureChecked(s, m) && !s.atLeast(10, 11);
     }},
    {"IntelSignatureOfSixteenKibPages", [](Module m) { return withIntelSignature(m, 1, 14).bytes; },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureChecked},
    // The module's SDK on either side of 10.9, whose signatures the loaders before 15.4 and
    // from 15.5 ignore; and a module with no platform command, which they take for SDK 10.5.
    {"IntelSignatureOfSixteenKibPagesInAModuleOfSdk10_9",
     [](Module m) { return intelSignatureOfSixteenKibPagesAt(m, macosVersion(10, 9)); },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureCheckedAt(macosVersion(10, 9))},
    {"IntelSignatureOfSixteenKibPagesInAModuleOfSdk10_8",
     [](Module m) { return intelSignatureOfSixteenKibPagesAt(m, macosVersion(10, 9) - 1); },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureCheckedAt(macosVersion(10, 8))},
    {"IntelSignatureOfSixteenKibPagesInAModuleNamingNoPlatform",
     [](Module m) {
         if (!m.arm64())
             m.drop(m.has(kLcBuildVersion) ? kLcBuildVersion : kLcVersionMinMacosx);
         return withIntelSignature(m, 1, 14).bytes;
     },
     "an Intel Mac's kernel takes 4 KiB pages only", intelSignatureCheckedAt(0)},
    // An LC_BUILD_VERSION of SDK 10.9 in place of the LC_VERSION_MIN_MACOSX: no SDK before
    // 10.13, whose dyld first reads that command for it.
    {"IntelSignatureOfSixteenKibPagesInAModuleOfBuildVersionSdk10_9",
     [](Module m) {
         if (!m.arm64() && !m.has(kLcBuildVersion)) {
             const size_t at = m.command(kLcVersionMinMacosx).pos;
             const uint32_t minos = m.u32(at + 8);
             m.resizeCommand(kLcVersionMinMacosx, 24);
             m.put32(at, kLcBuildVersion).put32(at + 8, 1).put32(at + 12, minos);
             m.put32(at + 16, macosVersion(10, 9)).put32(at + 20, 0);
             m = Module::parse(m.bytes);
         }
         return intelSignatureOfSixteenKibPagesAt(m, macosVersion(10, 9));
     },
     "an Intel Mac's kernel takes 4 KiB pages only",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(10, 13); }},
    // An LC_VERSION_MIN_MACOSX of minimum system 10.9 and SDK 0: dyld 2 reads the SDK as 0,
    // dyld 4 as the minimum system.
    {"IntelSignatureOfSixteenKibPagesInAModuleOfVersionMinSdk0",
     [](Module m) {
         if (m.arm64())
             return withIntelSignature(m, 1, 14).bytes;
         const bool built = m.has(kLcBuildVersion);
         const size_t at = m.command(built ? kLcBuildVersion : kLcVersionMinMacosx).pos;
         if (built)
             m.resizeCommand(kLcBuildVersion, 16);
         m.put32(at, kLcVersionMinMacosx).put32(at + 8, macosVersion(10, 9)).put32(at + 12, 0);
         return withIntelSignature(m, 1, 14).bytes;
     },
     "an Intel Mac's kernel takes 4 KiB pages only",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(12); }},
    // An LC_CODE_SIGNATURE of file offset 0: 12 to 15.3 take it for none, so an arm64 module
    // as unsigned; elsewhere the header is read as the signature.
    {"SignatureAtFileOffsetZero",
     [](Module m) {
         Module signed_ = withIntelSignature(m, 1);
         return signed_.put32(signed_.command(kLcCodeSignature).pos + 8, 0).bytes;
     },
     "the code signature is no embedded signature",
     [](const MacSystem &s, const Module &m) {
         return m.arm64() || (intelSignatureChecked(s, m) && !(s.atLeast(12) && !s.atLeast(15, 4)));
     },
     "does not lie at the end of __LINKEDIT", nullptr,
     [](const MacSystem &s, const Module &m) {
         return m.arm64() && s.atLeast(12) && !s.atLeast(15, 4);
     },
     "has no code signature"},
    {"IntelSignatureShortOfTheFile",
     [](Module m) { return withIntelSignature(m, 1, 12, 4096).bytes; },
     "does not cover the whole module",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(12); }},
    // The kernel's checks of an Intel signature as of an arm64 one: every code directory, none
    // two of one hash type (10.12 on), and its LC_CODE_SIGNATURE of its size (10.12 on).
    // (The i386 module made of SDK 10.9, so that its signature is checked.)
    {"IntelSignatureOfTwoCodeDirectoriesOfOneHashType",
     [](Module m) {
         if (!m.arm64() && m.sdk() < macosVersion(10, 9))
             m.setSdk(macosVersion(10, 9));
         return withIntelSignature(m, 1, 12, 0, 2).bytes;
     },
     "two code directories of hash type 1",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(10, 12); }},
    {"IntelSignatureCommandGrownBy8",
     [](Module m) {
         Module signed_ = withIntelSignature(m, 1);
         return signed_.arm64() ? signed_.bytes : signed_.resizeCommand(kLcCodeSignature, 24).bytes;
     },
     "(LC_CODE_SIGNATURE) is 24 bytes, not the 16 its kind has",
     [](const MacSystem &s, const Module &m) { return !m.arm64() && s.atLeast(10, 12); }},
    {"TwoCodeDirectoriesOfOneHashType",
     [](Module m) { return withSecondCodeDirectory(m, [](Bytes &, size_t) {}).bytes; },
     "two code directories of hash type 2", arm64Only},
    // Only the best directory hashes the pages, but the kernel checks every one it carries.
    {"AnAlternateCodeDirectoryOfTheWrongHashSize",
     [](Module m) {
         return withSecondCodeDirectory(m, [](Bytes &blob, size_t cd) { blob[cd + 37] = 1; }).bytes;
     },
     "hashes are 32 bytes, not the size of its hash type 1", arm64Only},
    {"CodeDirectoryOfSha1",
     [](Module m) {
         if (m.arm64())
             m.bytes[m.codeDirectory() + 36] = 20, m.bytes[m.codeDirectory() + 37] = 1;
         return m.bytes;
     },
     "", never},
    {"CodeDirectoryOfSha384InSixteenKibPages",
     [](Module m) {
         if (m.arm64()) {
             const size_t cd = m.codeDirectory();
             m.bytes[cd + 36] = 48, m.bytes[cd + 37] = 4, m.bytes[cd + 39] = 14;
             putBe32(m.bytes, cd + 28,
                     uint32_t(roundedUp(be32(m.bytes, cd + 32), kArm64Page) / kArm64Page));
         }
         return m.bytes;
     },
     "", never},
    // The entitlements, the one special slot the kernel hashes: one blob, matching its slot.
    {"EntitlementsMatchingTheirSlot", [](Module m) { return withEntitlements(m, 1, true).bytes; },
     "", never},
    {"EntitlementsNotMatchingTheirSlot",
     [](Module m) { return withEntitlements(m, 1, false).bytes; },
     "entitlements slot does not match its blob", arm64Only},
    {"TwoEntitlementsBlobs", [](Module m) { return withEntitlements(m, 2, true).bytes; },
     "entitlements are not one blob of their kind", arm64Only},
    {"SuperblobCountPastItsLength",
     [](Module m) {
         if (m.arm64())
             putBe32(m.bytes, m.codeSignature() + 8, 1000);
         return m.bytes;
     },
     "which do not fit", arm64Only},
    {"SignatureNotAtTheEndOfLinkEdit",
     [](Module m) {
         if (m.arm64())
             m.put32(m.command(kLcCodeSignature).pos + 12,
                     m.u32(m.command(kLcCodeSignature).pos + 12) - 16);
         return m.bytes;
     },
     "does not lie at the end of __LINKEDIT", arm64Only},
};

void PrintTo(const Broken &broken, std::ostream *out)
{
    *out << broken.name;
}

std::string caseName(const ::testing::TestParamInfo<Broken> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(LoadCommands, MachOLoaderJudges, ::testing::ValuesIn(loadCommandCases),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Fixups, MachOLoaderJudges, ::testing::ValuesIn(fixupCases), caseName);
INSTANTIATE_TEST_SUITE_P(Exports, MachOLoaderJudges, ::testing::ValuesIn(exportCases), caseName);
INSTANTIATE_TEST_SUITE_P(CodeSignature, MachOLoaderJudges, ::testing::ValuesIn(signatureCases),
                         caseName);

// The built module as one row of a table alters it, signed again as the arm64 slice must be.
template <size_t N> Bytes alteredBy(const Broken (&table)[N], const std::string &name)
{
    for (const Broken &row : table)
        if (row.name == name) {
            Bytes broken = row.breakIt(Module::built());
            pbtest::resignArm64Slices(&broken);
            return broken;
        }
    ADD_FAILURE() << "no row " << name;
    return {};
}

// Classic dyld's strict checks are the simulator's choice: its executable's SDK switches them
// on, 10.12 or later on 10.12 to 10.14 and 10.15 or later on 10.15 and 11. Every refusal names
// the system and the simulator's SDK it was judged by.
// Each row of classic dyld's strict block, and where it is refused whatever the simulator:
// a segment's file bytes past its memory on 10.11, before dyld-421.2 moved it in.
struct StrictRow {
    const char *name, *words;
    Holds refusedAnyway;
};
const StrictRow strictRows[] = {
    {"RebaseInformationAfterTheLazyBindInformation", "comes before", never},
    {"FileBytesPastMemoryWithinItsPage", "file bytes but",
     within(macosVersion(10, 11), macosVersion(10, 11))},
    {"SectionEndingPastItsSegment", "section __TEXT,__text's bytes run past", never},
    {"StringTableEndingAtLinkEditsLastPage", "the symbol strings overrun __LINKEDIT", never},
    {"IndirectSymbolTableIntoTheStrings", "the indirect symbol table overruns the symbol strings",
     never},
};

TEST(MachOLoader, ClassicDyldIsStrictForASimulatorOfANewEnoughSdk)
{
    const Module good = Module::built();
    for (const StrictRow &row : strictRows) {
        SCOPED_TRACE(row.name);
        const Bytes broken = alteredBy(loadCommandCases, row.name);
        for (MacSystem system : host::macho::knownSystems()) {
            if (!system.runs(good.cpu) || !system.atLeast(10, 12) || system.atLeast(12))
                continue;
            for (unsigned minor : {11u, 12u, 14u, 15u}) {
                system.simulatorSdkVersion = macosVersion(10, minor);
                SCOPED_TRACE(system.description());
                const bool strict = minor >= (system.atLeast(10, 15) ? 15u : 12u);
                const std::string error = loadError(broken, system);
                if (!strict && !row.refusedAnyway(system, good)) {
                    EXPECT_EQ(error, "");
                    continue;
                }
                EXPECT_THAT(error, HasSubstr(row.words));
                if (strict && !row.refusedAnyway(system, good)) {
                    EXPECT_THAT(error,
                                HasSubstr("(a simulator of SDK 10." + std::to_string(minor) + ")"));
                }
            }
        }
    }
}

// Which slice each system's loader takes from a universal file, by CPU subtype, for the
// simulator's process (plain arm64, x86_64 or i386), and which subtype it takes in a header:
// on an Intel Mac of each kind for x86_64. Each case is a file of copies of the module; a copy
// the loader must pass over has its entry point XPluginStop renamed, so taking it shows.
constexpr uint32_t kCpuX86_64 = 0x01000007, kCpuI386 = 7, kCpuArm = 12;
constexpr uint32_t kX86_64h = 8, kLib64 = 0x80000000, kArm64e = 2, kArm64eAbi = 0x80000002,
                   kArm64V8 = 1;
const char *const kPoisonTaken = "missing entry point XPluginStop", *kLoads = "",
                  *kNoSlice = "has no slice that",
                  *kSubtypeRefused = "does not take for the simulator's";

Bytes poisoned(Module m)
{
    return m.replace(std::string("op\0", 3), std::string("oq\0", 3), m.streamStart(4)).bytes;
}

// A universal file of `first` and `second`, each of its own bytes, the second a page of its
// kind past the first.
Bytes twoSlices(const Bytes &first, uint32_t cpu, uint32_t firstSubtype, const Bytes &second,
                uint32_t secondCpu, uint32_t secondSubtype)
{
    const uint32_t apart = uint32_t(roundedUp(first.size(), kArm64Page));
    return universal(
        first, {{cpu, firstSubtype, 0, 0, &first}, {secondCpu, secondSubtype, apart, 0, &second}});
}

struct SliceChoice {
    const char *name;
    uint32_t cpu; // the CPU whose module the case is made of
    std::function<Bytes(const Module &)> file;
    std::function<const char *(const MacSystem &)> outcome; // the refusal's words, or kLoads
};

// The Intel Mac is a Haswell-class one as the case plays it, and always from 13: no other
// Intel Mac runs 13.
bool haswell(const MacSystem &s)
{
    return s.haswell || s.atLeast(13);
}

bool arm64eForAnyProgram(const MacSystem &s)
{
    return (s.atLeast(12) && !s.atLeast(13)) || s.atLeast(14, 4);
}

const SliceChoice sliceChoices[] = {
    {"OnlyAnX86_64hSlice", kCpuX86_64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, kX86_64h, 0}});
     },
     [](const MacSystem &s) { return s.atLeast(10, 10) && !haswell(s) ? kNoSlice : kLoads; }},
    {"APassedOverX86_64hSliceFirst", kCpuX86_64,
     [](const Module &m) { return twoSlices(poisoned(m), m.cpu, kX86_64h, m.bytes, m.cpu, 3); },
     [](const MacSystem &s) { return !s.atLeast(10, 10) || haswell(s) ? kPoisonTaken : kLoads; }},
    {"APassedOverX86_64hSliceSecond", kCpuX86_64,
     [](const Module &m) { return twoSlices(m.bytes, m.cpu, 3, poisoned(m), m.cpu, kX86_64h); },
     [](const MacSystem &s) { return s.atLeast(10, 10) && haswell(s) ? kPoisonTaken : kLoads; }},
    {"AnX86_64SliceWithTheLibraryCapabilityBit", kCpuX86_64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, kLib64 | 3, 0}});
     },
     [](const MacSystem &s) {
         return s.atLeast(10, 10) && !s.atLeast(12) && !haswell(s) ? kNoSlice : kLoads;
     }},
    // Another capability bit: a Haswell-class Mac's list names LIB64 only, until 11 masks
    // the bits; a Mac that is not one compares subtypes whole in dyld 2.
    {"AnX86_64SliceWithAnotherCapabilityBit", kCpuX86_64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, 0x01000003, 0}});
     },
     [](const MacSystem &s) {
         return s.atLeast(10, 10) && !s.atLeast(haswell(s) ? 11 : 12) ? kNoSlice : kLoads;
     }},
    {"AThinX86_64hModule", kCpuX86_64, [](Module m) { return m.put32(8, kX86_64h), m.bytes; },
     [](const MacSystem &s) { return s.atLeast(12) && !haswell(s) ? kSubtypeRefused : kLoads; }},
    {"AThinModuleOfAnUnknownX86_64Subtype", kCpuX86_64,
     [](Module m) { return m.put32(8, 5), m.bytes; },
     [](const MacSystem &s) {
         return s.atLeast(12) || (s.atLeast(10, 10) && haswell(s)) ? kSubtypeRefused : kLoads;
     }},
    {"OnlyAnArm64eSliceOfNoAbiVersion", kCpuArm64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, kArm64e, 0}});
     },
     [](const MacSystem &s) {
         return s.atLeast(26)            ? "'s header says it is arm64e"
                : arm64eForAnyProgram(s) ? kLoads
                                         : kNoSlice;
     }},
    {"OnlyAnArm64eSliceOfItsAbi", kCpuArm64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, kArm64eAbi, 0}});
     },
     [](const MacSystem &s) { return arm64eForAnyProgram(s) ? kLoads : kNoSlice; }},
    {"APassedOverArm64eSliceSecond", kCpuArm64,
     [](const Module &m) { return twoSlices(m.bytes, m.cpu, 0, poisoned(m), m.cpu, kArm64eAbi); },
     [](const MacSystem &s) { return arm64eForAnyProgram(s) ? kPoisonTaken : kLoads; }},
    {"OnlyAnArm64V8Slice", kCpuArm64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, kArm64V8, 0}});
     },
     [](const MacSystem &s) { return s.atLeast(12) && !s.atLeast(26) ? kNoSlice : kLoads; }},
    {"APassedOverArm64V8SliceSecond", kCpuArm64,
     [](const Module &m) { return twoSlices(m.bytes, m.cpu, 0, poisoned(m), m.cpu, kArm64V8); },
     [](const MacSystem &s) { return s.atLeast(12) ? kLoads : kPoisonTaken; }},
    {"AnArm64SliceWithACapabilityBit", kCpuArm64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, 0x80000000, 0}});
     },
     [](const MacSystem &s) { return s.atLeast(26) ? kNoSlice : kLoads; }},
    {"AThinArm64eModule", kCpuArm64, [](Module m) { return m.put32(8, kArm64e), m.bytes; },
     [](const MacSystem &s) {
         return arm64eForAnyProgram(s) && !s.atLeast(26) ? kLoads : kSubtypeRefused;
     }},
    // An old tool's universal file: the header counts a PowerPC slice, and the arm64 entry
    // just past it is left out of the count.
    {"AnArm64EntryPastTheCount", kCpuArm64,
     [](const Module &m) {
         return universal(m.bytes, {{kCpuPowerPc, 0, 0, kIntelPage}, {m.cpu, 0, kArm64Page}}, false,
                          1);
     },
     [](const MacSystem &s) { return s.atLeast(12) ? kLoads : kNoSlice; }},
    {"APassedOverI486SliceFirst", kCpuI386,
     [](const Module &m) { return twoSlices(poisoned(m), m.cpu, 4, m.bytes, m.cpu, 3); },
     [](const MacSystem &) { return kPoisonTaken; }},
    {"AThinI486Module", kCpuI386, [](Module m) { return m.put32(8, 4), m.bytes; },
     [](const MacSystem &) { return kLoads; }},
};

TEST(MachOLoader, EachSystemTakesTheSliceItsLoaderWould)
{
    const Module good = Module::built();
    for (const SliceChoice &c : sliceChoices) {
        if (c.cpu != good.cpu)
            continue;
        SCOPED_TRACE(c.name);
        Bytes file = c.file(good);
        pbtest::resignArm64Slices(&file);
        for (MacSystem system : host::macho::knownSystems()) {
            for (bool haswell : {false, true}) {
                system.haswell = haswell;
                if (!system.runs(good.cpu) || (haswell && good.cpu != kCpuX86_64))
                    continue;
                SCOPED_TRACE(system.description());
                const std::string expected = c.outcome(system), error = loadError(file, system);
                if (expected.empty())
                    EXPECT_EQ(error, "");
                else
                    EXPECT_THAT(error, HasSubstr(expected));
            }
        }
    }
}

// Where a release reads every slice before it chooses (12 on), a slice of another CPU that is
// no Mach-O image, or whose header names another CPU, or (12 to 15) whose load commands
// cannot be walked, refuses the whole file; dyld 2 reads only the slice it takes, and 26
// passes over one that is no Mach-O image.
TEST(MachOLoader, FromMacOS12EverySliceIsRead)
{
    const Module good = Module::built();
    const Bytes junk = universal(good.bytes, {{good.cpu, subtypeOf(good), 0}, {kCpuArm, 9, 65536}});
    const Bytes misnamed = twoSlices(good.bytes, good.cpu, subtypeOf(good), good.bytes, kCpuArm, 9);
    // Another CPU's slice whose header counts one load command more than it holds.
    Module other = good;
    other.put32(4, kCpuArm).put32(8, 9).put32(16, other.u32(16) + 1);
    const Bytes unreadable =
        twoSlices(good.bytes, good.cpu, subtypeOf(good), other.bytes, kCpuArm, 9);
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(good.cpu))
            continue;
        SCOPED_TRACE(system.name());
        const std::string junkError = loadError(junk, system);
        if (system.atLeast(12) && !system.atLeast(26))
            EXPECT_THAT(junkError, HasSubstr("slice 1 (cpu type 12 of subtype 0x9) is no Mach-O"));
        else
            EXPECT_EQ(junkError, "");
        const std::string unreadableError = loadError(unreadable, system);
        if (system.atLeast(12) && !system.atLeast(26))
            EXPECT_THAT(unreadableError, HasSubstr("slice 1 (cpu type 12 of subtype 0x9)'s load "
                                                   "command "));
        else
            EXPECT_EQ(unreadableError, "");
        const std::string misnamedError = loadError(misnamed, system);
        if (system.atLeast(12))
            EXPECT_THAT(misnamedError,
                        HasSubstr("slice 1 (cpu type 12 of subtype 0x9)'s header says it is"));
        else
            EXPECT_EQ(misnamedError, "");
    }
}

// dyld 4 writes a fix-up wherever it points; where our loader refuses one outside its segment,
// it says that a Mac of dyld 4 would write there rather than refuse. A fix-up into read-only
// memory is refused by classic dyld from 10.12 to 11, and crashes the simulator elsewhere.
TEST(MachOLoader, AFixupRefusalSaysWhetherTheMacWouldCrashThere)
{
    const Module good = Module::built();
    const Bytes broken = alteredBy(fixupCases, "RebaseOutsideItsSegment"),
                readOnlyData = alteredBy(fixupCases, "DataMappedReadOnly");
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(good.cpu))
            continue;
        SCOPED_TRACE(system.name());
        const std::string error = loadError(broken, system);
        EXPECT_THAT(error, HasSubstr("lies outside segment __DATA"));
        EXPECT_EQ(error.find("checks no fix-up's bounds and would write there") !=
                      std::string::npos,
                  system.atLeast(12));
        const std::string readOnly = loadError(readOnlyData, system);
        EXPECT_THAT(readOnly, HasSubstr("writes read-only memory"));
        EXPECT_EQ(readOnly.find("would fault and crash the simulator") != std::string::npos,
                  !system.atLeast(10, 12) || system.atLeast(12));
    }
}

// The simulator's SDK as the user names it: "10.15", or a bare major version from 11 on, as
// those SDKs are named; 0 where it is refused.
TEST(MachOSystem, SimulatorSdkVersionsAreReadAsNamed)
{
    const struct {
        const char *text;
        uint32_t version;
    } cases[] = {{"10.15", macosVersion(10, 15)},
                 {"11", macosVersion(11)},
                 {"11.0", macosVersion(11)},
                 {"26", macosVersion(26)},
                 {"10.6", macosVersion(10, 6)},
                 {"10", 0},
                 {"10.5", 0},
                 {"11.", 0},
                 {"10.15x", 0},
                 {"1.2.3", 0},
                 {"", 0},
                 {"100", 0}};
    for (const auto &c : cases) {
        uint32_t version = 0;
        EXPECT_EQ(host::macho::parseSdkVersion(c.text, &version) ? version : 0, c.version)
            << c.text;
    }
}

TEST(MachOLoader, ToldFromTheFirstBytesNotTheName)
{
    const unsigned char thin64[] = {0xCF, 0xFA, 0xED, 0xFE}, fat[] = {0xCA, 0xFE, 0xBA, 0xBE},
                        elf[] = {0x7F, 'E', 'L', 'F'};
    EXPECT_TRUE(host::macho::looksLikeMachO(thin64, 4));
    EXPECT_TRUE(host::macho::looksLikeMachO(fat, 4));
    EXPECT_FALSE(host::macho::looksLikeMachO(elf, 4));
    EXPECT_FALSE(host::macho::looksLikeMachO(fat, 3));
}

TEST(MachOLoader, EveryPrefixOfTheModuleIsRefusedNeverACrash)
{
    Bytes good = Module::built().bytes;
    for (size_t size = 0; size < good.size(); size += 997) {
        std::string error;
        auto image =
            host::macho::Image::load(good.data(), size, host::macho::systemForThisHost(), &error);
        EXPECT_TRUE(image == nullptr) << "a " << size << "-byte prefix loaded";
        EXPECT_FALSE(error.empty());
    }
}

TEST(MachOLoader, AWeakDefinitionExportIsAPlainEntryPoint)
{
    Module m = Module::built();
    size_t info = m.exportNode("_XPluginStart");
    ASSERT_EQ(m.bytes[info + 1], 0x00) << "XPluginStart is a plain export";
    m.bytes[info + 1] = 0x04; // EXPORT_SYMBOL_FLAGS_WEAK_DEFINITION
    pbtest::resignArm64Slices(&m.bytes);
    EXPECT_EQ(loadError(m.bytes), "");
}

TEST(MachOLoader, ArmCodeChangedAfterSigningIsRefused)
{
    const Module built = Module::built();
    if (built.cpu != kCpuArm64)
        GTEST_SKIP() << "the Mac enforces code signatures for arm64 code only";
    // The pages the code directory covers: every one up to the signature, of the size the
    // directory gives (its first blob; its page shift at byte 39).
    const size_t codeLimit = built.u32(built.command(kLcCodeSignature).pos + 8);
    const size_t directory = codeLimit + be32(built.bytes, codeLimit + 16);
    const size_t page = size_t(1) << built.bytes[directory + 39];
    const size_t pages = (codeLimit + page - 1) / page;
    ASSERT_GE(pages, 3u);
    const struct {
        const char *page;
        size_t at;
    } changes[] = {
        {"the first, at __text", built.u32(built.sectionFlags(kText, "__text") - 16)},
        {"a middle one, odd, as the first is even", (pages / 2 | 1) * page},
        {"the last, just before the signature", codeLimit - 1},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.page);
        Module m = built;
        m.bytes[change.at] ^= 0xFF; // and not signed again
        EXPECT_THAT(loadError(m.bytes),
                    HasSubstr("page " + std::to_string(change.at / page) +
                              " of the arm64 code does not match its code signature"));
    }
}

TEST(MachOLoader, AFileTooLargeForAnyModuleIsRefusedUnread)
{
    fs::path file = fs::temp_directory_path() / ("pb-huge-" + std::to_string(getpid()) + ".xpl");
    {
        std::ofstream out(file, std::ios::binary);
        out.write("\xCF\xFA\xED\xFE", 4);
    }
    fs::resize_file(file, uintmax_t(8) << 30); // sparse: 8 GiB that take no disk
    std::string error;
    auto module = host::LoadedModule::load(file.string(), &error);
    fs::remove(file);
    EXPECT_EQ(module, nullptr);
    EXPECT_THAT(error, HasSubstr("larger than any plug-in module"));
}

TEST(MachOLoader, AFileThatIsNoRegularFileIsSaidToBeSo)
{
    fs::path fifo = fs::temp_directory_path() / ("pb-fifo-" + std::to_string(getpid()) + ".xpl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    auto module = host::LoadedModule::load(fifo.string(), &error);
    fs::remove(fifo);
    EXPECT_EQ(module, nullptr);
    EXPECT_THAT(error, HasSubstr("not a regular file"));
}

// The protection /proc/self/maps shows for the pages [address, address + size): "r-x", or
// "mixed" when they differ.
std::string mappedProtection(uintptr_t address, size_t size)
{
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    while (std::getline(maps, line)) {
        unsigned long long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) != 3 ||
            end <= address || begin >= address + size)
            continue;
        const std::string these(perms, 3);
        found = found.empty() || found == these ? these : "mixed";
    }
    return found.empty() ? "unmapped" : found;
}

std::string protectionText(uint32_t prot)
{
    return std::string(prot & 1 ? "r" : "-") + (prot & 2 ? "w" : "-") + (prot & 4 ? "x" : "-");
}

// What the maps showed at the start of the fix-up pass, by segment.
std::vector<std::string> duringFixups;

void recordProtections(const host::macho::Image &image)
{
    for (const auto &s : image.mappedSegments())
        duringFixups.push_back(s.name + " " + mappedProtection(s.address, s.size));
}

// Loads the module (the built one when `bytes` is empty) and holds its segments' protections
// to their initial ones, during the fix-ups and after.
void checkMappedProtections(const std::string &bytes)
{
    duringFixups.clear();
    host::macho::Image::setFixupPassObserver(recordProtections);
    std::string error;
    auto module = bytes.empty() ? host::LoadedModule::load(PB_TEST_MODULE, &error)
                                : pbtest::loadFromBytes(bytes, &error);
    host::macho::Image::setFixupPassObserver(nullptr);
    ASSERT_TRUE(module) << error;
    const bool i386 = Module::built().cpu == 7;
    std::vector<std::string> during, after, want, wantDuring;
    for (const auto &s : module->machoImage()->mappedSegments()) {
        after.push_back(s.name + " " + mappedProtection(s.address, s.size));
        want.push_back(s.name + " " + protectionText(s.initprot));
        // Only an i386 module's __TEXT is opened for its text rebases, and only then.
        const bool opened = i386 && s.name == "__TEXT";
        wantDuring.push_back(s.name + " " + protectionText(s.initprot | (opened ? 2 : 0)));
    }
    EXPECT_EQ(duringFixups, wantDuring) << "while the fix-ups are applied";
    EXPECT_EQ(after, want) << "once loaded";
}

TEST(MachOLoader, EachSegmentIsMappedWithItsInitialProtection)
{
    // As built, and with every segment's maximum protection widened to rwx: the 64-bit
    // modules are built with the two equal, so only the widened copy tells them apart there.
    Module widened = Module::built();
    for (const Module::Command &c : widened.commands)
        if (c.cmd == kLcSegment || c.cmd == kLcSegment64)
            widened.put32(c.pos + (widened.is64 ? 56 : 40), 7);
    Bytes widenedBytes = widened.bytes;
    pbtest::resignArm64Slices(&widenedBytes);
    for (bool widen : {false, true}) {
        SCOPED_TRACE(widen ? "maximum protections widened" : "as built");
        checkMappedProtections(widen ? std::string(widenedBytes.begin(), widenedBytes.end())
                                     : std::string());
    }
}

// The word the stub helper's header pushes (__dyld_private, where the loader caches its image)
// holding junk: dyld 2 would take it for its image and crash; ours stops the first call with
// the binder's own message. dyld 4 binds everything at load and never reads it.
// Where the stub helper's cache word lies in the file: the symbol __dyld_private where the
// symbol table names it (64-bit), or the address the i386 helper header pushes (`pushl $word`,
// its first instruction); 0 for neither.
size_t cacheWordOffset(const Module &m)
{
    if (const size_t word = m.fileOffsetOfSymbol("__dyld_private"))
        return word;
    if (m.is64)
        return 0;
    const size_t helper = m.u32(m.sectionFlags(kText, "__stub_helper") - 16);
    if (m.bytes[helper] != 0x68) // pushl imm32
        return 0;
    return size_t(m.u32(helper + 1) - m.segmentField(kData, 0) + m.segmentField(kData, 2));
}

TEST(MachOLoaderDeathTest, AJunkCacheWordStopsTheFirstCallWithTheBindersMessage)
{
    Module m = Module::built();
    const size_t word = cacheWordOffset(m);
    ASSERT_NE(word, 0u) << "no cache word found in this slice";
    std::memset(&m.bytes[word], 0x5A, m.is64 ? 8 : 4);
    Bytes bytes = m.bytes;
    pbtest::resignArm64Slices(&bytes);
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(m.cpu))
            continue;
        SCOPED_TRACE(system.name());
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error, &system);
        ASSERT_TRUE(module) << error;
        if (system.atLeast(12))
            continue;
        const uintptr_t pointer = module->machoImage()->lazyPointer("_XPLMDebugString");
        ASSERT_NE(pointer, 0u);
        void (*helperEntry)(const char *);
        std::memcpy(&helperEntry, reinterpret_cast<const void *>(pointer), sizeof helperEntry);
        EXPECT_EXIT(helperEntry("a first call\n"), ::testing::ExitedWithCode(1),
                    "^dyld: lazy symbol binding failed: the stub helper's cache word holds "
                    "something other than its image");
    }
}

// Loads an altered module under each classic system (before 12) that runs its slice and
// hands `judge` the entry _strlen's lazy pointer holds before its first call: the stub
// helper's, which binds at that call.
void underEachClassicSystem(
    Bytes bytes, uint32_t cpu,
    const std::function<void(const MacSystem &, size_t (*)(const char *))> &judge)
{
    pbtest::resignArm64Slices(&bytes);
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(cpu) || system.atLeast(12))
            continue;
        SCOPED_TRACE(system.description());
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error, &system);
        ASSERT_TRUE(module) << error;
        const uintptr_t pointer = module->machoImage()->lazyPointer("_strlen");
        ASSERT_NE(pointer, 0u);
        size_t (*helperEntry)(const char *);
        std::memcpy(&helperEntry, reinterpret_cast<const void *>(pointer), sizeof helperEntry);
        judge(system, helperEntry);
    }
}

// Before macOS 12 a lazy-bind entry is read at its import's first call, where dyld 2's binder
// refuses an addend and stops the process; from 12 it is bound at load, addend and all.
TEST(MachOLoaderDeathTest, ALazyEntryWithAnAddendStopsItsFirstCallBeforeMacOS12)
{
    underEachClassicSystem(lazyEntryWithAnAddend(Module::built()), Module::built().cpu,
                           [](const MacSystem &, size_t (*helperEntry)(const char *)) {
                               EXPECT_EXIT(helperEntry("a first call\n"),
                                           ::testing::ExitedWithCode(1),
                                           "^dyld: lazy symbol binding failed: bad lazy bind "
                                           "info: opcode 0x60");
                           });
}

// The lazy-bind entry of _XPLMDebugString made to bind _strlen, its DONE replaced by type
// opcodes, which classic dyld's binder passes over, so that it runs on into the next entry;
// that one's import renamed to one the system lacks. Gives the missing name.
std::string lazyEntryWithoutItsDone(Module &m)
{
    const std::string from("\x40_XPLMDebugString\0\x90\0", 20),
        to = std::string("\x40_strlen\0\x90", 10) + std::string(10, '\x51');
    const auto at =
        std::search(m.bytes.begin() + m.streamStart(3), m.bytes.end(), from.begin(), from.end(),
                    [](unsigned char b, char c) { return b == uint8_t(c); });
    EXPECT_NE(at, m.bytes.end());
    std::copy(to.begin(), to.end(), at);
    // The next entry's name, after its BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM.
    auto name = std::find(at + 20, m.bytes.end(), uint8_t(0x40)) + 1;
    while (*name != '_')
        name = std::find(name, m.bytes.end(), uint8_t(0x40)) + 1;
    const auto end = std::find(name, m.bytes.end(), uint8_t(0));
    *(end - 1) = *(end - 1) == 'Q' ? 'R' : 'Q';
    return std::string(name, end);
}

// Classic dyld binds lazy entries on until one is followed by its DONE, save where the
// simulator makes it strict (10.12 to 11): a missing import in the next entry then stops the
// first call of the one before it.
TEST(MachOLoaderDeathTest, ALazyEntryWithoutItsDoneBindsTheNextToo)
{
    Module m = Module::built();
    const std::string missing = lazyEntryWithoutItsDone(m);
    underEachClassicSystem(
        m.bytes, m.cpu, [&](const MacSystem &system, size_t (*helperEntry)(const char *)) {
            if (strictClassic(system, m)) {
                EXPECT_EQ(helperEntry("four"), 4u);
                return;
            }
            EXPECT_EXIT(helperEntry("a first call\n"), ::testing::ExitedWithCode(1),
                        "^dyld: lazy symbol binding failed: Symbol not found: " + missing);
        });
}

// The lazy-bind stream cut just after the DO_BIND of the entry that binds _strlen (the one of
// _XPLMDebugString, renamed): classic dyld binds on past it, and from 10.12 its binder refuses
// the stream's end there ("bad lazy bind info"); dyld-360.14 and before stop at the end.
TEST(MachOLoaderDeathTest, ALazyEntryEndingTheStreamWithoutItsDone)
{
    Module m = Module::built();
    const std::string from("\x40_XPLMDebugString\0\x90\0", 20),
        to("\x40_strlen\0\x90\0\0\0\0\0\0\0\0\0\0", 20);
    const auto at =
        std::search(m.bytes.begin() + m.streamStart(3), m.bytes.end(), from.begin(), from.end(),
                    [](unsigned char b, char c) { return b == uint8_t(c); });
    ASSERT_NE(at, m.bytes.end());
    std::copy(to.begin(), to.end(), at);
    m.put32(m.streamField(3) + 4, uint32_t(at - m.bytes.begin()) + 10 - m.u32(m.streamField(3)));
    underEachClassicSystem(
        m.bytes, m.cpu, [&](const MacSystem &system, size_t (*helperEntry)(const char *)) {
            if (!system.atLeast(10, 12) || strictClassic(system, m)) {
                EXPECT_EQ(helperEntry("four"), 4u);
                return;
            }
            EXPECT_EXIT(
                helperEntry("a first call\n"), ::testing::ExitedWithCode(1),
                "^dyld: lazy symbol binding failed: bad lazy bind info: the entry at 0x[0-9a-f]+ "
                "runs to the stream's end without its DONE");
        });
}

#if defined(__x86_64__) || defined(__i386__)
// Calls fn with the stack one word off its 16-byte alignment, as code built without the
// Mac's alignment would.
extern "C" void pbtestCallMisaligned(void (*fn)());
#if defined(__x86_64__)
asm(R"(
    .text
    .globl pbtestCallMisaligned
    .type pbtestCallMisaligned, @function
pbtestCallMisaligned:
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %rsp
    subq $8, %rsp
    call *%rdi
    movq %rbp, %rsp
    popq %rbp
    ret
    .size pbtestCallMisaligned, .-pbtestCallMisaligned
)");
#else
asm(R"(
    .text
    .globl pbtestCallMisaligned
    .type pbtestCallMisaligned, @function
pbtestCallMisaligned:
    pushl %ebp
    movl %esp, %ebp
    movl 8(%ebp), %eax
    andl $-16, %esp
    subl $4, %esp
    call *%eax
    movl %ebp, %esp
    popl %ebp
    ret
    .size pbtestCallMisaligned, .-pbtestCallMisaligned
)");
#endif

TEST(MachOLoaderDeathTest, AFirstCallWithAMisalignedStackStopsNamingTheImport)
{
    // Under a loader that binds at first call, the import's lazy pointer still leads to its
    // stub-helper entry, and so to dyld_stub_binder.
    std::string error;
    const MacSystem oldest = host::macho::oldestSystemFor(Module::built().cpu);
    std::unique_ptr<host::LoadedModule> module =
        host::LoadedModule::load(PB_TEST_MODULE, &error, host::LoadOptions{&oldest, {}});
    ASSERT_TRUE(module) << error;
    const uintptr_t pointer = module->machoImage()->lazyPointer("_XPLMDebugString");
    ASSERT_NE(pointer, 0u);
    void (*helperEntry)();
    std::memcpy(&helperEntry, reinterpret_cast<const void *>(pointer), sizeof helperEntry);
    EXPECT_EXIT(pbtestCallMisaligned(helperEntry), ::testing::ExitedWithCode(1),
                "the first call of _XPLMDebugString reached dyld_stub_binder with a stack not "
                "16-byte aligned");
}
#endif

} // namespace
