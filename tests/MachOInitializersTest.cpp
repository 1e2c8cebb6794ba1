// A module's initializers, as each system's loader runs them once the fix-ups are applied:
// classic dyld calls LC_ROUTINES' -init, then each __mod_init_func entry (from 10.8 refusing one
// outside the image, from 10.12 a section outside its segment) and, from 10.15, each __init_offsets
// one (refusing a section in a writable segment); dyld 4 calls only entries in an executable
// segment, stops at the first that is not and drops the error, so the module loads. Each row
// retypes one of the module's pointer sections and says, system by system, the refusal or the
// initializers run.
#include "MachOTestModule.h"
#include "AlteredModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace pbtest::macho;
using ::testing::HasSubstr;

constexpr uint8_t kModInitFuncPointers = 0x9, kInitFuncOffsets = 0x16;

// Where a section's header lies, by its name, in whichever segment holds it; 0 when none does.
size_t sectionHeader(const Module &m, const char *name)
{
    for (const Module::Command &c : m.commands) {
        if (c.cmd != kLcSegment && c.cmd != kLcSegment64)
            continue;
        const size_t first = c.pos + (m.is64 ? 72 : 56), size = m.is64 ? 80 : 68;
        for (uint32_t i = 0; i < m.u32(c.pos + (m.is64 ? 64 : 48)); i++)
            if (std::strncmp(reinterpret_cast<const char *>(&m.bytes[first + i * size]), name,
                             16) == 0)
                return first + i * size;
    }
    return 0;
}

// A section header's fields: where its size and flags lie, and its file offset.
size_t sizeField(const Module &m, size_t header)
{
    return header + (m.is64 ? 40 : 36);
}
size_t flagsField(const Module &m, size_t header)
{
    return header + (m.is64 ? 64 : 56);
}
uint32_t fileOffset(const Module &m, size_t header)
{
    return m.u32(header + (m.is64 ? 48 : 40));
}

// The non-lazy pointers (bound to imports at load, so outside the image), of another type.
const char *nonLazyPointers(const Module &m)
{
    return m.is64 ? "__got" : "__nl_symbol_ptr";
}
Bytes retyped(Module m, const char *section, uint8_t type)
{
    const size_t header = sectionHeader(m, section);
    EXPECT_NE(header, 0u) << "no section " << section;
    m.bytes[flagsField(m, header)] = type;
    return m.bytes;
}

// The module's export's address as recorded in the file (the image's vmaddr).
uint64_t exportAddress(const Module &m, const char *name)
{
    std::string error;
    auto module = pbtest::loadFromBytes(std::string(m.bytes.begin(), m.bytes.end()), &error);
    EXPECT_TRUE(module) << error;
    if (!module)
        return 0;
    const auto *image = module->machoImage();
    return uintptr_t(image->findExport(name)) - image->begin() + m.segmentField(kText, 0);
}

// The first lazy pointer (rebased at load) made the one entry of a __mod_init_func section,
// pointing at XPluginDisable, which does nothing.
Bytes initializerCallingXPluginDisable(Module m)
{
    const uint64_t disable = exportAddress(m, "_XPluginDisable");
    const size_t header = sectionHeader(m, "__la_symbol_ptr");
    m.bytes[flagsField(m, header)] = kModInitFuncPointers;
    const uint64_t width = m.is64 ? 8 : 4;
    std::memcpy(&m.bytes[sizeField(m, header)], &width, width);
    std::memcpy(&m.bytes[fileOffset(m, header)], &disable, width);
    return m.bytes;
}

// The non-lazy pointers as __mod_init_func, the section grown by its segment's size.
Bytes initializersPastTheirSegment(Module m)
{
    const size_t header = sectionHeader(m, nonLazyPointers(m));
    m.bytes[flagsField(m, header)] = kModInitFuncPointers;
    uint64_t size = 0;
    std::memcpy(&size, &m.bytes[sizeField(m, header)], m.is64 ? 8 : 4);
    size += m.segmentField(m.is64 && m.arm64() ? "__DATA_CONST" : kData, 1);
    std::memcpy(&m.bytes[sizeField(m, header)], &size, m.is64 ? 8 : 4);
    return m.bytes;
}

