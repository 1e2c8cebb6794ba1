// For the Mac loader's tests: this host's slice of the built module as a thin file, with where
// its parts lie and the ways the tests alter it; a row of the tables that alter it in one way
// and name the systems whose loader refuses it (Broken), tried under every system by the one
// parameterized test, MachOLoaderJudges, whose rows each stage's test file instantiates; and
// the helpers the tests of more than one stage use.
#ifndef PBTEST_MACHO_TEST_MODULE_H
#define PBTEST_MACHO_TEST_MODULE_H

#include "macho/MachOLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace pbtest::macho {

using Bytes = std::vector<unsigned char>;
using host::macho::macosVersion;
using host::macho::MacSystem;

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

uint32_t be32(const Bytes &b, size_t at);
void putBe32(Bytes &b, size_t at, uint32_t v);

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

Bytes uleb(uint64_t v);
Bytes cat(std::initializer_list<Bytes> parts);

// The error of loading the bytes as `system`'s loader, "" when they load.
std::string loadError(const Bytes &bytes, const MacSystem &system);
std::string loadError(const Bytes &bytes);

// On which systems a case's rule holds, given the module as built.
using Holds = std::function<bool(const MacSystem &, const Module &)>;
bool always(const MacSystem &, const Module &);
bool never(const MacSystem &, const Module &);
// A rule of every system from `first` on (and to `last`, when given).
Holds from(unsigned major, unsigned minor = 0);
Holds within(uint32_t first, uint32_t last);
// Classic dyld (dyld 2), which plays 10.6 to 11.
bool classicDyld(const MacSystem &s, const Module &);
// Classic dyld's strict checks, switched on by the simulator's SDK: 10.12 on 10.12 to 10.14,
// 10.15 on 10.15 and 11.
bool strictClassic(const MacSystem &s, const Module &);

// A row of a stage's table: the built module altered in one way, and on which systems the
// loader refuses it, with which words.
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

void PrintTo(const Broken &broken, std::ostream *out);
std::string caseName(const ::testing::TestParamInfo<Broken> &info);

// The tables of the load commands' cases (instantiated as LoadCommands), each in the file of
// its stage: the universal file, the load commands, the segments, the symbol tables; and all
// of them in one.
extern const std::vector<Broken> universalFileCases, commandCases, segmentCases, symbolTableCases;
const std::vector<Broken> &loadCommandCases();

// The built module as one row of a table alters it, signed again as the arm64 slice must be.
Bytes alteredBy(const std::vector<Broken> &table, const std::string &name);

// The module's own text, data and link-edit segments as the cases name them.
constexpr const char *kText = "__TEXT", *kData = "__DATA", *kLinkedit = "__LINKEDIT";

// An Intel module's LC_VERSION_MIN_MACOSX made an LC_BUILD_VERSION of macOS and no tools, of
// the same minimum system and of SDK `sdk`, as a newer linker writes it; a module that has one
// (the arm64 one) is left as it is.
Module &namingItsPlatformByBuildVersion(Module &m, uint32_t sdk);

// The module's rebase stream moved where the lazy-bind stream was (left empty), its DONE
// followed by `after` bytes of padding: its own trailing zeros are its DONE and padding.
Bytes rebasesFollowedBy(Module m, size_t after);

// The lazy-bind entry of _XPLMDebugString made to bind _strlen with an addend of 1, in its
// own bytes: the shorter name leaves room for SET_ADDEND_SLEB, and zeros fill the rest.
Bytes lazyEntryWithAnAddend(Module m);

} // namespace pbtest::macho

#endif
