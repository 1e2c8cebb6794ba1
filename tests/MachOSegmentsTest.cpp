// The segments and their sections, as each system's loader judges them: where they lie in
// memory and in the file, against each other and against the load commands, and their
// protections.
#include "MachOTestModule.h"

#include <gtest/gtest.h>

namespace {

using namespace pbtest::macho;

// Segments that overlap in memory refused: by classic dyld from 10.10 (its slide), by dyld 4
// from 15.4 (its header policy).
bool segmentsOverlapRefused(const MacSystem &s, const Module &)
{
    return (s.atLeast(10, 10) && !s.atLeast(12)) || s.atLeast(15, 4);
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

// The header and load commands mapped by a second __TEXT, appended after the others (r-x,
// above them in memory), and the module's own __TEXT of no file bytes: the first segment
// mapped from the file is then one that does not start with the header.
Bytes headerMappedByTheLastSegment(Module m)
{
    const uint64_t page = m.arm64() ? kArm64Page : kIntelPage, w = m.is64 ? 8 : 4;
    uint64_t top = 0;
    for (const Module::Command &c : m.commands)
        if (c.cmd == kLcSegment || c.cmd == kLcSegment64) {
            uint64_t vmaddr = 0, vmsize = 0;
            std::memcpy(&vmaddr, &m.bytes[c.pos + 24], w);
            std::memcpy(&vmsize, &m.bytes[c.pos + 24 + w], w);
            top = std::max(top, roundedUp(vmaddr + vmsize, page));
        }
    m.putSegmentField(kText, 3, 0);
    const uint64_t headerEnd = m.commandsEnd() + (m.is64 ? 72 : 56);
    Module grown = Module::parse(withSegment(m, kText, top, 0, headerEnd, 5));
    const uint64_t vmsize = roundedUp(headerEnd, page);
    std::memcpy(&grown.bytes[grown.commands.back().pos + 24 + w], &vmsize, w);
    return grown.bytes;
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

} // namespace

namespace pbtest::macho {

const std::vector<Broken> segmentCases = {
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
    // Bits beyond rwx: refused by classic dyld in either protection of any segment but
    // __LINKEDIT (10.12 to 11), by the header policy in the initial one of any (15.4 on);
    // elsewhere masked off as the segment is mapped.
    {"ProtectionBitsBeyondRwx",
     [](Module m) { return m.put32(m.initprot(kData), m.u32(m.initprot(kData)) | 8), m.bytes; },
     "protection bits beyond read, write and execute",
     [](const MacSystem &s, const Module &) {
         return (s.atLeast(10, 12) && !s.atLeast(12)) || s.atLeast(15, 4);
     }},
    {"MaximumProtectionBitsBeyondRwx",
     [](Module m) {
         return m.put32(m.initprot(kData) - 4, m.u32(m.initprot(kData) - 4) | 8), m.bytes;
     },
     "protection bits beyond read, write and execute", within(macosVersion(10, 12), macosVersion(11))},
    {"LinkEditProtectionBitsBeyondRwx",
     [](Module m) {
         return m.put32(m.initprot(kLinkedit), m.u32(m.initprot(kLinkedit)) | 8), m.bytes;
     },
     "protection bits beyond read, write and execute", from(15, 4)},
    // A mapped segment without read access: refused by classic dyld on 10.12 to 11 (but for
    // __LINKEDIT); elsewhere mapped as it says, readable all the same where it is writable.
    {"SegmentWithoutRead", [](Module m) { return m.put32(m.initprot(kData), 2), m.bytes; },
     "without read access", within(macosVersion(10, 12), macosVersion(11))},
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
    // dyld 4 takes the first segment it maps from the file for the header (classic dyld's
    // strict block refuses the text of no file bytes first).
    {"FirstSegmentMappedMapsNoHeader", headerMappedByTheLastSegment,
     "the first mapped from the file, does not start with the Mach-O header", from(12), nullptr,
     nullptr, strictClassic, "is executable, its memory and file bytes of different sizes"},
    {"DataExecutable",
     [](Module m) {
         return m.put32(m.initprot(kData), 7).put32(m.initprot(kData) - 4, 7), m.bytes;
     },
     "segment __DATA maps both writable and executable",
     [](const MacSystem &, const Module &m) { return m.arm64(); }},
};

} // namespace pbtest::macho

namespace {

using namespace pbtest::macho;

INSTANTIATE_TEST_SUITE_P(LoadCommands, MachOLoaderJudges, ::testing::ValuesIn(segmentCases),
                         caseName);

} // namespace
