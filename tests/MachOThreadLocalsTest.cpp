// A module's thread-local variables, as each system's loader sets them up once the image is
// bound: from 10.7, for an image flagged MH_HAS_TLV_DESCRIPTORS only, each descriptor of its
// S_THREAD_LOCAL_VARIABLES sections gets the thunk tlv_get_addr and the image's key; classic
// dyld writes a section's partial last descriptor too (past the section's end), dyld 4 whole
// ones only, and from 15.4 it leaves a partial section and a descriptor past the template
// unset, the load going on. Each row gives the built module two sections in the spare end of
// its writable data, a template and descriptors, by retyping the headers of two zero-fill
// sections, and says, system by system, which descriptors the loader sets; where one is set,
// a call through it gets this thread's copy of the template.
#include "MachOTestModule.h"
#include "AlteredModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace pbtest::macho;

constexpr uint8_t kThreadLocalRegular = 0x11, kThreadLocalVariables = 0x13;
constexpr uint32_t kHasTlvDescriptors = 0x800000;
const std::string kTemplate = "tlv-template-16b";

// The segment of the module's writable data: its command's position, and where its sections
// end, rounded up (the spare bytes the rows use, still inside the segment's file bytes).
struct DataSegment {
    size_t command;
    uint64_t vmaddr, fileoff, spare;
};
DataSegment dataSegment(const Module &m)
{
    DataSegment d{m.segment(kData), m.segmentField(kData, 0), m.segmentField(kData, 2), 0};
    const size_t first = d.command + (m.is64 ? 72 : 56), size = m.is64 ? 80 : 68;
    for (uint32_t i = 0; i < m.u32(d.command + (m.is64 ? 64 : 48)); i++) {
        uint64_t addr = 0, length = 0;
        const size_t header = first + i * size, field = m.is64 ? 8 : 4;
        std::memcpy(&addr, &m.bytes[header + 32], field);
        std::memcpy(&length, &m.bytes[header + 32 + field], field);
        d.spare = std::max(d.spare, (addr + length + 15) / 16 * 16);
    }
    EXPECT_LE(d.spare + 96, d.vmaddr + m.segmentField(kData, 3)) << "no spare data bytes";
    return d;
}

// A section header of the data segment, by name, made a section of `type` at `addr`.
void retypedAt(Module &m, const DataSegment &d, const char *name, uint8_t type, uint64_t addr,
               uint64_t size)
{
    const size_t flags = m.sectionFlags(kData, name), header = flags - (m.is64 ? 64 : 56);
    const size_t field = m.is64 ? 8 : 4;
    std::memcpy(&m.bytes[header + 32], &addr, field);
    std::memcpy(&m.bytes[header + 32 + field], &size, field);
    m.put32(header + 32 + 2 * field, uint32_t(d.fileoff + (addr - d.vmaddr)));
    m.put32(flags, type);
}

// The module's library ordinal of libSystem.
uint8_t libSystemOrdinal(const Module &m)
{
    uint8_t ordinal = 0;
    for (const Module::Command &c : m.commands)
        if (c.cmd == kLcLoadDylib) {
            ordinal++;
            if (std::strcmp(reinterpret_cast<const char *>(&m.bytes[c.pos + m.u32(c.pos + 8)]),
                            "/usr/lib/libSystem.B.dylib") == 0)
                return ordinal;
        }
    ADD_FAILURE() << "the module does not link libSystem";
    return 1;
}

// The bind stream made to bind each descriptor's thunk to libSystem's __tlv_bootstrap, as the
// linker binds it (the module's own non-lazy binds dropped: nothing here calls them).
Module &bindingThunks(Module &m, const DataSegment &d, uint64_t descriptors)
{
    Bytes stream = {uint8_t(0x10 | libSystemOrdinal(m)), 0x40};
    for (char c : std::string("__tlv_bootstrap"))
        stream.push_back(uint8_t(c));
    stream.push_back(0);
    stream.push_back(0x51); // BIND_TYPE_POINTER
    for (uint64_t j = 0; j < descriptors; j++) {
        stream.push_back(uint8_t(0x70 | m.segmentIndex(kData)));
        const Bytes offset = uleb(d.spare + 16 + j * 3 * (m.is64 ? 8 : 4) - d.vmaddr);
        stream.insert(stream.end(), offset.begin(), offset.end());
        stream.push_back(0x90); // DO_BIND
    }
    stream.push_back(0); // DONE
    return m.overwriteStream(1, stream);
}

// The template (16 bytes at the spare bytes' start) and `offsets.size()` descriptors after it
// (the section `extra` bytes longer), with the image flagged or not; their thunks bound to
// __tlv_bootstrap, or left 0.
Bytes withThreadLocals(Module m, std::vector<uint64_t> offsets, uint64_t extra, bool flagged,
                       bool bound = false)
{
    const DataSegment d = dataSegment(m);
    const unsigned width = m.is64 ? 8 : 4;
    retypedAt(m, d, "__data", kThreadLocalRegular, d.spare, kTemplate.size());
    retypedAt(m, d, "__bss", kThreadLocalVariables, d.spare + 16,
              offsets.size() * 3 * width + extra);
    std::copy(kTemplate.begin(), kTemplate.end(),
              m.bytes.begin() + (d.fileoff + d.spare - d.vmaddr));
    for (size_t j = 0; j < offsets.size(); j++)
        std::memcpy(&m.bytes[d.fileoff + d.spare + 16 - d.vmaddr + (3 * j + 2) * width],
                    &offsets[j], width);
    if (flagged)
        m.put32(24, m.u32(24) | kHasTlvDescriptors);
    if (bound)
        bindingThunks(m, d, offsets.size());
    return m.bytes;
}