// The __cstring section's header made an __init_offsets section of `count` entries at
// `addr` in __TEXT (the strings stay where the code reads them), its first entry `offset`.
Module withInitOffsets(Module m, uint64_t addr, uint64_t count, uint32_t offset)
{
    const size_t header = sectionHeader(m, "__cstring");
    const uint64_t size = count * 4;
    std::memcpy(&m.bytes[header + 32], &addr, m.is64 ? 8 : 4);
    std::memcpy(&m.bytes[sizeField(m, header)], &size, m.is64 ? 8 : 4);
    m.put32(header + (m.is64 ? 48 : 40), uint32_t(addr)); // its file offset (__TEXT's is 0)
    m.put32(header + (m.is64 ? 52 : 44), 2);              // 4-byte aligned
    m.bytes[flagsField(m, header)] = kInitFuncOffsets;
    m.put32(addr, offset);
    return m;
}

// XPluginDisable's offset as the last __init_offsets entry inside __TEXT, the section running
// one entry on into the next segment, of a module of SDK 10.15 (whose sections the header
// policy leaves unchecked).
Bytes initOffsetsPastTheirSegment(Module m)
{
    const uint64_t end = m.segmentField(kText, 0) + m.segmentField(kText, 1);
    const uint32_t disable =
        uint32_t(exportAddress(m, "_XPluginDisable") - m.segmentField(kText, 0));
    return withInitOffsets(m, end - 4, 2, disable).setSdk(macosVersion(10, 15)).bytes;
}

// One __init_offsets entry, the last word of __TEXT, of __TEXT's file size plus `past`: the
// next segment's first bytes, which 10.15 holds to the file size of the entry's own segment
// and 11 to the image.
std::function<Bytes(Module)> initOffsetAtTextsEnd(uint32_t past)
{
    return [past](Module m) {
        const uint64_t end = m.segmentField(kText, 0) + m.segmentField(kText, 1);
        return withInitOffsets(m, end - 4, 1, uint32_t(m.segmentField(kText, 3)) + past).bytes;
    };
}

// An LC_ROUTINES command of the module's width (the linker's -init) naming `address`.
Bytes withRoutines(Module m, uint64_t address)
{
    Bytes c(m.is64 ? 72 : 40, 0);
    const uint32_t head[] = {m.is64 ? 0x1Au : 0x11u, uint32_t(c.size())};
    std::memcpy(&c[0], head, 8);
    std::memcpy(&c[8], &address, m.is64 ? 8 : 4);
    return m.appendCommand(c).bytes;
}

bool dyld4(const MacSystem &s)
{
    return s.atLeast(12);
}

struct InitializerRow {
    const char *name;
    std::function<Bytes(Module)> alter;
    // The refusal's words under a system, "" where it loads.
    std::function<std::string(const MacSystem &, const Module &)> refusal;
    // Where it loads: whether XPluginDisable ran as its one initializer, or none ran.
    std::function<bool(const MacSystem &)> disableRuns = [](const MacSystem &) { return false; };
};

