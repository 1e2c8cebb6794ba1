// The Mac loader's rules applied to a decoded module. Each refusal says what is wrong and, for
// a fix-up, where: the segment, the section, the offset and the rule it breaks.
#include "MachORules.h"

#include "MachOCodeSignature.h"
#include "MachOFormat.h"
#include "MachOLoader.h"

namespace host::macho {
namespace {

// Segment sizes are rounded up to this unit, and segment addresses must be multiples of it.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxSpan = 64u << 20; // far beyond any plug-in

// 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192. A size within 4095 of the top of 64 bits would
// wrap to a small number, so checkSegment refuses sizes with the sign bit set before it calls
// this.
uint64_t pageRounded(uint64_t size)
{
    return (size + kPage - 1) / kPage * kPage;
}

void checkSections(const Segment &s)
{
    // Bounds are compared by subtraction, since a sum such as addr + size could wrap. The earlier
    // terms of each condition keep the later differences from going below zero, so their order
    // matters. With a segment at 0x1000 of size 0x2000, a section of size 0x800 may start no later
    // than 0x2800.
    for (const Section &section : s.sections) {
        const std::string name = s.name + "," + section.name;
        if (section.addr < s.vmaddr || section.size > s.vmsize ||
            section.addr - s.vmaddr > s.vmsize - section.size)
            fail("section " + name + " lies outside its segment");
        uint32_t type = section.flags & SECTION_TYPE;
        // Zero-fill sections have no bytes in the file, so their file offset means nothing and is
        // not checked; the same goes for empty sections.
        bool zerofill =
            type == S_ZEROFILL || type == S_GB_ZEROFILL || type == S_THREAD_LOCAL_ZEROFILL;
        if (!zerofill && section.size > 0 &&
            (section.offset < s.fileoff || section.size > s.filesize ||
             section.offset - s.fileoff > s.filesize - section.size))
            fail("section " + name + "'s bytes lie outside its segment's bytes");
    }
}

void checkSegment(const LoadCommands &image, const Segment &s)
{
    // The highest address of the image's own width, not the host's. A 32-bit segment at 0xFFFFF000
    // with size 1 rounds to 0x1000, more than the 0xFFF left, and is refused, so the end address
    // itself is always representable.
    const uint64_t top = image.is64 ? ~uint64_t(0) : 0xFFFFFFFFu;
    const uint64_t signBit = image.is64 ? uint64_t(1) << 63 : uint64_t(1) << 31;
    if (s.vmsize & signBit)
        fail("segment " + s.name + " has a negative size");
    // Page-rounded, as it is mapped: the end must stay inside the address space.
    if (s.vmaddr > top || pageRounded(s.vmsize) > top - s.vmaddr)
        fail("segment " + s.name + "'s address range wraps around");
    // Fewer file bytes than memory is normal: the rest of the segment has no bytes in the file.
    if (s.filesize > s.vmsize)
        fail("segment " + s.name + " has more file bytes than memory");
    if (s.vmaddr % kPage)
        fail("segment " + s.name + " does not start on a page boundary");
    // Each initial right must also be in the maximum: read + execute (5) under a read-only maximum
    // (1) leaves 4, and is refused.
    if ((s.initprot & ~s.maxprot) & (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE))
        fail("segment " + s.name + "'s initial protection exceeds its maximum protection");
}

void checkLayout(const LoadCommands &image)
{
    // Comes first because low and high below mean nothing until one segment has set them.
    if (image.segments.empty())
        fail("the module has no segment with memory");
    uint64_t low = ~uint64_t(0), high = 0;
    const Segment *header = nullptr;
    for (size_t i = 0; i < image.segments.size(); i++) {
        const Segment &s = image.segments[i];
        // Must precede the overlap test: only a checked segment has an end that cannot wrap, and
        // the earlier ones passed in their own turns.
        checkSegment(image, s);
        // Ranges are half-open and page-rounded. A segment at 0x1000 of size 0x1800 occupies
        // memory up to 0x3000, so another may start at 0x3000 but not at 0x2000.
        for (size_t j = 0; j < i; j++) {
            const Segment &t = image.segments[j];
            if (s.vmaddr < t.vmaddr + pageRounded(t.vmsize) &&
                t.vmaddr < s.vmaddr + pageRounded(s.vmsize))
                fail("segments " + t.name + " and " + s.name + " overlap");
        }
        // The header's segment starts at file offset 0 and reaches at least the end of the load
        // commands. Should several qualify, the last one is kept.
        if (s.fileoff == 0 && s.filesize >= image.headerEnd())
            header = &s;
        low = std::min(low, s.vmaddr);
        high = std::max(high, s.vmaddr + pageRounded(s.vmsize));
    }
    for (const Segment &s : image.segments)
        checkSections(s);
    // The span includes the gaps, so two small segments 100 MiB apart are refused too.
    if (high - low > kMaxSpan)
        fail("the module's segments span more than 64 MiB");
    // Also guards the dereference of header in the arm64 test that follows.
    if (header == nullptr)
        fail("no segment maps the Mach-O header and its load commands");
    // Where code signing is enforced (always for arm64), the header's segment maps r-x.
    if (image.cputype == CPU_TYPE_ARM64 && header->initprot != (VM_PROT_READ | VM_PROT_EXECUTE))
        fail("segment " + header->name + ", which holds the header, does not map read + execute");
}

void checkLibraries(const LoadCommands &image)
{
    for (const Library &library : image.libraries) {
        uint32_t systemVersion = 0;
        if (!systemLibrary(library.installName, &systemVersion)) {
            // Only an unknown weak library is skipped; a known one still has its version checked
            // below.
            if (library.cmd == LC_LOAD_WEAK_DYLIB)
                continue; // a weak library may be missing
            fail("Library not loaded: " + library.installName);
        }
        // Versions are packed as 16.8.8 bits, so comparing the integers orders them: 1.2.3 is
        // 0x00010203, below 1.3.0 at 0x00010300.
        if (library.compatibilityVersion > systemVersion)
            fail("Incompatible library version: the module requires version " +
                 versionText(library.compatibilityVersion) + " of " + library.installName +
                 ", the system has " + versionText(systemVersion));
    }
}

// How a fix-up of this kind may write into segment s: it is writable as mapped, or dyld opens
// it for the fix-ups (i386 text with the section flag and a maximum protection that allows
// it), or it stays read-only and the fix-up would fault.
enum class Access { Writable, Opened, ReadOnly };

Access accessFor(const LoadCommands &image, const Segment &s, FixupKind kind)
{
    if (s.initprot & VM_PROT_WRITE)
        return Access::Writable;
    if (image.cputype != CPU_TYPE_I386 || !(s.initprot & VM_PROT_EXECUTE) ||
        !(s.maxprot & VM_PROT_WRITE))
        return Access::ReadOnly;
    // Bind and lazy bind share one flag. A single flagged section opens the whole segment,
    // wherever in it the fix-up lies.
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
    default: return "lazy bind";
    }
}

[[noreturn]] void readOnlyFixup(const LoadCommands &image, const Fixup &f, const Segment &s)
{
    const bool rebase = f.kind == FixupKind::Rebase;
    fail(std::string("a ") + kindName(f.kind) + " at " +
         describeAddress(image, s.vmaddr + f.offset) + " (segment offset " + hex(f.offset) +
         ") writes read-only memory: " + s.name +
         " is mapped without write access, and the Mac's loader opens a segment for fix-ups "
         "only in an i386 image, only when its maximum protection allows writing and one of "
         "its sections is flagged " +
         (rebase ? "S_ATTR_LOC_RELOC" : "S_ATTR_EXT_RELOC"));
}

} // namespace

