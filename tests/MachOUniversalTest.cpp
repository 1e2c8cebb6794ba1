// The universal file, as each system's loader reads it: its header and slice list, the slice
// it takes for the simulator's process by CPU and subtype, and the slices it reads besides.
#include "MachOTestModule.h"
#include "AlteredModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace pbtest::macho;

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

// A universal file's slice list checked for duplicates and overlaps: 10.12 to 11, and 26.
bool universalSliceList(const MacSystem &s, const Module &)
{
    return (s.atLeast(10, 12) && !s.atLeast(12)) || s.atLeast(26);
}

} // namespace

namespace pbtest::macho {

const std::vector<Broken> universalFileCases = {
    {"NoSliceForThisHost",
     [](Module m) { return m.put32(4, 18), m.bytes; }, // relabelled as PowerPC
     "built for cpu type 18"},
    {"UniversalFileWithTwoSlicesOfOneSubtype",
     [](Module m) {
         return universal(m.bytes,
                          {{m.cpu, subtypeOf(m), 0},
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
         return universal(m.bytes, {{kCpuPowerPc, 0, 0, kArm64Page + kIntelPage},
                                    {m.cpu, subtypeOf(m), kArm64Page}});
     },
     "slices 0 and 1 overlap", universalSliceList},
    {"UniversalFileWithAMisalignedSlice",
     [](Module m) {
         return universal(m.bytes, {{m.cpu, subtypeOf(m), 16}});
     },
     "is not aligned"},
};

} // namespace pbtest::macho

namespace {

using namespace pbtest::macho;

INSTANTIATE_TEST_SUITE_P(LoadCommands, MachOLoaderJudges, ::testing::ValuesIn(universalFileCases),
                         caseName);

// Which slice each system's loader takes from a universal file, by CPU subtype, for the
// simulator's process (plain arm64, x86_64 or i386), and which subtype it takes in a header:
// on an Intel Mac of each kind for x86_64. Each case is a file of copies of the module; a copy
// the loader must pass over has its entry point XPluginStop renamed, so taking it shows.
constexpr uint32_t kCpuX86_64 = 0x01000007, kCpuI386 = 7, kCpuArm = 12;
constexpr uint32_t kX86_64h = 8, kLib64 = 0x80000000, kArm64e = 2, kArm64eAbi = 0x80000002,
                   kArm64V8 = 1;
const char *const kPoisonTaken = "missing entry point XPluginStop", *kLoads = "",
                  *kNoSlice = "has no slice that",
                  *kSubtypeRefused = "does not take for the simulator's",
                  // The module's own opcode fix-ups, which dyld 4 reads in an arm64e image as old
                  // arm64e chains: it applies none of its rebases and loads it, to crash.
                      *kReadAsChains = "LC_DYLD_INFO_ONLY for old arm64e chains";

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
                : arm64eForAnyProgram(s) ? kReadAsChains
                                         : kNoSlice;
     }},
    {"OnlyAnArm64eSliceOfItsAbi", kCpuArm64,
     [](const Module &m) {
         return universal(m.bytes, {{m.cpu, kArm64eAbi, 0}});
     },
     [](const MacSystem &s) { return arm64eForAnyProgram(s) ? kReadAsChains : kNoSlice; }},
    {"APassedOverArm64eSliceSecond", kCpuArm64,
     [](const Module &m) { return twoSlices(m.bytes, m.cpu, 0, poisoned(m), m.cpu, kArm64eAbi); },
     // The arm64e slice, where taken, is refused for its fix-ups before its exports are read.
     [](const MacSystem &s) { return arm64eForAnyProgram(s) ? kReadAsChains : kLoads; }},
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
         return arm64eForAnyProgram(s) && !s.atLeast(26) ? kReadAsChains : kSubtypeRefused;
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

} // namespace
