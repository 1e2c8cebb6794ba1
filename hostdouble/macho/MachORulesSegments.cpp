// The rules on a module's segments, their sections and the link-edit data in __LINKEDIT, each
// where and when the release's loader applies it.
#include "MachORulesParts.h"

#include "MachOFormat.h"
#include "MachORuleTable.h"

#include <algorithm>

namespace host::macho {
namespace {

constexpr uint64_t kMaxSpan = 64u << 20; // far beyond any plug-in
constexpr uint32_t kRwx = VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE;

const char *protectionName(uint32_t prot)
{
    static const char *names[] = {"---", "r--", "-w-", "rw-", "--x", "r-x", "-wx", "rwx"};
    return names[prot & kRwx];
}

// A segment of no memory whose file bytes map nowhere (initprot 0): the header policy's
// Header::validSegment passes it over whole, asking nothing more of it.
bool unmappedAndPassedOver(const Segment &s)
{
    return s.vmsize == 0 && s.initprot == 0 && s.filesize != 0;
}

// A segment's sections as the release's loader checks them, for every segment command;
// nothing of ours reads a section's bytes, so elsewhere they are left unchecked, as the Mac
// leaves them.
void checkSections(const LoadCommands &image, const Segment &s, const MacSystem &system)
{
    const bool is64 = image.is64;
    for (const Section &section : s.sections) {
        const std::string name = "section " + s.name + "," + section.name;
        if (section.offset != 0 &&
            uint64_t(section.offset) + section.size > s.fileoff + s.filesize &&
            ruleHolds(Rule::SectionBytesInSegment, system, image.sdk))
            fail(name + "'s bytes run past segment " + s.name + "'s (" +
                 ruleReason(Rule::SectionBytesInSegment, system, image.sdk) + ")");
        if (!ruleHolds(Rule::SectionStartsInSegment, system, image.sdk) || unmappedAndPassedOver(s))
            continue;
        const std::string why =
            " (" + ruleReason(Rule::SectionStartsInSegment, system, image.sdk) + ")";
        if (section.size >> (is64 ? 63 : 31))
            // refusal: segments.section-size
            fail(name + " has a negative size" + why);
        if (section.addr < s.vmaddr)
            // refusal: segments.section-start
            fail(name + " starts before its segment" + why);
        if (section.addr + section.size > s.vmaddr + s.vmsize &&
            ruleHolds(Rule::SectionEndsInSegment, system, image.sdk))
            fail(name + " ends past its segment (" +
                 ruleReason(Rule::SectionEndsInSegment, system, image.sdk) + ")");
    }
}

void checkSegment(const LoadCommands &image, const Segment &s, const MacSystem &system)
{
    const uint64_t top = image.is64 ? ~uint64_t(0) : 0xFFFFFFFFu;
    const uint64_t signBit = image.is64 ? uint64_t(1) << 63 : uint64_t(1) << 31;
    if (s.vmsize & signBit)
        // refusal: segments.vmsize-too-large
        fail("segment " + s.name + " has a negative size");
    // Page-rounded, as it is mapped: the end must stay inside the address space.
    if (s.vmaddr > top || pageRounded(s.vmsize) > top - s.vmaddr)
        // refusal: segments.vm-range-wraps
        fail("segment " + s.name + "'s address range wraps around");
    // The file's bytes are mapped in whole pages: they may run past vmsize within its page,
    // save where the header policy asks for the exact size.
    if (s.filesize > pageRounded(s.vmsize))
        // refusal: segments.filesize-larger-than-vmsize-rounded
        fail("segment " + s.name + " has more file bytes than memory");
    if (s.filesize > s.vmsize && ruleHolds(Rule::FileSizeWithinMemory, system, image.sdk))
        fail("segment " + s.name + " has " + hex(s.filesize) + " file bytes but " + hex(s.vmsize) +
             " of memory (" + ruleReason(Rule::FileSizeWithinMemory, system, image.sdk) + ")");
    const uint64_t page = pageOf(image.cputype);
    if (s.vmaddr % page)
        // refusal: segments.page-aligned
        fail("segment " + s.name + " does not start on a " + std::to_string(page / 1024) +
             " KiB page boundary");
    // The kernel maps a segment's file bytes only at an address of the same page offset. The
    // loaders map each segment with its initial protection and never ask its maximum.
    if (s.filesize && (s.fileoff - s.vmaddr) % page &&
        ruleHolds(Rule::OffsetCongruentToAddress, system, image.sdk))
        fail("segment " + s.name + "'s file offset " + hex(s.fileoff) + " and address " +
             hex(s.vmaddr) + " differ within a " + std::to_string(page / 1024) +
             " KiB page, so the kernel's mmap refuses to map it");
    if (image.cputype == CPU_TYPE_ARM64 && (s.initprot & VM_PROT_WRITE) &&
        (s.initprot & VM_PROT_EXECUTE))
        // refusal: segments.writable-and-executable
        fail("segment " + s.name + " maps both writable and executable, which arm64 Macs refuse");
}

// A segment command's protections: bits beyond rwx, which classic dyld refuses in either
// protection of any segment but __LINKEDIT on 10.12 to 11 (sniffLoadCommands), and the header
// policy in the initial one of any segment from 15.4 (Header::validSegment); and a segment
// mapped without read access, which classic dyld refuses on 10.12 to 11 (but for
// __LINKEDIT). Elsewhere the kernel's mmap masks the protections to rwx
// (bsd/kern/kern_mman.c), as the loader's mapping does, and a mapping that may be written or
// run is readable on the Macs' CPUs.
void checkProtectionBits(const LoadCommands &image, const Segment &s, const MacSystem &system)
{
    const bool classic = system.generation() == Generation::Dyld2;
    const uint32_t bits =
        classic ? (s.name == "__LINKEDIT" ? 0 : s.initprot | s.maxprot) : s.initprot;
    if ((bits & ~kRwx) && ruleHolds(Rule::ProtectionBitsKnown, system, image.sdk))
        fail("segment " + s.name + " has protection bits beyond read, write and execute (" +
             ruleReason(Rule::ProtectionBitsKnown, system, image.sdk) + ")");
    if (s.name != "__LINKEDIT" && s.initprot != 0 && !(s.initprot & VM_PROT_READ) &&
        ruleHolds(Rule::SegmentsReadable, system, image.sdk))
        fail("segment " + s.name + " maps " + protectionName(s.initprot) +
             ", without read access (" + ruleReason(Rule::SegmentsReadable, system, image.sdk) +
             ")");
}

// Classic dyld's checks of each segment command, vmsize 0 included (sniffLoadCommands): the
// start of the file's segment; in its strict block, the one over the load commands at file
// offset 0, not writable, holding them all, r-x, and a segment whose memory and file bytes
// differ in size either inaccessible with one of them 0 or accessible, not executable, with
// more memory than file bytes.
void checkStrictSegment(const LoadCommands &image, const Segment &s, const MacSystem &system)
{
    const std::string name = "segment " + s.name;
    // Beside the strict block, on every image: the one segment that maps the start of the
    // file readable and holding the load commands, refused at the second one that does.
    if (s.fileoff == 0 && s.filesize != 0 &&
        ruleHolds(Rule::StartOfFileSegment, system, image.sdk)) {
        const std::string why =
            " (" + ruleReason(Rule::StartOfFileSegment, system, image.sdk) + ")";
        if (!(s.initprot & VM_PROT_READ))
            // refusal: segments.start-of-file-not-readable
            fail(name + " maps the start of the file but is not readable" + why);
        if (s.filesize < image.headerEnd())
            // refusal: segments.start-of-file-short
            fail(name + " maps the start of the file but not all the load commands" + why);
        for (const Segment *t = image.segmentCommands.data(); t != &s; t++)
            if (t->fileoff == 0 && t->filesize != 0)
                // refusal: segments.start-of-file-twice
                fail("segments " + t->name + " and " + s.name + " both map the start of the file" +
                     why);
    }
    if (ruleHolds(Rule::StrictHeaderSegment, system, image.sdk) && s.filesize != 0 &&
        s.fileoff < image.sizeofcmds) {
        const std::string why =
            " (" + ruleReason(Rule::StrictHeaderSegment, system, image.sdk) + ")";
        if (s.fileoff == 0 && (s.initprot & VM_PROT_WRITE))
            // refusal: segments.start-of-file-writable
            fail(name + " maps the start of the file but is writable" + why);
        if (s.fileoff != 0 || s.filesize < image.headerEnd())
            // refusal: segments.header-segment-span
            fail(name + " does not span all the load commands" + why);
        if (s.initprot != (VM_PROT_READ | VM_PROT_EXECUTE))
            // refusal: segments.header-segment-permissions
            fail(name + " holds the load commands but maps " + protectionName(s.initprot) +
                 ", not r-x" + why);
    }
    if (s.vmsize == s.filesize || !ruleHolds(Rule::StrictSegmentSizes, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(Rule::StrictSegmentSizes, system, image.sdk) + ")";
    if (s.initprot == 0 && s.filesize != 0 && s.vmsize != 0)
        // refusal: segments.unaccessible-segment
        fail(name + " maps ---, yet has both file bytes and memory, of different sizes" + why);
    if (s.initprot != 0 && s.vmsize < s.filesize)
        // refusal: segments.vmsize-below-filesize
        fail(name + " has less memory than file bytes" + why);
    if (s.initprot & VM_PROT_EXECUTE)
        // refusal: segments.executable-sizes-differ
        fail(name + " is executable, its memory and file bytes of different sizes" + why);
}

// The header policy's __DATA and __DATA_CONST, for a module of SDK 26: both rw-, and
// __DATA_CONST flagged SG_READ_ONLY, save in a dylib with split-segment information (one
// meant for the shared cache).
void checkDataSegments(const LoadCommands &image, const MacSystem &system)
{
    const Rule rule = Rule::DataSegmentsProtected;
    if (!ruleHolds(rule, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(rule, system, image.sdk) + ")";
    const bool forTheCache = image.filetype == MH_DYLIB && image.splitSegInfo.size != 0;
    for (const Segment &s : image.segmentCommands) {
        if ((s.name != "__DATA" && s.name != "__DATA_CONST") || unmappedAndPassedOver(s))
            continue;
        if (s.initprot != (VM_PROT_READ | VM_PROT_WRITE))
            // refusal: segments.data-permissions
            fail("segment " + s.name + " maps " + protectionName(s.initprot) + ", not rw-" + why);
        if (s.name == "__DATA_CONST" && !(s.flags & SG_READ_ONLY) && !forTheCache)
            // refusal: segments.data-permissions
            fail("segment __DATA_CONST is not flagged SG_READ_ONLY" + why);
    }
}

// The header policy's order: each segment's file offset and address no lower than the one's
// before it, in command order, as Header::validSemanticsSegments asks it of every segment
// command, vmsize 0 included: its loop stops before the last one, which it never compares,
// and a segment of no file bytes may lie anywhere in the file.
void checkSegmentOrder(const LoadCommands &image, const MacSystem &system)
{
    const Rule rule = Rule::SegmentOrderMatchesCommands;
    if (!ruleHolds(rule, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(rule, system, image.sdk) + ")";
    const std::vector<Segment> &all = image.segmentCommands;
    for (size_t i = 1; i + 1 < all.size(); i++) {
        const Segment &a = all[i - 1], &b = all[i];
        if (b.fileoff < a.fileoff && b.filesize != 0)
            // refusal: segments.segment-order
            fail("segment " + a.name + "'s file offset is out of order" + why);
        if (b.vmaddr < a.vmaddr)
            // refusal: segments.segment-order
            fail("segment " + b.name + "'s address is out of order" + why);
    }
}

// The header policy's __TEXT: the last segment command of that name (validSemanticsSegments
// notes the index at each one) starts the file and holds the header and load commands in both
// its file bytes and its memory.
void checkTextHoldsTheHeader(const LoadCommands &image, const MacSystem &system)
{
    if (!ruleHolds(Rule::TextHoldsTheHeader, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(Rule::TextHoldsTheHeader, system, image.sdk) + ")";
    const Segment *text = nullptr;
    for (const Segment &s : image.segmentCommands)
        if (s.name == "__TEXT")
            text = &s;
    if (text == nullptr)
        // refusal: segments.text-missing
        fail("the module has no segment named __TEXT" + why);
    if (text->fileoff != 0)
        // refusal: segments.text-offset
        fail("segment __TEXT starts at file offset " + hex(text->fileoff) + ", not 0" + why);
    if (text->filesize < image.headerEnd() || text->vmsize < image.headerEnd())
        // refusal: segments.text-holds-commands
        fail("the header and load commands do not fit in segment __TEXT" + why);
}

// Whether two ranges of memory or of the file overlap as the release's check reads them:
// classic dyld's strict block asks two ranges of some size each; the header policy's
// Interval::overlaps counts an empty range inside another too.
bool overlap(uint64_t start1, uint64_t size1, uint64_t start2, uint64_t size2, bool policy)
{
    const uint64_t end1 = start1 + size1, end2 = start2 + size2;
    if (policy)
        return start2 < end1 && end2 > start1;
    return (start2 <= start1 && end2 > start1 && end1 > start1) ||
           (start2 >= start1 && start2 < end1 && end2 > start2);
}

// Segment commands apart in memory and in the file, pair by pair, vmsize 0 included, where
// the release checks it; the header policy's loop refuses two of one name too, for a module
// of SDK 26. Elsewhere segments that overlap in memory are mapped in order, each over the
// ones before it, as the Mac maps them (the fix-up checks then see the pages as mapped last).
void checkSegmentsApart(const LoadCommands &image, const MacSystem &system)
{
    const bool policy = ruleHolds(Rule::SegmentRangesApart, system, image.sdk);
    const Rule rule = policy ? Rule::SegmentRangesApart : Rule::SegmentsApartWhenStrict;
    if (!ruleHolds(rule, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(rule, system, image.sdk) + ")";
    const bool unique = ruleHolds(Rule::UniqueSegmentNames, system, image.sdk);
    for (const Segment &s : image.segmentCommands)
        for (const Segment &t : image.segmentCommands) {
            if (&s == &t)
                continue;
            if (overlap(s.vmaddr, s.vmsize, t.vmaddr, t.vmsize, policy))
                // refusal: segments.vm-overlap, segments.vm-overlap-dyld4
                fail("segments " + s.name + " and " + t.name + " overlap in memory" + why);
            if (overlap(s.fileoff, s.filesize, t.fileoff, t.filesize, policy))
                // refusal: segments.file-overlap, segments.file-overlap-dyld4
                fail("segments " + s.name + " and " + t.name + " overlap in the file" + why);
            if (unique && s.name == t.name)
                fail("two segments are named " + s.name + " (" +
                     ruleReason(Rule::UniqueSegmentNames, system, image.sdk) + ")");
        }
    // Classic dyld's same block: no segment command's file bytes start after __LINKEDIT's.
    if (policy || !ruleHolds(Rule::LinkEditLastWhenStrict, system, image.sdk))
        return;
    // Missing, __LINKEDIT is refused before this (as below in checkLayout).
    uint64_t last = 0;
    const Segment *linkedit = nullptr;
    for (const Segment &s : image.segmentCommands) {
        last = std::max(last, s.fileoff);
        if (s.name == "__LINKEDIT")
            linkedit = &s;
    }
    if (linkedit != nullptr && last != linkedit->fileoff)
        fail("segment __LINKEDIT's file bytes are not the last segment's (" +
             ruleReason(Rule::LinkEditLastWhenStrict, system, image.sdk) + ")");
}

} // namespace

// __TEXT r-x always for arm64 (its code runs from there and no page is both writable and
// executable); for an x86_64 module, and __LINKEDIT r-- for both, from dyld 4's header policy
// on, by the module's SDK. Nothing before 15.4 checks __LINKEDIT's protection on the Mac:
// classic dyld only in the iOS simulator's build (sniffLoadCommands, dyld-421.1 to -852.2).
void checkSegmentProtections(const LoadCommands &image, const MacSystem &system)
{
    const bool arm64 = image.cputype == CPU_TYPE_ARM64;
    for (const Segment &s : image.segmentCommands) {
        const bool text = s.name == "__TEXT", linkedit = s.name == "__LINKEDIT";
        const Rule rule = text ? Rule::TextMapsRx : Rule::LinkEditMapsReadOnly;
        // arm64's own rule is of the pages mapped; the policy's of every segment command.
        const bool arm64Text = arm64 && text && s.vmsize != 0;
        if (unmappedAndPassedOver(s))
            continue;
        if (!(text || linkedit) || image.cputype == CPU_TYPE_I386 ||
            !(arm64Text || ruleHolds(rule, system, image.sdk)))
            continue;
        const uint32_t want = text ? VM_PROT_READ | VM_PROT_EXECUTE : VM_PROT_READ;
        if (s.initprot != want)
            fail("segment " + s.name + " maps " + protectionName(s.initprot) + ", not " +
                 protectionName(want) +
                 (arm64Text ? " as " + system.name() + " requires of an arm64 module"
                            : " (" + ruleReason(rule, system, image.sdk) + ")"));
    }
}

const Segment &checkLayout(const LoadCommands &image, const MacSystem &system)
{
    if (image.segments.empty())
        // refusal: segments.no-start-of-file-segment
        fail("the module has no segment with memory");
    uint64_t low = ~uint64_t(0), high = 0;
    const Segment *header = nullptr, *linkedit = nullptr;
    unsigned linkedits = 0;
    for (size_t i = 0; i < image.segments.size(); i++) {
        const Segment &s = image.segments[i];
        checkSegment(image, s, system);
        // Classic dyld slides the segments together from the pages below the first one, each
        // one above the page-rounded end of those before it.
        if (s.vmaddr < high && ruleHolds(Rule::SegmentsAboveTheOnesBefore, system, image.sdk))
            fail("segment " + s.name + " starts at " + hex(s.vmaddr) +
                 ", inside or below the pages of the segments before it, so the segments "
                 "overlap (" +
                 ruleReason(Rule::SegmentsAboveTheOnesBefore, system, image.sdk) + ")");
        if (s.fileoff == 0 && s.filesize >= image.headerEnd())
            header = &s;
        if (s.name == "__LINKEDIT")
            linkedit = &s, linkedits++;
        low = std::min(low, s.vmaddr);
        high = std::max(high, s.vmaddr + pageRounded(s.vmsize));
    }
    for (const Segment &s : image.segmentCommands) {
        checkProtectionBits(image, s, system);
        checkStrictSegment(image, s, system);
        // The header policy maps no segment of file bytes but no memory unless it maps ---.
        if (s.vmsize == 0 && s.filesize != 0 && s.initprot != 0 &&
            ruleHolds(Rule::UnmappedSegmentInaccessible, system, image.sdk))
            fail("segment " + s.name + " has file bytes, no memory, and maps " +
                 protectionName(s.initprot) + ", not --- (" +
                 ruleReason(Rule::UnmappedSegmentInaccessible, system, image.sdk) + ")");
        checkSections(image, s, system);
    }
    // Then, as validSemanticsSegments asks them after each segment's own checks (its
    // validSegment, __DATA's protections among them), __TEXT, the pairs and the order.
    checkDataSegments(image, system);
    checkTextHoldsTheHeader(image, system);
    checkSegmentsApart(image, system);
    checkSegmentOrder(image, system);
    if (high - low > kMaxSpan)
        // refusal: segments.span-limit
        fail("the module's segments span more than 64 MiB");
    if (header == nullptr)
        // refusal: segments.no-start-of-file-segment
        fail("no segment maps the Mach-O header and its load commands");
    if (linkedits != 1)
        // refusal: segments.linkedit-missing, segments.linkedit-twice
        fail("the module has " + std::to_string(linkedits) +
             " __LINKEDIT segments, where it must have exactly one");
    // Where code signing is enforced (always for arm64), the header's segment maps r-x.
    if (image.cputype == CPU_TYPE_ARM64 &&
        (header->initprot & kRwx) != (VM_PROT_READ | VM_PROT_EXECUTE))
        // refusal: segments.header-segment-rx-arm64
        fail("segment " + header->name + ", which holds the header, does not map read + execute");
    return *linkedit;
}

// dyld 4 maps the segments in command order and takes the first one it maps from the file
// (one of file bytes: a segment of none is passed over) for the image's header: its bytes must
// start with the Mach-O magic and hold the load commands (Loader::mapSegments: "sanity check
// first segment is mach-o header", MachOFile::isMachO). The last segment, read-only, is mapped
// to its memory's size (withRegions: __LINKEDIT past the end of the file).
void checkFirstMappedSegment(const LoadCommands &image, const MacSystem &system)
{
    if (!ruleHolds(Rule::FirstSegmentMapsTheHeader, system, image.sdk))
        return;
    const std::vector<Segment> &all = image.segmentCommands;
    for (const Segment &s : all) {
        if (s.filesize == 0)
            continue;
        const uint64_t mapped =
            &s == &all.back() && s.initprot == VM_PROT_READ ? s.vmsize : s.filesize;
        const std::string why =
            " (" + ruleReason(Rule::FirstSegmentMapsTheHeader, system, image.sdk) + ")";
        // Its page holds the file's bytes after it, and zeros past the file's end.
        auto word = [&](uint64_t at) {
            return at + 4 <= image.file.size ? image.file.u32(at, "segment " + s.name) : 0;
        };
        const uint32_t magic = word(s.fileoff);
        if (magic != MH_MAGIC && magic != MH_MAGIC_64)
            // refusal: first-segment.no-magic
            fail("segment " + s.name +
                 ", the first mapped from the file, does not start with the Mach-O header" + why);
        const uint64_t header = magic == MH_MAGIC_64 ? kHeaderSize64 : kHeaderSize32;
        if (header + word(s.fileoff + 20) > mapped)
            // refusal: first-segment.commands-exceed
            fail("segment " + s.name +
                 ", the first mapped from the file, does not hold all the load commands" + why);
        return;
    }
}

// The link-edit data in __LINKEDIT, as classic dyld's sniffLoadCommands checks it: the symbol
// tables (10.12 to 11), the dyld-info streams inside it, in file order and apart where the
// simulator's SDK makes it strict. Elsewhere the loader reads each piece where its offset
// points in the mapped file, as this loader does in the file's bytes.
void checkLinkedit(const LoadCommands &image, const Segment &linkedit, const MacSystem &system)
{
    struct Piece {
        const char *name;
        uint64_t offset, size;
    };
    const uint64_t begin = linkedit.fileoff, end = linkedit.fileoff + linkedit.filesize;
    auto outside = [&](const Piece &p) {
        return p.size && (p.offset < begin || p.offset > end || p.size > end - p.offset);
    };
    checkSymbolTablePlaces(image, linkedit, system);
    if (!ruleHolds(Rule::StrictLinkEdit, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(Rule::StrictLinkEdit, system, image.sdk) + ")";
    const Piece streams[] = {
        {"the rebase information", image.rebase.offset, image.rebase.size},
        {"the bind information", image.bind.offset, image.bind.size},
        {"the weak-bind information", image.weakBind.offset, image.weakBind.size},
        {"the lazy-bind information", image.lazyBind.offset, image.lazyBind.size},
        {"the export trie", image.exportTrie.offset, image.exportTrie.size}};
    uint64_t after = begin;
    const char *before = nullptr;
    for (const Piece &p : streams) {
        if (p.size == 0)
            continue;
        if (outside(p))
            // refusal: linkedit-layout.stream-overruns
            fail(std::string(p.name) + " lies outside __LINKEDIT" + why);
        if (p.offset < after)
            // refusal: linkedit-layout.stream-overlaps
            fail(std::string(p.name) + " overlaps or comes before " + before +
                 ", where dyld asks them in this order and apart" + why);
        after = p.offset + p.size, before = p.name;
    }
}

} // namespace host::macho
