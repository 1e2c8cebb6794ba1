// Our Mach-O loader refuses, with a message that names what is wrong, every Mac module the
// Mac's loader would refuse or that would crash the host process on a Mac, and never crashes
// on one: each case below breaks the real built module (this host's slice of it) in one way.
#include "MachODecode.h"
#include "MachOLoader.h"
#include "AlteredModule.h"
#include "ModuleLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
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
                   kLcDyldInfoOnly = 0x80000022, kLcDataInCode = 0x29;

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
        Module m;
        m.bytes = file;
        if (file.size() > 8 && be32(file, 0) == 0xCAFEBABE)
            for (uint32_t i = 0; i < be32(file, 4); i++)
                if (be32(file, 8 + 20 * i) == kHostCpu)
                    m.bytes.assign(file.begin() + be32(file, 16 + 20 * i),
                                   file.begin() + be32(file, 16 + 20 * i) +
                                       be32(file, 20 + 20 * i));
        m.cpu = m.u32(4);
        m.is64 = m.u32(0) == 0xFEEDFACF;
        for (size_t i = 0, pos = m.is64 ? 32 : 28; i < m.u32(16); i++, pos += m.u32(pos + 4))
            m.commands.push_back({m.u32(pos), pos, m.u32(pos + 4)});
        return m;
    }

    uint32_t u32(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes.at(at + 3) - 3, 4);
        return v;
    }
    void put32(size_t at, uint32_t v) { std::memcpy(&bytes.at(at + 3) - 3, &v, 4); }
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
        auto at = std::search(bytes.begin() + from, bytes.end(), text.begin(), text.end());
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
            put32(streamField(index), u32(streamField(3)));
            put32(streamField(index) + 4, u32(streamField(3) + 4));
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

// A universal file around the slice: one entry per (cpu, offset from the slice's own start).
Bytes universal(const Bytes &slice, std::vector<std::pair<uint32_t, uint32_t>> entries)
{
    Bytes out(4096, 0);
    putBe32(out, 0, 0xCAFEBABE);
    putBe32(out, 4, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); i++) {
        putBe32(out, 8 + 20 * i, entries[i].first);
        putBe32(out, 16 + 20 * i, 4096 + entries[i].second);
        putBe32(out, 20 + 20 * i, uint32_t(slice.size()));
        putBe32(out, 24 + 20 * i, 12);
    }
    out.insert(out.end(), slice.begin(), slice.end());
    out.resize(out.size() + 2 * slice.size());
    return out;
}

// An export trie with the one name, at the given address and flags.
Bytes trieWith(const std::string &name, uint8_t flags, uint64_t address)
{
    Bytes info = cat({{flags}, uleb(address)});
    Bytes root = cat({{0, 1}, Bytes(name.begin(), name.end()), {0}});
    uint64_t child = root.size() + 1;
    return cat({root, uleb(child), {uint8_t(info.size())}, info, {0}});
}

std::string loadError(const Bytes &bytes)
{
    std::string error;
    auto module = pbtest::loadFromBytes(std::string(bytes.begin(), bytes.end()), &error);
    return module ? "" : error;
}

struct Broken {
    const char *name;
    std::function<Bytes(Module)> breakIt;
    const char *message;
};

class MachOLoaderRefuses : public ::testing::TestWithParam<Broken> {};

TEST_P(MachOLoaderRefuses, NamingWhatIsWrong)
{
    Module good = Module::built();
    ASSERT_GT(good.bytes.size(), 4096u);
    ASSERT_EQ(loadError(good.bytes), "");
    // Signed again, as the arm64 slice must be: the case's fault is what the loader meets.
    Bytes broken = GetParam().breakIt(good);
    pbtest::resignArm64Slices(&broken);
    EXPECT_THAT(loadError(broken), HasSubstr(GetParam().message));
}

// The module's own text, data and link-edit segments as the cases name them.
const char *kText = "__TEXT", *kData = "__DATA", *kLinkedit = "__LINKEDIT";

