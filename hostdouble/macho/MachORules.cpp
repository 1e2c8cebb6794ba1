// The Mac loader's rules applied to a decoded module, each where and when the real loader
// applies it. Each refusal says what is wrong and, for a fix-up, where: the segment, the
// section, the offset and the rule it breaks.
#include "MachORules.h"

#include "MachOCodeSignature.h"
#include "MachOFormat.h"
#include "MachOImports.h"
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

bool isVersionMin(uint32_t cmd)
{
    return cmd == LC_VERSION_MIN_MACOSX || cmd == LC_VERSION_MIN_IPHONEOS ||
           cmd == LC_VERSION_MIN_TVOS || cmd == LC_VERSION_MIN_WATCHOS;
}

// Whether the system holds this command to the size its kind (or its counts) gives it.
bool sizeChecked(uint32_t cmd, const LoadCommands &image, const MacSystem &system)
{
    const uint32_t sdk = image.sdk;
    switch (cmd) {
    case LC_SEGMENT:
    case LC_SEGMENT_64: return ruleHolds(Rule::SegmentCommandSizes, system, sdk);
    case LC_DYLD_INFO:
    case LC_DYLD_INFO_ONLY:
    case LC_SYMTAB:
    case LC_DYSYMTAB:
    case LC_CODE_SIGNATURE:
        return ruleHolds(Rule::ClassicCommandSizes, system, sdk) ||
               ruleHolds(Rule::LinkEditCommandSizes, system, sdk);
    // "LC_DYLD_EXPORTS_TRIE size wrong" wherever the command is known.
    case LC_DYLD_EXPORTS_TRIE: return ruleHolds(Rule::ExportsTrieCommandKnown, system, sdk);
    default:
        return (cmd == LC_UUID || cmd == LC_BUILD_VERSION || cmd == LC_FUNCTION_STARTS ||
                cmd == LC_DATA_IN_CODE || isVersionMin(cmd)) &&
               ruleHolds(Rule::LinkEditCommandSizes, system, sdk);
    }
}

unsigned countOf(const LoadCommands &image, bool (*kind)(uint32_t))
{
    unsigned n = 0;
    for (const Command &c : image.commands)
        n += kind(c.cmd);
    return n;
}

void checkCommands(const LoadCommands &image, const MacSystem &system)
{
    if (image.ncmds == 0)
        fail("the module has no load commands");
    const uint32_t sdk = image.sdk;
    for (size_t i = 0; i < image.commands.size(); i++) {
        const Command &c = image.commands[i];
        const std::string which =
            "load command #" + std::to_string(i) + " (" + commandName(c.cmd) + ")";
        // In 64-bit images too: dyld never asks for a multiple of 8.
        if (c.size % 4 && ruleHolds(Rule::CommandSizeMultipleOf4, system, sdk))
            fail(which + " is " + std::to_string(c.size) + " bytes, not a multiple of 4, which " +
                 system.name() + " asks");
        if (c.fixedSize && c.size != c.fixedSize && sizeChecked(c.cmd, image, system))
            fail(which + " is " + std::to_string(c.size) + " bytes, not the " +
                 std::to_string(c.fixedSize) + " its kind" +
                 (c.cmd == LC_SEGMENT || c.cmd == LC_SEGMENT_64 ? " and its sections' count make"
                                                                : " has"));
        const bool unknown =
            (c.cmd & LC_REQ_DYLD) && (commandName(c.cmd).rfind("command ", 0) == 0 ||
                                      (c.cmd == LC_DYLD_EXPORTS_TRIE &&
                                       !ruleHolds(Rule::ExportsTrieCommandKnown, system, sdk)));
        if ((unknown && ruleHolds(Rule::UnknownRequiredCommand, system, sdk)) ||
            (c.cmd == LC_LOAD_UPWARD_DYLIB && ruleHolds(Rule::UpwardDylibUnknown, system, sdk)))
            fail("load command " + hex(c.cmd) + " is unknown to " + system.name() +
                 "'s loader, and it is marked as required (LC_REQ_DYLD)");
    }
    // Where a loader allows two of a kind, it takes the last one, as our decoder does.
    const unsigned dyldInfos = image.count(LC_DYLD_INFO) + image.count(LC_DYLD_INFO_ONLY);
    const bool onePerKind = ruleHolds(Rule::OneOfEachLinkEdit, system, sdk);
    if (dyldInfos > 1 && onePerKind)
        fail("the module has " + std::to_string(dyldInfos) + " LC_DYLD_INFO commands");
    for (uint32_t cmd : {LC_SYMTAB, LC_DYSYMTAB, LC_CODE_SIGNATURE, LC_UUID, LC_FUNCTION_STARTS,
                         LC_DATA_IN_CODE, LC_DYLD_EXPORTS_TRIE})
        if (image.count(cmd) > 1 &&
            (onePerKind ||
             (cmd == LC_CODE_SIGNATURE && ruleHolds(Rule::OneCodeSignature, system, sdk))))
            fail("the module has " + std::to_string(image.count(cmd)) + " " + commandName(cmd) +
                 " commands, where " + system.name() + " allows one at most");
    if (countOf(image, isVersionMin) > 1 && onePerKind)
        fail("the module has " + std::to_string(countOf(image, isVersionMin)) +
             " LC_VERSION_MIN_* commands, where " + system.name() + " allows one at most");
    if (!image.hasDyldInfo)
        fail("the module has no dyld information (LC_DYLD_INFO): the old relocation-based "
             "binding is not supported");
    if (!image.hasDysymtab)
        fail("the module has no LC_DYSYMTAB");
    if (ruleHolds(Rule::InstallNameCommands, system, sdk)) {
        if (image.filetype == MH_DYLIB && image.count(LC_ID_DYLIB) != 1)
            fail("a dylib must have exactly one LC_ID_DYLIB on " + system.name() +
                 "; this one has " + std::to_string(image.count(LC_ID_DYLIB)));
        if (image.filetype == MH_BUNDLE && image.count(LC_ID_DYLIB) != 0)
            fail("a bundle has an LC_ID_DYLIB, which " + system.name() + " refuses");
    }
}

