// Chained fix-ups as each release's dyld applies them: the suite's copy of the Mac module linked
// with chained fix-ups (PB_TEST_MODULE), altered in one field at a time and loaded under every
// system that runs its slice; and, for the formats no linker here writes, the chains of a small
// image walked by the loader's chained-fix-ups stage alone. Each row names the systems on each
// side of the boundary it checks.
#include "macho/MachOChainedFixups.h"
#include "macho/MachOFormat.h"
#include "macho/MachOLoader.h"
#include "AlteredModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

using host::macho::macosVersion;
using host::macho::MacSystem;
using ::testing::HasSubstr;

namespace {

namespace m = host::macho;

uint32_t get32(const std::string &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(std::string *b, size_t at, uint32_t v)
{
    std::memcpy(b->data() + at, &v, 4);
}
void put16(std::string *b, size_t at, uint16_t v)
{
    std::memcpy(b->data() + at, &v, 2);
}

// The chained module, a thin image, with where its chained fix-ups and segments lie.
struct ChainedModule {
    std::string bytes;
    size_t blob = 0;                    // LC_DYLD_CHAINED_FIXUPS's data
    size_t firstSegInfo = 0;            // the first segment's dyld_chained_starts_in_segment
    std::map<std::string, size_t> segs; // segment command offsets by name

    ChainedModule()
    {
        std::ifstream in(PB_TEST_MODULE, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        for (size_t pos = 32, i = 0; i < get32(bytes, 16); i++, pos += get32(bytes, pos + 4)) {
            if (get32(bytes, pos) == m::LC_DYLD_CHAINED_FIXUPS)
                blob = get32(bytes, pos + 8);
            if (get32(bytes, pos) == m::LC_SEGMENT_64)
                segs[std::string(bytes.c_str() + pos + 8)] = pos;
        }
        const size_t starts = blob + get32(bytes, blob + 4);
        for (uint32_t i = 0; i < get32(bytes, starts) && !firstSegInfo; i++)
            if (uint32_t at = get32(bytes, starts + 4 + 4 * i))
                firstSegInfo = starts + at;
    }
    size_t starts() const { return blob + get32(bytes, blob + 4); }
};

// What a system makes of an altered module: "" for a load, else a part of the refusal.
using Verdict = std::function<std::string(const MacSystem &)>;

struct ModuleRow {
    const char *name;
    std::function<void(ChainedModule *)> alter;
    Verdict verdict;
};

const bool kArm64 = m::hostCpu() == m::CPU_TYPE_ARM64;

// Refused before 10.15, whose loaders know no LC_DYLD_CHAINED_FIXUPS; `newer` says the rest.
Verdict unknownBefore1015(Verdict newer)
{
    return [newer](const MacSystem &s) -> std::string {
        if (!s.atLeast(10, 15))
            return "load command 0x80000034 is unknown to " + s.name() + "'s loader";
        return newer(s);
    };
}

// A fault each generation meets its own way: 10.15 drops the error, 11 and 12 refuse it, page-in
// linking from 13 says nothing; the load then goes on, and the module crashes on the Mac.
Verdict eachGeneration(const std::string &error, const std::string &pagedIn)
{
    return unknownBefore1015([=](const MacSystem &s) -> std::string {
        if (!s.atLeast(11))
            return "macOS 10.15's dyld drops its error \"" + error;
        if (!s.atLeast(13))
            return error;
        return s.name() + "'s page-in linking (fixupPage) " + pagedIn;
    });
}

void PrintTo(const ModuleRow &row, std::ostream *os)
{
    *os << row.name;
}

const ModuleRow kModuleRows[] = {
    {"AsLinked", [](ChainedModule *) {},
     unknownBefore1015([](const MacSystem &) { return std::string(); })},
    // DYLD_CHAINED_PTR_64_OFFSET: the module's __TEXT is at 0, so its targets read the same.
    {"Pointer64Offset",
     [](ChainedModule *c) { put16(&c->bytes, c->firstSegInfo + 6, m::DYLD_CHAINED_PTR_64_OFFSET); },
     unknownBefore1015([](const MacSystem &s) -> std::string {
         return s.atLeast(11) ? "" : "drops its error \"unsupported pointer chain format: 0x0006\"";
     })},
    {"UnknownPointerFormat", [](ChainedModule *c) { put16(&c->bytes, c->firstSegInfo + 6, 5); },
     eachGeneration("unsupported pointer chain format: 0x0005", "knows no pointer format 0x0005")},
    // One import fewer than the chains bind: the last one's number is out of range.
    {"BindOrdinalOutOfRange",
     [](ChainedModule *c) { put32(&c->bytes, c->blob + 16, get32(c->bytes, c->blob + 16) - 1); },
     eachGeneration("out of range bind ordinal", "only prints \"out of range bind ordinal")},
    {"UnknownImportsFormat", [](ChainedModule *c) { put32(&c->bytes, c->blob + 20, 4); },
     unknownBefore1015([](const MacSystem &s) -> std::string {
         return s.atLeast(11) ? "unknown imports format"
                              : "drops its error \"unknown imports format\"";
     })},
    {"ImportsTableOutsideTheData", [](ChainedModule *c) { put32(&c->bytes, c->blob + 8, 0x10000); },
     unknownBefore1015([](const MacSystem &s) -> std::string {
         return s.atLeast(11) ? "malformed import table" : "drops its error \"malformed import";
     })},
    // The slots' segment mapped read-only: every release writes there and faults.
    {"ChainsInReadOnlyMemory",
     [](ChainedModule *c) { put32(&c->bytes, c->segs["__DATA_CONST"] + 60, m::VM_PROT_READ); },
     unknownBefore1015([](const MacSystem &) {
         return std::string("dyld's write would fault and crash the simulator");
     })},
    // seg_count one past the segments, the extra entry naming the first chains again: read up to
    // 12, which walks them twice; page-in linking reads the segments' entries only.
    {"SegCountPastTheSegments",
     [](ChainedModule *c) {
         const size_t starts = c->starts();
         const uint32_t count = get32(c->bytes, starts);
         put32(&c->bytes, starts, count + 1);
         put32(&c->bytes, starts + 4 + 4 * count, uint32_t(c->firstSegInfo - starts));
     },
     unknownBefore1015([](const MacSystem &s) -> std::string {
         return s.atLeast(13) ? "" : "which another chain has fixed up already";
     })},
};

class ChainedModuleJudged : public ::testing::TestWithParam<ModuleRow> {};

TEST_P(ChainedModuleJudged, AsEachSystemsLoader)
{
    const ModuleRow &row = GetParam();
    ChainedModule c;
    ASSERT_NE(c.firstSegInfo, 0u) << PB_TEST_MODULE << " has no chained fix-ups";
    ASSERT_EQ(c.segs.count("__DATA_CONST"), 1u);
    row.alter(&c);
    pbtest::resignArm64Slices(&c.bytes);
    for (const MacSystem &system : m::knownSystems()) {
        if (!system.runs(m::hostCpu()))
            continue;
        std::string error;
        auto module = pbtest::loadFromBytes(c.bytes, &error, &system);
        const std::string expected = row.verdict(system);
        if (expected.empty())
            EXPECT_NE(module, nullptr) << system.name() << ": " << error;
        else
            EXPECT_THAT(error, HasSubstr(expected)) << system.name();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ChainedModuleJudged, ::testing::ValuesIn(kModuleRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The chained module's imports are bound at load, through its GOT: the pointer bound to an
// import is the host's function.
TEST(ChainedModule, BindsItsImportsAtLoad)
{
    std::string error;
    auto module = host::LoadedModule::load(PB_TEST_MODULE, &error);
    ASSERT_NE(module, nullptr) << error;
    const m::Image *image = module->machoImage();
    ASSERT_NE(image, nullptr);
    const uintptr_t slot = image->boundPointer("_XPLMDebugString");
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(*reinterpret_cast<const void *const *>(slot),
              m::resolveImport("_XPLMDebugString", m::kMainExecutable));
    EXPECT_TRUE(image->lazyBinds().empty());
}

// A small image for the formats no linker here writes: __TEXT, __DATA and __LINKEDIT, the
// chained fix-ups' data at the start of __LINKEDIT.
constexpr uint64_t kData = 0x4000, kLinkedit = 0x8000, kBlob = kLinkedit;
constexpr uint32_t kStarts = 32, kSegInfo = kStarts + 4 + 4 * 3 + 4, kImports = 160, kSymbols = 256,
                   kBlobSize = 512;

struct Small {
    std::vector<unsigned char> file = std::vector<unsigned char>(kLinkedit + 0x1000);
    m::LoadCommands image;

    Small(uint32_t cpu, uint32_t subtype = 0)
    {
        image.cputype = cpu, image.cpusubtype = subtype, image.is64 = true;
        image.pointerSize = 8, image.sdk = macosVersion(12);
        auto segment = [&](const char *name, uint64_t at, uint32_t prot) {
            m::Segment s;
            s.name = name, s.vmaddr = s.fileoff = at, s.vmsize = s.filesize = 0x4000;
            s.initprot = s.maxprot = prot;
            image.segments.push_back(s), image.segmentCommands.push_back(s);
        };
        segment("__TEXT", 0, m::VM_PROT_READ | m::VM_PROT_EXECUTE);
        segment("__DATA", kData, m::VM_PROT_READ | m::VM_PROT_WRITE);
        segment("__LINKEDIT", kLinkedit, m::VM_PROT_READ);
        image.segments.back().vmsize = image.segments.back().filesize = 0x1000;
        image.hasChainedFixups = true, image.chainedFixups = {uint32_t(kBlob), kBlobSize};
        put(kBlob + 4, kStarts), put(kBlob + 8, kImports), put(kBlob + 12, kSymbols);
        put(kBlob + 20, m::DYLD_CHAINED_IMPORT);
        // Three segments, chains in __DATA only: one page of 16 KiB, its chain at 0x10.
        put(kBlob + kStarts, 3), put(kBlob + kStarts + 8, kSegInfo - kStarts);
        put(kBlob + kSegInfo, 24), put16at(kBlob + kSegInfo + 4, 0x4000);
        format(m::DYLD_CHAINED_PTR_64);
        put64(kBlob + kSegInfo + 8, kData), put16at(kBlob + kSegInfo + 20, 1);
        put16at(kBlob + kSegInfo + 22, 0x10);
        import(1, "_one");
    }
    void put(uint64_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); }
    void put16at(uint64_t at, uint16_t v) { std::memcpy(&file[at], &v, 2); }
    void put64(uint64_t at, uint64_t v) { std::memcpy(&file[at], &v, 8); }
    void format(uint16_t f) { put16at(kBlob + kSegInfo + 6, f); }
    void slot(uint64_t offset, uint64_t value) { put64(kData + offset, value); }
    // Format 1 imports, one after another, their names in the pool.
    void import(uint32_t ordinal, const char *name, bool weak = false)
    {
        const uint32_t count = get(kBlob + 16), name_at = names;
        std::memcpy(&file[kBlob + kSymbols + names], name, std::strlen(name) + 1);
        names += uint32_t(std::strlen(name) + 1);
        put(kBlob + kImports + 4 * count, ordinal | (weak ? 1u << 8 : 0) | name_at << 9);
        put(kBlob + 16, count + 1);
    }
    uint32_t get(uint64_t at) const
    {
        uint32_t v;
        std::memcpy(&v, &file[at], 4);
        return v;
    }
    m::ChainedFixups judge(const MacSystem &system)
    {
        image.file = m::Bytes{file.data(), file.size()};
        return m::judgeChainedFixups(image, system);
    }
    // "" with the writes, or the refusal.
    std::string verdict(const MacSystem &system, m::ChainedFixups *out = nullptr)
    {
        try {
            m::ChainedFixups f = judge(system);
            if (out)
                *out = f;
            return "";
        } catch (const m::Malformed &e) {
            return e.what;
        }
    }
    uint32_t names = 0;
};

MacSystem sys(unsigned major, unsigned minor = 0)
{
    MacSystem s;
    s.version = macosVersion(major, minor);
    return s;
}

// The imports' three formats: library ordinals (the special ones negative), weak flags and
// addends, as forEachChainedFixupTarget reads them.
TEST(ChainedImports, EachFormatRead)
{
    Small one(m::CPU_TYPE_X86_64);
    one.put(kBlob + 16, 0), one.names = 0;
    one.import(2, "_two", true);
    one.import(0xFE, "_flat");
    one.slot(0x10, 1ull << 63); // bind #0, the chain's end
    m::ChainedFixups f;
    ASSERT_EQ(one.verdict(sys(12), &f), "");
    ASSERT_EQ(f.imports.size(), 2u);
    EXPECT_EQ(f.imports[0].ordinal, 2);
    EXPECT_TRUE(f.imports[0].weak);
    EXPECT_EQ(f.imports[1].ordinal, -2);
    EXPECT_EQ(f.imports[1].symbol, "_flat");

    Small two(m::CPU_TYPE_X86_64);
    two.put(kBlob + 20, m::DYLD_CHAINED_IMPORT_ADDEND);
    two.put(kBlob + kImports, 1 | 0u << 9), two.put(kBlob + kImports + 4, uint32_t(-8));
    two.slot(0x10, 1ull << 63);
    ASSERT_EQ(two.verdict(sys(12), &f), "");
    EXPECT_EQ(f.imports[0].addend, -8);

    Small three(m::CPU_TYPE_X86_64);
    three.put(kBlob + 20, m::DYLD_CHAINED_IMPORT_ADDEND64);
    three.put64(kBlob + kImports, 0xFFFE | 0ull << 32),
        three.put64(kBlob + kImports + 8, 1ull << 40);
    three.slot(0x10, 1ull << 63);
    ASSERT_EQ(three.verdict(sys(12), &f), "");
    EXPECT_EQ(f.imports[0].ordinal, -2);
    EXPECT_EQ(f.imports[0].addend, int64_t(1) << 40);
    EXPECT_EQ(f.imports[0].symbol, "_one");

    // The name's offset one past the pool's end: "string overflow".
    Small over(m::CPU_TYPE_X86_64);
    over.put(kBlob + kImports, 1 | (kBlobSize - kSymbols + 1) << 9);
    over.slot(0x10, 1ull << 63);
    EXPECT_THAT(over.verdict(sys(12)), HasSubstr("malformed import table, string overflow"));
}

// A pointer format on each architecture: the releases that apply it, and how a chain of a bind
// then a rebase reads in it.
struct FormatRow {
    const char *name;
    uint32_t cpu;
    uint16_t format;
    uint64_t bind, rebase; // the two slots, the bind's next link reaching the rebase at 0x18
    std::function<std::string(const MacSystem &)> verdict;
    uint64_t target;
    bool fromHeader;
};

void PrintTo(const FormatRow &row, std::ostream *os)
{
    *os << row.name;
}

std::string knownFrom(const MacSystem &s, unsigned major, unsigned last, uint16_t format)
{
    char f[8];
    std::snprintf(f, sizeof f, "0x%04X", format);
    if (!s.atLeast(major) || (last && s.atLeast(last + 1)))
        return s.atLeast(13) ? std::string("knows no pointer format ") + f
               : s.atLeast(11)
                   ? std::string("unsupported pointer chain format: ") + f
                   : std::string("drops its error \"unsupported pointer chain format: ") + f;
    return "";
}

const FormatRow kFormatRows[] = {
    {"X86Pointer64", m::CPU_TYPE_X86_64, m::DYLD_CHAINED_PTR_64, 1ull << 63 | 2ull << 51,
     0x4020 | 0x12ull << 36, [](const MacSystem &) { return std::string(); },
     0x4020 | 0x12ull << 56, false},
    {"X86Pointer64Offset", m::CPU_TYPE_X86_64, m::DYLD_CHAINED_PTR_64_OFFSET,
     1ull << 63 | 2ull << 51, 0x20, [](const MacSystem &s) { return knownFrom(s, 11, 0, 6); }, 0x20,
     true},
    {"X86Arm64eUserland", m::CPU_TYPE_X86_64, m::DYLD_CHAINED_PTR_ARM64E_USERLAND,
     1ull << 62 | 1ull << 51, 0x20, [](const MacSystem &s) { return knownFrom(s, 99, 0, 9); }, 0,
     false},
    {"Arm64e", m::CPU_TYPE_ARM64, m::DYLD_CHAINED_PTR_ARM64E, 1ull << 62 | 1ull << 51,
     0x4020 | 0x12ull << 43, [](const MacSystem &) { return std::string(); },
     0x4020 | 0x12ull << 56, false},
    {"Arm64eUserland24", m::CPU_TYPE_ARM64, m::DYLD_CHAINED_PTR_ARM64E_USERLAND24,
     1ull << 62 | 1ull << 51, 1ull << 63 | 0x20, [](const MacSystem &) { return std::string(); },
     0x20, true},
    {"Arm64eKernel", m::CPU_TYPE_ARM64, m::DYLD_CHAINED_PTR_ARM64E_KERNEL, 1ull << 62 | 2ull << 51,
     0x20, [](const MacSystem &s) { return knownFrom(s, 11, 12, 7); }, 0x20, true},
};

class ChainedPointerFormats : public ::testing::TestWithParam<FormatRow> {};

TEST_P(ChainedPointerFormats, AppliedWhereTheReleaseKnowsThem)
{
    const FormatRow &row = GetParam();
    for (const MacSystem &system : {sys(10, 15), sys(11), sys(12), sys(13), sys(26)}) {
        if (!system.runs(row.cpu))
            continue;
        Small s(row.cpu);
        s.format(row.format);
        s.slot(0x10, row.bind), s.slot(0x18, row.rebase);
        m::ChainedFixups f;
        const std::string verdict = s.verdict(system, &f), expected = row.verdict(system);
        if (!expected.empty()) {
            EXPECT_THAT(verdict, HasSubstr(expected)) << system.name();
            continue;
        }
        ASSERT_EQ(verdict, "") << system.name();
        ASSERT_EQ(f.writes.size(), 2u) << system.name();
        EXPECT_TRUE(f.writes[0].bind);
        EXPECT_EQ(f.writes[0].slot, kData + 0x10);
        EXPECT_FALSE(f.writes[1].bind);
        EXPECT_EQ(f.writes[1].slot, kData + 0x18);
        EXPECT_EQ(f.writes[1].target, row.target) << system.name();
        EXPECT_EQ(f.writes[1].fromHeader, row.fromHeader) << system.name();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ChainedPointerFormats, ::testing::ValuesIn(kFormatRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The starts as each release reads them: DYLD_CHAINED_PTR_START_NONE passes a page over; a page
// of several starts (START_MULTI) is followed to 12, and read by page-in linking from 13 as an
// offset, which here runs out of the image.
TEST(ChainedStarts, PagesOverAndSeveralStartsByRelease)
{
    Small none(m::CPU_TYPE_X86_64);
    none.put16at(kBlob + kSegInfo + 22, m::DYLD_CHAINED_PTR_START_NONE);
    none.slot(0x10, 1ull << 63);
    m::ChainedFixups f;
    ASSERT_EQ(none.verdict(sys(13), &f), "");
    EXPECT_TRUE(f.writes.empty());

    for (const MacSystem &system : {sys(12), sys(13)}) {
        Small multi(m::CPU_TYPE_X86_64);
        // page_start[0] names page_start[1] on: starts 0x10, then 0x40 (the last).
        multi.put16at(kBlob + kSegInfo + 22, m::DYLD_CHAINED_PTR_START_MULTI | 1);
        multi.put16at(kBlob + kSegInfo + 24, 0x10);
        multi.put16at(kBlob + kSegInfo + 26, m::DYLD_CHAINED_PTR_START_LAST | 0x40);
        multi.slot(0x10, 0x4000), multi.slot(0x40, 0x4008);
        const std::string verdict = multi.verdict(system, &f);
        if (system.atLeast(13)) {
            EXPECT_THAT(verdict, HasSubstr("outside the module's segments")) << system.name();
        } else {
            ASSERT_EQ(verdict, "") << system.name();
            EXPECT_EQ(f.writes.size(), 2u);
        }
    }
}

// An out-of-range bind ordinal on each side of 10.15|11 and 12|13.
TEST(ChainedStarts, AnOutOfRangeOrdinalByRelease)
{
    for (const MacSystem &system : {sys(10, 15), sys(11), sys(12), sys(13)}) {
        Small s(m::CPU_TYPE_X86_64);
        s.slot(0x10, 1ull << 63 | 1);
        const std::string verdict = s.verdict(system);
        EXPECT_THAT(verdict, HasSubstr("out of range bind ordinal 1 (max 1)")) << system.name();
        EXPECT_EQ(verdict.find("the load succeeds") != std::string::npos,
                  !system.atLeast(11) || system.atLeast(13))
            << system.name() << ": " << verdict;
    }
}

// The chained fix-ups' data outside __LINKEDIT: refused by classic dyld for a strict simulator
// (10.15 and 11, whose simulators' SDK is 10.15 or later), not by dyld 4.
TEST(ChainedStarts, DataInLinkEditWhenStrict)
{
    for (const MacSystem &system : {sys(11), sys(12)}) {
        Small s(m::CPU_TYPE_X86_64);
        s.slot(0x10, 1ull << 63);
        s.image.segments.back().fileoff = kLinkedit + 8, s.image.segments.back().filesize -= 8;
        const std::string verdict = s.verdict(system);
        if (system.atLeast(12))
            EXPECT_EQ(verdict, "");
        else
            EXPECT_THAT(verdict, HasSubstr("dyld chained fixups info underruns __LINKEDIT"));
    }
}

// An arm64e image of opcode fix-ups, where dyld 4 takes it (12, 14.4 on): its LC_DYLD_INFO_ONLY
// read as old arm64e chains. 11's dyld 2 reads its opcodes.
struct Arm64eRow {
    const char *name;
    std::vector<unsigned char> bind, rebase;
    const char *refusal; // "" for a load
};

void PrintTo(const Arm64eRow &row, std::ostream *os)
{
    *os << row.name;
}

const Arm64eRow kArm64eRows[] = {
    // A DO_BIND then a threaded chain from __DATA + 0x10: one bind, its rebase after.
    {"ThreadedChain", {0x11, 0x40, '_', 'o', 'n', 'e', 0, 0x90, 0x71, 0x10, 0xD1, 0x00}, {}, ""},
    {"BindAddAddr",
     {0x11, 0x40, '_', 'o', 'n', 'e', 0, 0x71, 0x10, 0xA0, 0x08, 0x00},
     {},
     "bad bind opcode 0x00"},
    {"BadThreadedSubOpcode", {0xD5, 0x00}, {}, "bad BIND_OPCODE_THREADED sub-opcode 0x05"},
    {"RebaseOpcodes", {0x00}, {0x11, 0x21, 0x10, 0x51, 0x00}, "none of its rebase opcodes"},
    {"BindsButNoChain",
     {0x11, 0x40, '_', 'o', 'n', 'e', 0, 0x71, 0x10, 0x90, 0x00},
     {},
     "of which it has none"},
};

class Arm64eOpcodeFixups : public ::testing::TestWithParam<Arm64eRow> {};

TEST_P(Arm64eOpcodeFixups, ReadAsChainsByDyld4)
{
    const Arm64eRow &row = GetParam();
    Small s(m::CPU_TYPE_ARM64, m::CPU_SUBTYPE_ARM64E);
    s.image.hasChainedFixups = false;
    s.image.commands.push_back(m::Command{m::LC_DYLD_INFO_ONLY, m::kDyldInfoSize, 0});
    s.image.hasDyldInfo = true;
    const uint32_t at = kLinkedit + 0x800;
    std::memcpy(&s.file[at], row.bind.data(), row.bind.size());
    s.image.bind = {at, uint32_t(row.bind.size())};
    if (!row.rebase.empty()) {
        std::memcpy(&s.file[at + 0x100], row.rebase.data(), row.rebase.size());
        s.image.rebase = {at + 0x100, uint32_t(row.rebase.size())};
    }
    s.slot(0x10, 1ull << 62 | 1ull << 51), s.slot(0x18, 0x4020);
    s.image.file = m::Bytes{s.file.data(), s.file.size()};
    for (const MacSystem &system : {sys(11), sys(12), sys(26)}) {
        EXPECT_EQ(m::readsChains(s.image, system), system.atLeast(12)) << system.name();
        if (!system.atLeast(12))
            continue;
        m::ChainedFixups f;
        const std::string verdict = s.verdict(system, &f);
        if (*row.refusal) {
            EXPECT_THAT(verdict, HasSubstr(row.refusal)) << system.name();
            continue;
        }
        ASSERT_EQ(verdict, "") << system.name();
        ASSERT_EQ(f.imports.size(), 1u);
        ASSERT_EQ(f.writes.size(), 2u);
        EXPECT_TRUE(f.writes[0].bind);
        EXPECT_EQ(f.writes[1].target, 0x4020u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Arm64eOpcodeFixups, ::testing::ValuesIn(kArm64eRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