Broken loadCommandCases[] = {
    {"TruncatedHeader", [](Module m) { return Bytes(m.bytes.begin(), m.bytes.begin() + 20); },
     "truncated"},
    {"TruncatedSegments", [](Module m) { return Bytes(m.bytes.begin(), m.bytes.begin() + 6000); },
     "truncated"},
    {"NoSliceForThisHost",
     [](Module m) { return m.put32(4, 18), m.bytes; }, // relabelled as PowerPC
     "built for cpu type 18"},
    {"CommandPastTheCommands",
     [](Module m) { return m.put32(m.commands[0].pos + 4, 0xFFFFFFF8), m.bytes; },
     "load command #0 would exceed sizeofcmds"},
    {"CommandTooSmall", [](Module m) { return m.put32(m.commands[0].pos + 4, 4), m.bytes; },
     "load command #0 length too small"},
    {"CommandSizeNotAMultipleOfTheWordSize",
     [](Module m) {
         const auto &last = m.commands.back();
         return m.put32(last.pos + 4, uint32_t(last.size - 2)), m.bytes;
     },
     "is not a multiple of"},
    {"UnknownCommandTheLoaderMustKnow",
     [](Module m) { return m.put32(m.command(kLcDataInCode).pos, 0x80000029), m.bytes; },
     "load command 0x80000029 is unknown"},
    {"SegmentCommandOfTheOtherWidth",
     [](Module m) {
         return m.put32(m.segment(kLinkedit), m.is64 ? kLcSegment : kLcSegment64), m.bytes;
     },
     "-bit segment command in a"},
    {"NoDyldInformation",
     [](Module m) { return m.put32(m.command(kLcDyldInfoOnly).pos, 0x7F), m.bytes; },
     "no dyld information"},
    {"ChainedFixups",
     [](Module m) { return m.put32(m.command(kLcDyldInfoOnly).pos, 0x80000034), m.bytes; },
     "chained fixups"},
    {"OverlappingSegments",
     [](Module m) { return m.putSegmentField(kData, 0, m.segmentField(kText, 0)), m.bytes; },
     "segments __TEXT and __DATA overlap"},
    {"SegmentWrappingTheAddressSpace",
     [](Module m) {
         return m.putSegmentField(kLinkedit, 0, (m.is64 ? ~0ull : 0xFFFFFFFFull) - 0xFFF), m.bytes;
     },
     "wraps around"},
    {"SymbolTablePastTheEnd",
     [](Module m) { return m.put32(m.command(kLcSymtab).pos + 12, 0x10000000), m.bytes; },
     "truncated: the symbol table"},
    {"StringTableWithoutANul",
     [](Module m) {
         size_t end = m.u32(m.command(kLcSymtab).pos + 16) + m.u32(m.command(kLcSymtab).pos + 20);
         return m.bytes[end - 1] = 'x', m.bytes;
     },
     "the string table does not end with a NUL"},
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
     "/System/Library/Frameworks/CoreFoundation"},
    {"UniversalFileWithTwoSlicesForOneCpu",
     [](Module m) {
         return universal(m.bytes, {{m.cpu, 0}, {m.cpu, uint32_t(m.bytes.size())}});
     },
     "two slices for"},
    {"UniversalFileWithOverlappingSlices",
     [](Module m) {
         return universal(m.bytes, {{m.cpu, 0}, {kCpuPowerPc, 4096}});
     },
     "slices 0 and 1 overlap"},
};

Broken fixupCases[] = {
    {"ImportTheSystemLacks",
     [](Module m) {
         return m
             .replace(std::string("_kCFAllocatorDefault\0", 21), "_kCFAllocatorDefaulX",
                      m.streamStart(1))
             .bytes;
     },
     "Symbol not found: _kCFAllocatorDefaulX"},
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
    {"BindIntoTheLinkEditSegment",
     [](Module m) {
         Bytes flat = {0x3E, 0x40, '_', 's', 't', 'r', 'l', 'e', 'n', 0, 0x51};
         Bytes at = {uint8_t(0x70 | m.segmentIndex(kLinkedit)), 0x00, 0x90, 0x00};
         return m.overwriteStream(1, cat({flat, at})).bytes;
     },
     "a bind at __LINKEDIT"},
    {"PointerStraddlingTwoSlots",
     [](Module m) {
         Bytes at = {0x11, uint8_t(0x20 | m.segmentIndex(kData)), 0x02, 0x51, 0x00};
         return m.overwriteStream(0, at).bytes;
     },
     "straddles two pointer slots"},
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
    {"UnknownRebaseOpcode", [](Module m) { return m.overwriteStream(0, {0xF0}).bytes; },
     "unknown rebase opcode 0xf0"},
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
};

void PrintTo(const Broken &broken, std::ostream *out)
{
    *out << broken.name;
}

std::string caseName(const ::testing::TestParamInfo<Broken> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(LoadCommands, MachOLoaderRefuses, ::testing::ValuesIn(loadCommandCases),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Fixups, MachOLoaderRefuses, ::testing::ValuesIn(fixupCases), caseName);
INSTANTIATE_TEST_SUITE_P(Exports, MachOLoaderRefuses, ::testing::ValuesIn(exportCases), caseName);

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
        auto image = host::macho::Image::load(good.data(), size, &error);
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

TEST(MachOLoader, AModuleWithoutAUuidIsRefusedWhereCurrentMacOSRunsIt)
{
    Module m = Module::built();
    m.put32(m.command(0x1B).pos, 0x7F); // LC_UUID becomes a command no loader knows
    pbtest::resignArm64Slices(&m.bytes);
    if (m.is64)
        EXPECT_THAT(loadError(m.bytes), HasSubstr("no LC_UUID, which current macOS requires"));
    else
        EXPECT_EQ(loadError(m.bytes), "") << "the 32-bit systems need none";
}

TEST(MachOLoader, ArmCodeChangedAfterSigningIsRefused)
{
    Module m = Module::built();
    if (m.cpu != kCpuArm64)
        GTEST_SKIP() << "the Mac enforces code signatures for arm64 code only";
    m.bytes[m.u32(m.sectionFlags(kText, "__text") - 16)] ^= 0xFF; // the first byte of __text
    EXPECT_THAT(loadError(m.bytes), HasSubstr("does not match its code signature"));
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

} // namespace