void checkPlatform(const LoadCommands &image, const MacSystem &system)
{
    static const char *platforms[] = {"no platform", "macOS", "iOS", "tvOS", "watchOS"};
    const uint32_t sdk = image.sdk;
    const std::string platform = image.platform < 5 ? std::string(platforms[image.platform])
                                                    : "platform " + std::to_string(image.platform);
    const bool simulatorVersionMin = image.count(LC_VERSION_MIN_IPHONEOS) +
                                         image.count(LC_VERSION_MIN_TVOS) +
                                         image.count(LC_VERSION_MIN_WATCHOS) >
                                     0;
    if (simulatorVersionMin && ruleHolds(Rule::SimulatorVersionMin, system, sdk))
        fail("the module is built for " + platform + ", not for macOS (" + system.name() +
             " reads LC_VERSION_MIN_*)");
    if (image.platform != 0 && image.platform != PLATFORM_MACOS &&
        ruleHolds(Rule::BuiltForMacos, system, sdk))
        fail("the module is built for " + platform + ", not for macOS");
    if (image.cputype == CPU_TYPE_ARM64 && image.platform == 0 &&
        ruleHolds(Rule::Arm64NamesItsPlatform, system, sdk))
        fail("the arm64 module names no platform (no LC_BUILD_VERSION or "
             "LC_VERSION_MIN_MACOSX), which " +
             system.name() + " refuses");
    // dyld 4's header policy asks a 64-bit image built with SDK 12 or later for an LC_UUID
    // (Header::validSemanticsUUID); no earlier loader asks a dlopen'ed plug-in.
    if (image.is64 && image.count(LC_UUID) == 0 && ruleHolds(Rule::HasUuid, system, sdk))
        fail("the module has no LC_UUID, which " + system.name() +
             " requires of a 64-bit module built with SDK 12 or later (this one records SDK " +
             versionName(image.sdk) + ")");
}

