// The fix-up streams, as each system's loader reads and applies them: the rebases, the binds
// and weak binds, each import where it is bound, and (from 12, at load) the lazy binds.
#include "MachOTestModule.h"
#include "AlteredModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace pbtest::macho;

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

const std::vector<Broken> fixupCases = {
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
    // A bind with no library opcode before it: refused on 10.12 to 11; elsewhere bound from the
    // module itself (here, to its own XPluginStart).
    {"BindNamingNoLibrary",
     [](Module m) {
         auto [segment, offset] = bindSlotOf(m, "_kCFAllocatorDefault");
         return m.overwriteStream(1, bindStream(0x51, "_XPluginStart", segment, offset)).bytes;
     },
     "names no library", within(macosVersion(10, 12), macosVersion(11))},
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
    // A library opcode in the weak-bind stream, which no loader's weak-bind reader knows.
    {"WeakBindStreamNamingALibraryUnflagged",
     [](Module m) {
         return weakBindStream(m, {0x11, 0x00}, false);
     },
     "weak bind opcode 0x11 names a library", from(12)},
    {"WeakBindStreamNamingALibraryFlagged",
     [](Module m) {
         return weakBindStream(m, {0x11, 0x00}, true);
     },
     "weak bind opcode 0x11 names a library"},
    {"BindIntoTheLinkEditSegment",
     [](Module m) {
         return m.overwriteStream(1, bindStream(0x3E, "_strlen", m.segmentIndex(kLinkedit), 0))
             .bytes;
     },
     "a bind at __LINKEDIT"},
    // No loader asks a pointer to be aligned: the slide is added to the pointer where it lies.
    {"PointerStraddlingTwoSlots",
     [](Module m) {
         const Bytes at = cat({{0x11, uint8_t(0x20 | m.segmentIndex(kData))},
                               uleb(dataSectionOffset(m) + 2),
                               {0x51, 0x00}});
         return m.overwriteStream(0, at).bytes;
     },
     "", never, nullptr,
     [](const Module &good, const host::macho::Image &image) {
         // __DATA,__data + 2, which nothing else fixes up; past the segment's file bytes the
         // memory is zero.
         const uint64_t offset = dataSectionOffset(good) + 2, width = good.is64 ? 8 : 4;
         Bytes file(width, 0);
         for (uint64_t i = 0; i < width && offset + i < good.segmentField(kData, 3); i++)
             file[i] = good.bytes[good.segmentField(kData, 2) + offset + i];
         for (const auto &segment : image.mappedSegments()) {
             if (segment.name != kData)
                 continue;
             uintptr_t before = 0, after = 0;
             std::memcpy(&before, file.data(), width);
             std::memcpy(&after, reinterpret_cast<const void *>(segment.address + offset), width);
             EXPECT_EQ(after, uintptr_t(before + segment.address - good.segmentField(kData, 0)));
         }
     }},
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

INSTANTIATE_TEST_SUITE_P(Fixups, MachOLoaderJudges, ::testing::ValuesIn(fixupCases), caseName);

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

} // namespace
