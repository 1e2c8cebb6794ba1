// The rules on a module's fix-ups, each where and when the release's loader applies it. Each
// refusal says what is wrong and where: the segment, the section, the offset and the rule it
// breaks, and whether the Mac would crash the simulator there rather than refuse.
#include "MachORules.h"

#include "MachOFormat.h"
#include "MachOImports.h"
#include "MachORuleTable.h"

namespace host::macho {
namespace {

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
        (kind != FixupKind::Rebase && !ruleHolds(Rule::I386TextOpenedForBinds, system, 0)))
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
    if (!rebase && image.cputype == CPU_TYPE_I386 &&
        !ruleHolds(Rule::I386TextOpenedForBinds, system, 0))
        why = system.name() + "'s loader never opens text for binds";
    // Classic dyld refuses such a fix-up from 10.12 to 11; before, and in dyld 4, which
    // checks nothing, the write faults.
    const bool refusedToo = ruleHolds(Rule::ReadOnlyFixupRefused, system, 0);
    // refusal: fixups.read-only-fixup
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
    // dyld 2 reads LC_DYLD_INFO's trie where the image has that command (`fDyldInfo ?
    // fDyldInfo->export_off : fExportsTrie->dataoff`, dyld-732.8 to dyld-852.2).
    if (!image.hasExportsTrieCommand ||
        (image.hasDyldInfo && !ruleHolds(Rule::ExportsTrieCommandRead, system, image.sdk)))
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
        // refusal: binding.variadic-import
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

void checkFixup(const LoadCommands &image, const Fixup &f, const MacSystem &system,
                std::vector<bool> *opened)
{
    if (f.count == 0)
        return;
    const char *kind = kindName(f.kind);
    // dyld 4 writes each fix-up where it points without checking it lies in the image: a Mac
    // would write past its segments there, and most likely crash.
    const std::string unchecked =
        ruleHolds(Rule::FixupBoundsUnchecked, system, 0)
            ? "; " + system.name() +
                  "'s dyld checks no fix-up's bounds and would write there, most likely crashing "
                  "the simulator"
            : "";
    if (f.segment >= image.segments.size())
        // refusal: fixups.segment-out-of-range
        fail(std::string("a ") + kind + " names segment " + std::to_string(f.segment) +
             ", which does not exist" + unchecked);
    const Segment &s = image.segments[f.segment];
    // Classic dyld rebases pointers and (type 2) absolute addresses, both pointer-wide, and
    // binds pointers and 32-bit absolute or pc-relative words; dyld 4's are all pointers by now.
    const uint8_t lastType =
        f.kind == FixupKind::Rebase ? REBASE_TYPE_TEXT_ABSOLUTE32 : BIND_TYPE_TEXT_PCREL32;
    if (f.type < 1 || f.type > lastType)
        // refusal: fixups.bad-rebase-type, fixups.bad-bind-type
        fail(std::string("bad ") + kind + " type " + std::to_string(f.type));
    // No loader asks a pointer to be aligned: classic dyld's rebaseAt and bindLocation and dyld
    // 4's applyFixupsGeneric write it wherever the stream puts it.
    const uint64_t width = f.type == 1 || f.kind == FixupKind::Rebase ? image.pointerSize : 4;
    uint64_t span = 0;
    if (f.count > 1 && (f.stride < width || __builtin_mul_overflow(f.count - 1, f.stride, &span)))
        // refusal: fixups.overlapping-run
        fail(std::string("a run of ") + std::to_string(f.count) + " " + kind +
             "s whose slots overlap or wrap around in " + s.name + unchecked);
    if (f.offset > s.vmsize || span > s.vmsize - f.offset || width > s.vmsize - f.offset - span)
        // refusal: fixups.fixup-outside-segment
        fail(std::string("a ") + kind + " lies outside segment " + s.name + " (offset " +
             hex(f.offset) + ", " + std::to_string(f.count) + " slots)" + unchecked);
    if (f.kind != FixupKind::Rebase)
        checkCallable(f);
    const uint64_t start = s.vmaddr + f.offset;
    const Segment &mapped = mappedLast(image, f.segment, start, start + span + width);
    if (&mapped != &s && !(mapped.initprot & VM_PROT_WRITE))
        // refusal: fixups.written-over-read-only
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

void asWritten(std::vector<Fixup> *fixups, const MacSystem &system)
{
    if (ruleHolds(Rule::FixupTypesIgnored, system, 0))
        for (Fixup &f : *fixups)
            f.type = BIND_TYPE_POINTER; // REBASE_TYPE_POINTER too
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
        // "BIND_OPCODE_DO_BIND missing preceding BIND_OPCODE_SET_DYLIB_ORDINAL*"; elsewhere the
        // ordinal 0 binds from the module itself.
        if (f.kind == FixupKind::Bind && !f.ordinalSet && f.count &&
            ruleHolds(Rule::BindOrdinalSet, system, image.sdk))
            fail("a bind of " + f.symbol + " names no library (no BIND_OPCODE_SET_DYLIB_ORDINAL* " +
                 "before it), which " + system.name() + " refuses (" +
                 ruleReason(Rule::BindOrdinalSet, system, image.sdk) + ")");
        checkFixup(image, f, system, &opened);
        named += f.count;
        if (named > slots)
            // refusal: fixups.too-many-slots
            fail("the fix-up streams name more slots than the module's segments hold (" +
                 std::to_string(slots) + ")");
    }
    return opened;
}

} // namespace host::macho