// A segment's sections as the release's loader checks them; nothing of ours reads a section's
// bytes, so elsewhere they are left unchecked, as the Mac leaves them.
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
        if (!ruleHolds(Rule::SectionStartsInSegment, system, image.sdk))
            continue;
        const std::string why =
            " (" + ruleReason(Rule::SectionStartsInSegment, system, image.sdk) + ")";
        if (section.size >> (is64 ? 63 : 31))
            fail(name + " has a negative size" + why);
        if (section.addr < s.vmaddr)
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
        fail("segment " + s.name + " has a negative size");
    // Page-rounded, as it is mapped: the end must stay inside the address space.
    if (s.vmaddr > top || pageRounded(s.vmsize) > top - s.vmaddr)
        fail("segment " + s.name + "'s address range wraps around");
    // The file's bytes are mapped in whole pages: they may run past vmsize within its page,
    // save where the header policy asks for the exact size.
    if (s.filesize > pageRounded(s.vmsize))
        fail("segment " + s.name + " has more file bytes than memory");
    if (s.filesize > s.vmsize && ruleHolds(Rule::FileSizeWithinMemory, system, image.sdk))
        fail("segment " + s.name + " has " + hex(s.filesize) + " file bytes but " + hex(s.vmsize) +
             " of memory (" + ruleReason(Rule::FileSizeWithinMemory, system, image.sdk) + ")");
    const uint64_t page = pageOf(image.cputype);
    if (s.vmaddr % page)
        fail("segment " + s.name + " does not start on a " + std::to_string(page / 1024) +
             " KiB page boundary");
    if ((s.initprot | s.maxprot) & ~kRwx)
        fail("segment " + s.name + " has protection bits beyond read, write and execute");
    if (s.initprot != 0 && !(s.initprot & VM_PROT_READ))
        fail("segment " + s.name + " maps " + protectionName(s.initprot) + ", without read access");
    // The kernel maps a segment's file bytes only at an address of the same page offset. The
    // loaders map each segment with its initial protection and never ask its maximum.
    if (s.filesize && (s.fileoff - s.vmaddr) % page &&
        ruleHolds(Rule::OffsetCongruentToAddress, system, image.sdk))
        fail("segment " + s.name + "'s file offset " + hex(s.fileoff) + " and address " +
             hex(s.vmaddr) + " differ within a " + std::to_string(page / 1024) +
             " KiB page, so the kernel's mmap refuses to map it");
    if (image.cputype == CPU_TYPE_ARM64 && (s.initprot & VM_PROT_WRITE) &&
        (s.initprot & VM_PROT_EXECUTE))
        fail("segment " + s.name + " maps both writable and executable, which arm64 Macs refuse");
}