// Looks for a section first, then a segment, then falls back to the bare address. Address 0x1010
// in a section at 0x1000 is reported as offset 0x10.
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

// Returns only if every rule holds, as fail does not return. It belongs before checkFixups, whose
// slot total relies on the segments being disjoint and within the span limit.
void checkImage(const LoadCommands &image, uint32_t hostCpu)
{
    if (image.cputype != hostCpu || image.is64 != (sizeof(void *) == 8))
        fail("the module is built for " + cpuName(image.cputype) + ", not for this host's " +
             cpuName(hostCpu));
    if (image.filetype != MH_DYLIB && image.filetype != MH_BUNDLE)
        fail("file type " + std::to_string(image.filetype) +
             " is no loadable module (dylib or bundle)");
    if (!image.hasDyldInfo)
        fail("the module has no dyld information (LC_DYLD_INFO): the old relocation-based "
             "binding is not supported");
    // Current macOS, where the 64-bit modules run, refuses an image without one.
    if (image.is64 && !image.hasUuid)
        fail("the module has no LC_UUID, which current macOS requires");
    if (image.weakBind.size)
        fail("the module has weak-definition binding information, which plug-ins never need");
    checkLayout(image);
    checkLibraries(image);
    if (image.cputype == CPU_TYPE_ARM64) // the Mac runs arm64 code only as signed
        checkCodeSignature(image);
}