const InitializerRow rows[] = {
    {"ModInitFuncOfImports",
     [](Module m) { return retyped(m, nonLazyPointers(m), kModInitFuncPointers); },
     [](const MacSystem &s, const Module &) -> std::string {
         if (!s.atLeast(10, 8))
             return "calls it unchecked, and the simulator would crash there";
         return dyld4(s) ? "" : "points outside the module, which";
     }},
    {"InitOffsetsOfImports",
     [](Module m) { return retyped(m, nonLazyPointers(m), kInitFuncOffsets); },
     [](const MacSystem &s, const Module &) -> std::string {
         return s.atLeast(10, 15) && !dyld4(s) ? "of initializer offsets is in a writable segment"
                                               : "";
     }},
    {"ModInitFuncPastItsSegment", initializersPastTheirSegment,
     [](const MacSystem &s, const Module &m) -> std::string {
         if (!s.atLeast(10, 8))
             return "calls it unchecked, and the simulator would crash there";
         if (!s.atLeast(10, 12))
             return "points outside the module, which";
         if (strictClassic(s, m))
             return "'s bytes run past segment";
         if (!dyld4(s))
             return "of initializers lies outside its segment";
         // The header policy's section check, for a module of SDK 11 (10.16) or later.
         return s.atLeast(15, 4) && m.sdk() >= macosVersion(10, 16) ? "ends past its segment" : "";
     }},
    // dyld 4 to 15.3 ends its walk at the section; from 15.4 it reads it on, calls the first
    // entry and stops at the second (the next segment's first bytes, not an executable one's).
    {"InitOffsetsPastTheirSegment", initOffsetsPastTheirSegment,
     [](const MacSystem &s, const Module &m) -> std::string {
         if (s.atLeast(10, 12) && strictClassic(s, m))
             return "'s bytes run past segment";
         return s.atLeast(10, 15) && !dyld4(s) ? "of initializers lies outside its segment" : "";
     },
     [](const MacSystem &s) { return s.atLeast(15, 4); }},
    // Just inside 10.15's bound, called there as on 11: the Mac crashes at the data it jumps to.
    {"InitOffsetAtItsSegmentsEnd", initOffsetAtTextsEnd(0),
     [](const MacSystem &s, const Module &) -> std::string {
         return s.atLeast(10, 15) && !dyld4(s) ? "which is not executable" : "";
     }},
    {"InitOffsetPastItsSegmentsEnd", initOffsetAtTextsEnd(4),
     [](const MacSystem &s, const Module &) -> std::string {
         if (s.atLeast(10, 15) && !s.atLeast(11))
             return "lies past the file bytes of its segment __TEXT";
         return s.atLeast(11) && !dyld4(s) ? "which is not executable" : "";
     }},
    // The -init of LC_ROUTINES, run before the sections' initializers by every loader.
    {"RoutinesCallingXPluginDisable",
     [](Module m) { return withRoutines(m, exportAddress(m, "_XPluginDisable")); },
     [](const MacSystem &, const Module &) { return std::string(); },
     [](const MacSystem &) { return true; }},
    {"RoutinesOutsideTheModule", [](Module m) { return withRoutines(m, 0x7F000000); },
     [](const MacSystem &s, const Module &) -> std::string {
         if (!s.atLeast(10, 8))
             return "calls it unchecked, and the simulator would crash there";
         return dyld4(s) ? "" : "the -init initializer of LC_ROUTINES (0x7f000000) points outside";
     }},
    // dyld 4 binds the lazy pointer at load, to its import: outside any executable segment.
    {"ModInitFuncCallingXPluginDisable", initializerCallingXPluginDisable,
     [](const MacSystem &, const Module &) { return std::string(); },
     [](const MacSystem &s) { return !dyld4(s); }},
};

void PrintTo(const InitializerRow &row, std::ostream *out)
{
    *out << row.name;
}

class MachOInitializers : public ::testing::TestWithParam<InitializerRow> {};

TEST_P(MachOInitializers, RunAsEachSystemsLoaderRunsThem)
{
    const Module good = Module::built();
    Bytes altered = GetParam().alter(good);
    pbtest::resignArm64Slices(&altered);
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(good.cpu))
            continue;
        SCOPED_TRACE(system.name());
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(altered.begin(), altered.end()), &error, &system);
        const std::string refusal = GetParam().refusal(system, good);
        if (!refusal.empty()) {
            EXPECT_THAT(error, HasSubstr(refusal));
            continue;
        }
        ASSERT_TRUE(module) << error;
        const auto *image = module->machoImage();
        std::vector<uintptr_t> expected;
        if (GetParam().disableRuns(system))
            expected.push_back(uintptr_t(image->findExport("_XPluginDisable")));
        EXPECT_EQ(image->initializersRun(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Initializers, MachOInitializers, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<InitializerRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