// __TEXT r-x always for arm64 (its code runs from there and no page is both writable and
// executable); for an x86_64 module, and __LINKEDIT r-- for both, from dyld 4's header policy
// on, by the module's SDK. Nothing before 15.4 checks __LINKEDIT's protection on the Mac:
// classic dyld only in the iOS simulator's build (sniffLoadCommands, dyld-421.1 to -852.2).
void checkSegmentProtections(const LoadCommands &image, const MacSystem &system)
{
    const bool arm64 = image.cputype == CPU_TYPE_ARM64;
    for (const Segment &s : image.segments) {
        const bool text = s.name == "__TEXT", linkedit = s.name == "__LINKEDIT";
        const Rule rule = text ? Rule::TextMapsRx : Rule::LinkEditMapsReadOnly;
        const bool arm64Text = arm64 && text;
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

// The header policy's __TEXT: the first segment of that name starts the file and holds the
// header and load commands in both its file bytes and its memory.
void checkTextHoldsTheHeader(const LoadCommands &image, const MacSystem &system)
{
    if (!ruleHolds(Rule::TextHoldsTheHeader, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(Rule::TextHoldsTheHeader, system, image.sdk) + ")";
    for (const Segment &s : image.segments) {
        if (s.name != "__TEXT")
            continue;
        if (s.fileoff != 0)
            fail("segment __TEXT starts at file offset " + hex(s.fileoff) + ", not 0" + why);
        if (s.filesize < image.headerEnd() || s.vmsize < image.headerEnd())
            fail("the header and load commands do not fit in segment __TEXT" + why);
        return;
    }
    fail("the module has no segment named __TEXT" + why);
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

// Segments apart in memory and in the file, pair by pair, where the release checks it.
// Elsewhere segments that overlap in memory are mapped in order, each over the ones before
// it, as the Mac maps them (the fix-up checks then see the pages as mapped last).
void checkSegmentsApart(const LoadCommands &image, const MacSystem &system)
{
    const bool policy = ruleHolds(Rule::SegmentRangesApart, system, image.sdk);
    const Rule rule = policy ? Rule::SegmentRangesApart : Rule::SegmentsApartWhenStrict;
    if (!ruleHolds(rule, system, image.sdk))
        return;
    const std::string why = " (" + ruleReason(rule, system, image.sdk) + ")";
    for (const Segment &s : image.segments)
        for (const Segment &t : image.segments) {
            if (&s == &t)
                continue;
            if (overlap(s.vmaddr, s.vmsize, t.vmaddr, t.vmsize, policy))
                fail("segments " + s.name + " and " + t.name + " overlap in memory" + why);
            if (overlap(s.fileoff, s.filesize, t.fileoff, t.filesize, policy))
                fail("segments " + s.name + " and " + t.name + " overlap in the file" + why);
        }
}

const Segment &checkLayout(const LoadCommands &image, const MacSystem &system)
{
    if (image.segments.empty())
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
    checkSegmentsApart(image, system);
    for (const Segment &s : image.segments)
        checkSections(image, s, system);
    if (high - low > kMaxSpan)
        fail("the module's segments span more than 64 MiB");
    if (header == nullptr)
        fail("no segment maps the Mach-O header and its load commands");
    checkTextHoldsTheHeader(image, system);
    if (linkedits != 1)
        fail("the module has " + std::to_string(linkedits) +
             " __LINKEDIT segments, where it must have exactly one");
    // Where code signing is enforced (always for arm64), the header's segment maps r-x.
    if (image.cputype == CPU_TYPE_ARM64 && header->initprot != (VM_PROT_READ | VM_PROT_EXECUTE))
        fail("segment " + header->name + ", which holds the header, does not map read + execute");
    return *linkedit;
}

// The symbol table's parts that the dynamic symbol table names, as sniffLoadCommands checks
// them on 10.12 to 11: each part's first index and its count no more than the table's entries,
// and the two together not wrapping around, each on its own (not their sum). Nothing of ours
// reads the parts, so elsewhere they are left unread, as the Mac leaves them.
void checkSymbolTables(const LoadCommands &image, const MacSystem &system)
{
    if (!ruleHolds(Rule::SymbolTablesInLinkEdit, system, image.sdk))
        return;
    const DynamicSymbolTable &d = image.dysymtab;
    const uint32_t n = image.symtab.nsyms;
    const struct {
        uint32_t first, count;
        const char *what;
    } parts[] = {{d.ilocalsym, d.nlocalsym, "local"},
                 {d.iextdefsym, d.nextdefsym, "defined external"},
                 {d.iundefsym, d.nundefsym, "undefined"}};
    for (const auto &p : parts)
        if (p.first > n || p.count > n || uint32_t(p.first + p.count) < p.first)
            fail(std::string("the dynamic symbol table's ") + p.what +
                 " symbols run past the symbol table's " + std::to_string(n) + " entries (" +
                 ruleReason(Rule::SymbolTablesInLinkEdit, system, image.sdk) + ")");
}

// The link-edit data in __LINKEDIT, as classic dyld's sniffLoadCommands checks it: the symbol
// tables inside it always (10.12 to 11), the dyld-info streams inside it, in file order and
// apart where the simulator's SDK makes it strict, and the symbol table aligned for a module
// of SDK 10.15. Elsewhere the loader reads each piece where its offset points in the mapped
// file, as this loader does in the file's bytes.
void checkLinkedit(const LoadCommands &image, const Segment &linkedit, const MacSystem &system)
{
    struct Piece {
        const char *name;
        uint64_t offset, size;
    };
    const SymbolTable &t = image.symtab;
    const uint64_t begin = linkedit.fileoff, end = linkedit.fileoff + linkedit.filesize;
    auto outside = [&](const Piece &p) {
        return p.size && (p.offset < begin || p.offset > end || p.size > end - p.offset);
    };
    if (ruleHolds(Rule::SymbolTablesInLinkEdit, system, image.sdk)) {
        const Piece tables[] = {
            {"the symbol table", t.symoff, uint64_t(t.nsyms) * (image.is64 ? 16 : 12)},
            {"the indirect symbol table", image.dysymtab.indirectsymoff,
             uint64_t(image.dysymtab.nindirectsyms) * 4},
            {"the string table", t.stroff, t.strsize}};
        const std::string why =
            " (" + ruleReason(Rule::SymbolTablesInLinkEdit, system, image.sdk) + ")";
        for (const Piece &p : tables)
            if (outside(p))
                fail(std::string(p.name) + " lies outside __LINKEDIT" + why);
        if (tables[0].size && tables[0].offset + tables[0].size > t.stroff)
            fail("the symbol table overlaps the string table after it" + why);
    }
    if (t.nsyms && t.symoff % image.pointerSize &&
        ruleHolds(Rule::SymbolTableAligned, system, image.sdk))
        fail("the symbol table at " + hex(t.symoff) + " is not aligned to " +
             std::to_string(image.pointerSize) + " bytes (" +
             ruleReason(Rule::SymbolTableAligned, system, image.sdk) + ")");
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
            fail(std::string(p.name) + " lies outside __LINKEDIT" + why);
        if (p.offset < after)
            fail(std::string(p.name) + " overlaps or comes before " + before +
                 ", where dyld asks them in this order and apart" + why);
        after = p.offset + p.size, before = p.name;
    }
}

void checkLibraries(const LoadCommands &image, const MacSystem &system)
{
    for (const Library &library : image.libraries) {
        uint32_t systemVersion = 0;
        // A weak library may be missing, or too old, which recursiveLoadLibraries takes for
        // missing (dyld-132.13 to dyld-852.2): its imports then bind as from no library.
        if (library.cmd == LC_LOAD_WEAK_DYLIB)
            continue;
        if (!systemLibrary(library.installName, &systemVersion))
            fail("Library not loaded: " + library.installName);
        if (libraryTooOld(image, library, system))
            fail("Incompatible library version: the module requires version " +
                 versionText(library.compatibilityVersion) + " of " + library.installName + ", " +
                 system.name() + " has " + versionText(systemVersion));
    }
}

// How a fix-up of this kind may write into segment s: it is writable as mapped, or the loader
// opens it for the fix-ups (an i386 module's __TEXT with the section flag: for rebases always,
// for binds from 10.7 on), or it stays read-only and the fix-up would fault.
enum class Access { Writable, Opened, ReadOnly };

// The last segment mapped over any of the pages a run of fix-ups in segment `index` writes,
// from `start` to `end` in memory: segments are mapped in order, so where one overlaps the
// segment in memory (which only some releases refuse) its pages, and protection, win.
const Segment &mappedLast(const LoadCommands &image, size_t index, uint64_t start, uint64_t end)
{
    const Segment *last = &image.segments[index];
    for (size_t j = index + 1; j < image.segments.size(); j++) {
        const Segment &t = image.segments[j];
        if (t.vmaddr < end && start < t.vmaddr + pageRounded(t.vmsize))
            last = &t;
    }
    return *last;
}

Access accessFor(const LoadCommands &image, const Segment &s, FixupKind kind,
                 const MacSystem &system)
{
    if (s.initprot & VM_PROT_WRITE)
        return Access::Writable;
    if (image.cputype != CPU_TYPE_I386 || s.name != "__TEXT" || kind == FixupKind::LazyBind ||
        (kind != FixupKind::Rebase && !system.atLeast(10, 7)))
        return Access::ReadOnly;
    const uint32_t flag = kind == FixupKind::Rebase ? S_ATTR_LOC_RELOC : S_ATTR_EXT_RELOC;
    for (const Section &section : s.sections)
        if (section.flags & flag)
            return Access::Opened;
    return Access::ReadOnly;
}

const char *kindName(FixupKind kind)
{
    switch (kind) {
    case FixupKind::Rebase: return "rebase";
    case FixupKind::Bind: return "bind";
    case FixupKind::WeakBind: return "weak bind";
    case FixupKind::LazyBind: return "lazy bind";
    }
    return "fix-up";
}

[[noreturn]] void readOnlyFixup(const LoadCommands &image, const Fixup &f, const Segment &s,
                                const MacSystem &system)
{
    const bool rebase = f.kind == FixupKind::Rebase;
    std::string why = "the Mac's loader opens only an i386 module's __TEXT for fix-ups, when one "
                      "of its sections is flagged " +
                      std::string(rebase ? "S_ATTR_LOC_RELOC" : "S_ATTR_EXT_RELOC");
    if (!rebase && image.cputype == CPU_TYPE_I386 && !system.atLeast(10, 7))
        why = system.name() + "'s loader never opens text for binds";
    // Classic dyld refuses such a fix-up from 10.12 to 11 ("... which is not writable");
    // before, and in dyld 4, which checks nothing, the write faults.
    const bool refusedToo = system.atLeast(10, 12) && system.generation() == Generation::Dyld2;
    fail(std::string("a ") + kindName(f.kind) + " at " +
         describeAddress(image, s.vmaddr + f.offset) + " (segment offset " + hex(f.offset) +
         ") writes read-only memory: " + s.name + " is mapped without write access, and " + why +
         (refusedToo ? "; " + system.name() + "'s loader refuses it too"
                     : "; on " + system.name() + " the write would fault and crash the simulator"));
}

} // namespace

bool weakBindsRead(const LoadCommands &image, const MacSystem &system)
{
    return (image.flags & (MH_WEAK_DEFINES | MH_BINDS_TO_WEAK)) ||
           ruleHolds(Rule::WeakBindsWhateverTheFlags, system, image.sdk);
}

Range exportTrieOf(const LoadCommands &image, const MacSystem &system)
{
    if (!image.hasExportsTrieCommand || !ruleHolds(Rule::ExportsTrieCommandRead, system, image.sdk))
        return image.exportTrie;
    const Range r = image.exportsTrieCommand;
    image.file.need(r.offset, r.size, "the export trie (LC_DYLD_EXPORTS_TRIE)");
    return r;
}

std::string describeAddress(const LoadCommands &image, uint64_t vmaddr)
{
    for (const Segment &s : image.segments)
        for (const Section &section : s.sections)
            if (vmaddr >= section.addr && vmaddr - section.addr < section.size)
                return s.name + "," + section.name + " + " + hex(vmaddr - section.addr);
    for (const Segment &s : image.segments)
        if (vmaddr >= s.vmaddr && vmaddr - s.vmaddr < s.vmsize)
            return s.name + " (in no section) + " + hex(vmaddr - s.vmaddr);
    return hex(vmaddr);
}

void checkCallable(const Fixup &f)
{
    if (f.symbol.size() > 1 && f.symbol[0] == '_' &&
        variadicWithoutShim(f.symbol.substr(1, f.symbol.find('$') - 1)))
        fail("import " + f.symbol +
             " is variadic, and Darwin passes variadic arguments otherwise than this host; the "
             "host double has no shim for it");
}

void checkLazyImportsCallable(const LoadCommands &image)
{
    std::vector<Fixup> lazy;
    try {
        lazy = decodeLazyBinds(
            image.file.sub(image.lazyBind.offset, image.lazyBind.size, "the lazy bind information"),
            image.pointerSize, LazyReader::FirstCall);
    } catch (const Malformed &) {
        return; // the Mac reads each entry at its first call, and judges it there
    }
    for (const Fixup &f : lazy)
        checkCallable(f);
}

bool libraryTooOld(const LoadCommands &image, const Library &library, const MacSystem &system)
{
    uint32_t systemVersion = 0;
    if (!systemLibrary(library.installName, &systemVersion))
        return false;
    const bool wildcard = library.compatibilityVersion == 0xFFFFFFFF &&
                          ruleHolds(Rule::CompatibilityWildcard, system, image.sdk);
    return library.compatibilityVersion > systemVersion && !wildcard &&
           ruleHolds(Rule::CompatibilityVersion, system, image.sdk);
}

void checkImage(const LoadCommands &image, uint32_t hostCpu, const MacSystem &system)
{
    if (image.cputype != hostCpu || image.is64 != (sizeof(void *) == 8))
        fail("the module is built for " + cpuName(image.cputype) + ", not for this host's " +
             cpuName(hostCpu));
    if (!system.runs(image.cputype))
        fail(system.name() + " runs no " + cpuName(image.cputype) + " code");
    if (!image.universal.sliceListFault.empty() &&
        ruleHolds(Rule::UniversalSliceList, system, image.sdk))
        fail(image.universal.sliceListFault + ", which " + system.name() + " refuses");
    if (image.filetype != MH_DYLIB && image.filetype != MH_BUNDLE)
        fail("file type " + std::to_string(image.filetype) +
             " is no loadable module (dylib or bundle)");
    checkCommands(image, system);
    checkPlatform(image, system);
    const Segment &linkedit = checkLayout(image, system);
    checkSegmentProtections(image, system);
    checkSymbolTables(image, system);
    checkLinkedit(image, linkedit, system);
    checkLibraries(image, system);
    checkCodeSignature(image, linkedit, system);
}

void checkFixup(const LoadCommands &image, const Fixup &f, const MacSystem &system,
                std::vector<bool> *opened)
{
    if (f.count == 0)
        return;
    const char *kind = kindName(f.kind);
    // dyld 4 writes each fix-up where it points without checking it lies in the image: a Mac
    // would write past its segments there, and most likely crash.
    const std::string unchecked =
        system.generation() >= Generation::Dyld4
            ? "; " + system.name() +
                  "'s dyld checks no fix-up's bounds and would write there, most likely crashing "
                  "the simulator"
            : "";
    if (f.segment >= image.segments.size())
        fail(std::string("a ") + kind + " names segment " + std::to_string(f.segment) +
             ", which does not exist" + unchecked);
    const Segment &s = image.segments[f.segment];
    // Rebases are of pointers or, in i386 text, absolute 32-bit addresses; binds may also
    // be pc-relative.
    const uint8_t lastType =
        f.kind == FixupKind::Rebase ? REBASE_TYPE_TEXT_ABSOLUTE32 : BIND_TYPE_TEXT_PCREL32;
    if (f.type < 1 || f.type > lastType)
        fail(std::string("bad ") + kind + " type " + std::to_string(f.type));
    // dyld 4 takes text fix-ups only in an i386 segment flagged for them, which no system
    // that runs dyld 4 runs.
    if (f.type != 1 && image.cputype != CPU_TYPE_I386 &&
        ruleHolds(Rule::TextFixupsI386Only, system, image.sdk))
        fail(std::string("a ") + kind + " of type " + std::to_string(f.type) + " (text) at " +
             describeAddress(image, s.vmaddr + f.offset) + ", which " + system.name() +
             "'s loader takes only in an i386 module's text (" +
             ruleReason(Rule::TextFixupsI386Only, system, image.sdk) + ")");
    const uint64_t width = f.type == 1 ? image.pointerSize : 4;
    if (f.type == 1 && f.offset % image.pointerSize)
        fail(std::string("a ") + kind + " at " + describeAddress(image, s.vmaddr + f.offset) +
             " straddles two pointer slots");
    uint64_t span = 0;
    if (f.count > 1 && (f.stride < width || __builtin_mul_overflow(f.count - 1, f.stride, &span)))
        fail(std::string("a run of ") + std::to_string(f.count) + " " + kind +
             "s whose slots overlap or wrap around in " + s.name + unchecked);
    if (f.offset > s.vmsize || span > s.vmsize - f.offset || width > s.vmsize - f.offset - span)
        fail(std::string("a ") + kind + " lies outside segment " + s.name + " (offset " +
             hex(f.offset) + ", " + std::to_string(f.count) + " slots)" + unchecked);
    if (f.kind != FixupKind::Rebase)
        checkCallable(f);
    const uint64_t start = s.vmaddr + f.offset;
    const Segment &mapped = mappedLast(image, f.segment, start, start + span + width);
    if (&mapped != &s && !(mapped.initprot & VM_PROT_WRITE))
        fail(std::string("a ") + kind + " at " + describeAddress(image, start) + " (segment " +
             s.name + " offset " + hex(f.offset) + ") writes pages that segment " + mapped.name +
             ", mapped over it, leaves without write access; on " + system.name() +
             " the write would fault and crash the simulator");
    switch (accessFor(image, s, f.kind, system)) {
    case Access::Writable: break;
    case Access::Opened: (*opened)[f.segment] = true; break;
    case Access::ReadOnly: readOnlyFixup(image, f, s, system);
    }
}

std::vector<bool> checkFixups(const LoadCommands &image, const std::vector<Fixup> &fixups,
                              const MacSystem &system)
{
    if (const uint64_t after = rebaseBytesAfterDone(image);
        after > 15 && ruleHolds(Rule::RebaseEndsAtDone, system, image.sdk))
        fail("the rebase stream ends early: " + std::to_string(after) +
             " bytes follow its DONE, where " + system.name() + "'s loader allows 15 of padding");
    uint64_t slots = 0, named = 0;
    for (const Segment &s : image.segments)
        slots += s.vmsize / image.pointerSize;
    std::vector<bool> opened(image.segments.size(), false);
    for (const Fixup &f : fixups) {
        checkFixup(image, f, system, &opened);
        named += f.count;
        if (named > slots)
            fail("the fix-up streams name more slots than the module's segments hold (" +
                 std::to_string(slots) + ")");
    }
    return opened;
}

} // namespace host::macho