// A call through a descriptor, as the module's code makes it: the descriptor in the first
// argument register (eax on i386), the address returned in it.
void *callThrough(const uintptr_t *descriptor)
{
#if defined(__i386__)
    void *address;
    asm volatile("call *(%%eax)" : "=a"(address) : "a"(descriptor) : "memory", "cc");
    return address;
#else
    return reinterpret_cast<void *(*)(const uintptr_t *)>(descriptor[0])(descriptor);
#endif
}

struct ThreadLocalRow {
    const char *name;
    std::function<Bytes(Module)> alter;
    // How many descriptors the system's loader sets (the partial last one counted), and
    // whether it writes the key of a partial one past the section's end.
    std::function<unsigned(const MacSystem &)> set;
    unsigned descriptors = 1; // whole ones, and a partial one
    bool partial = false;
    bool bound = false; // the thunks bound to __tlv_bootstrap: 10.6 finds none
};

bool classic(const MacSystem &s)
{
    return !s.atLeast(12);
}

const ThreadLocalRow rows[] = {
    {"Flagged", [](Module m) { return withThreadLocals(m, {8}, 0, true); },
     [](const MacSystem &s) { return s.atLeast(10, 7) ? 1u : 0u; }},
    {"NotFlagged", [](Module m) { return withThreadLocals(m, {8}, 0, false); },
     [](const MacSystem &) { return 0u; }},
    // One descriptor and the thunk's word of a second.
    {"PartialDescriptor", [](Module m) { return withThreadLocals(m, {8}, m.is64 ? 8 : 4, true); },
     [](const MacSystem &s) -> unsigned {
         if (!s.atLeast(10, 7))
             return 0;
         if (classic(s))
             return 2;
         return s.atLeast(15, 4) ? 0 : 1;
     },
     2, true},
    // As the linker makes them: each thunk bound to __tlv_bootstrap, which 10.6 lacks.
    {"FlaggedAndBound", [](Module m) { return withThreadLocals(m, {8}, 0, true, true); },
     [](const MacSystem &) { return 1u; }, 1, false, true},
    // A descriptor left unset calls __tlv_bootstrap, which aborts, at its first access.
    {"NotFlaggedButBound", [](Module m) { return withThreadLocals(m, {8}, 0, false, true); },
     [](const MacSystem &) { return 0u; }, 1, false, true},
    {"OffsetAtTheTemplatesEnd", [](Module m) { return withThreadLocals(m, {16}, 0, true); },
     [](const MacSystem &s) { return s.atLeast(10, 7) ? 1u : 0u; }},
    {"OffsetPastTheTemplate",
     [](Module m) {
         return withThreadLocals(m, {8, 17, 0}, 0, true);
     },
     [](const MacSystem &s) -> unsigned {
         if (!s.atLeast(10, 7))
             return 0;
         return s.atLeast(15, 4) ? 1 : 3;
     },
     3},
};

void PrintTo(const ThreadLocalRow &row, std::ostream *out)
{
    *out << row.name;
}

class MachOThreadLocals : public ::testing::TestWithParam<ThreadLocalRow> {};

TEST_P(MachOThreadLocals, SetUpAsEachSystemsLoaderSetsThemUp)
{
    const Module good = Module::built();
    Bytes altered = GetParam().alter(good);
    pbtest::resignArm64Slices(&altered);
    const DataSegment d = dataSegment(good);
    for (const MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(good.cpu))
            continue;
        SCOPED_TRACE(system.name());
        std::string error;
        auto module =
            pbtest::loadFromBytes(std::string(altered.begin(), altered.end()), &error, &system);
        if (GetParam().bound && !system.atLeast(10, 7)) {
            EXPECT_THAT(error, ::testing::HasSubstr("Symbol not found: __tlv_bootstrap"));
            continue;
        }
        ASSERT_TRUE(module) << error;
        const auto *image = module->machoImage();
        const auto *first = reinterpret_cast<const uintptr_t *>(
            image->begin() + (d.spare + 16 - good.segmentField(kText, 0)));
        const unsigned set = GetParam().set(system);
        for (unsigned j = 0; j < GetParam().descriptors; j++) {
            const uintptr_t *descriptor = first + 3 * j;
            const bool partial = GetParam().partial && j + 1 == GetParam().descriptors;
            SCOPED_TRACE("descriptor " + std::to_string(j));
            EXPECT_EQ(descriptor[0] == uintptr_t(host::macho::tlvGetAddr()), j < set);
            // The key; a partial descriptor's lies past the section, in the spare bytes.
            EXPECT_EQ(descriptor[1] != 0, j < set);
            if (GetParam().bound && j >= set) {
                EXPECT_EQ(descriptor[0], uintptr_t(host::macho::tlvBootstrap()));
                EXPECT_DEATH(callThrough(descriptor), "so it called _tlv_bootstrap, which aborts");
            }
            if (descriptor[0] == uintptr_t(host::macho::tlvGetAddr()) && !partial &&
                descriptor[2] < kTemplate.size()) {
                auto *here = static_cast<char *>(callThrough(descriptor));
                EXPECT_EQ(std::string(here, kTemplate.size() - descriptor[2]),
                          kTemplate.substr(descriptor[2]));
                EXPECT_EQ(callThrough(descriptor), here) << "one copy per thread";
                // Another thread's copy: its own, made from the template.
                std::string there;
                std::thread([&] {
                    auto *its = static_cast<char *>(callThrough(descriptor));
                    there = its == here ? "" : std::string(its, kTemplate.size() - descriptor[2]);
                }).join();
                EXPECT_EQ(there, kTemplate.substr(descriptor[2]));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadLocals, MachOThreadLocals, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<ThreadLocalRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