// One Fixup stands for a run of count slots, stride bytes apart, the first at offset. An accepted
// run may still need its segment opened, which is recorded in opened.
void checkFixup(const LoadCommands &image, const Fixup &f, std::vector<bool> *opened)
{
    // An empty run writes nothing, so even its segment number is not looked at.
    if (f.count == 0)
        return;
    if (f.segment >= image.segments.size())
        fail(std::string("a ") + kindName(f.kind) + " names segment " + std::to_string(f.segment) +
             ", which does not exist");
    const Segment &s = image.segments[f.segment];
    const char *kind = kindName(f.kind);
    if (f.type < 1 || f.type > 3)
        fail(std::string(kind) + " type " + std::to_string(f.type) + " is not supported");
    // Type 1 writes a whole pointer; types 2 and 3 write 32-bit fields in code, even in a 64-bit
    // image, and need no pointer alignment.
    const uint64_t width = f.type == 1 ? image.pointerSize : 4;
    if (f.type == 1 && f.offset % image.pointerSize)
        fail(std::string("a ") + kind + " at " + describeAddress(image, s.vmaddr + f.offset) +
             " straddles two pointer slots");
    // Distance from the first slot to the last: 3 slots with stride 8 give 16. It stays 0 for a
    // single slot, whose stride is ignored.
    uint64_t span = 0;
    if (f.count > 1 && (f.stride < width || __builtin_mul_overflow(f.count - 1, f.stride, &span)))
        fail(std::string("a run of ") + std::to_string(f.count) + " " + kind +
             "s whose slots overlap or wrap around in " + s.name);
    // In a segment of size 0x1000, two 8-byte slots from 0xFF0 just fit; a third is refused, since
    // span 16 leaves no room for its width.
    if (f.offset > s.vmsize || span > s.vmsize - f.offset || width > s.vmsize - f.offset - span)
        fail(std::string("a ") + kind + " lies outside segment " + s.name + " (offset " +
             hex(f.offset) + ", " + std::to_string(f.count) + " slots)");
    // The name is looked up without its leading '_' and any '$' suffix: "_fprintf$X" becomes
    // "fprintf". Without a '$', the length is so large that substr takes the rest.
    if (f.kind != FixupKind::Rebase && f.symbol.size() > 1 && f.symbol[0] == '_' &&
        variadicWithoutShim(f.symbol.substr(1, f.symbol.find('$') - 1)))
        fail("import " + f.symbol +
             " is variadic, and Darwin passes variadic arguments otherwise than this host; the "
             "host double has no shim for it");
    switch (accessFor(image, s, f.kind)) {
    case Access::Writable: break;
    // Only notes that the segment needs write access for the fix-ups; no protection changes here.
    case Access::Opened: (*opened)[f.segment] = true; break;
    case Access::ReadOnly: readOnlyFixup(image, f, s);
    }
}

std::vector<bool> checkFixups(const LoadCommands &image, const std::vector<Fixup> &fixups)
{
    uint64_t slots = 0, named = 0;
    // A segment of 0x1000 bytes holds 512 slots of 8 bytes.
    for (const Segment &s : image.segments)
        slots += s.vmsize / image.pointerSize;
    std::vector<bool> opened(image.segments.size(), false);
    for (const Fixup &f : fixups) {
        checkFixup(image, f, &opened);
        // Runs that each fit could still name the same memory over and over; the running total
        // bounds the work of applying them.
        named += f.count;
        if (named > slots)
            fail("the fix-up streams name more slots than the module's segments hold (" +
                 std::to_string(slots) + ")");
    }
    return opened;
}

} // namespace host::macho
