// The Mac loader's rules applied to a decoded module, each where and when the real loader
// applies it. Each refusal says what is wrong and, for a fix-up, where: the segment, the
// section, the offset and the rule it breaks.
#include "MachORules.h"

#include "MachOCodeSignature.h"
#include "MachOFormat.h"
#include "MachOImports.h"

#include <algorithm>

namespace host::macho {
namespace {

constexpr uint64_t kPage = 4096, kArm64Page = 16384;
constexpr uint64_t kMaxSpan = 64u << 20; // far beyond any plug-in
constexpr uint32_t kRwx = VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE;

uint64_t pageRounded(uint64_t size)
{
    return (size + kPage - 1) / kPage * kPage;
}

std::string versionName(uint32_t version)
{
    return std::to_string(version >> 16) + "." + std::to_string(version >> 8 & 0xFF);
}

// A rule that loaders added for the modules built with SDK `major.minor` or later: it holds
// on that system and newer ones, for a module whose recorded SDK is that new.
bool sdkRule(const LoadCommands &image, const MacSystem &system, unsigned major, unsigned minor = 0)
{
    return system.atLeast(major, minor) && image.sdk >= macosVersion(major, minor);
}

const char *protectionName(uint32_t prot)
{
    static const char *names[] = {"---", "r--", "-w-", "rw-", "--x", "r-x", "-wx", "rwx"};
    return names[prot & kRwx];
}

void checkCommands(const LoadCommands &image)
{
    if (image.ncmds == 0)
        fail("the module has no load commands");
    for (size_t i = 0; i < image.commands.size(); i++) {
        const Command &c = image.commands[i];
        if (c.fixedSize && c.size != c.fixedSize)
            fail("load command #" + std::to_string(i) + " (" + commandName(c.cmd) + ") is " +
                 std::to_string(c.size) + " bytes, not the " + std::to_string(c.fixedSize) +
                 " its kind" +
                 (c.cmd == LC_SEGMENT || c.cmd == LC_SEGMENT_64 ? " and its sections' count make"
                                                                : " has"));
    }
    const unsigned dyldInfos = image.count(LC_DYLD_INFO) + image.count(LC_DYLD_INFO_ONLY);
    if (dyldInfos > 1)
        fail("the module has " + std::to_string(dyldInfos) + " LC_DYLD_INFO commands");
    for (uint32_t cmd : {LC_SYMTAB, LC_DYSYMTAB, LC_CODE_SIGNATURE, LC_UUID})
        if (image.count(cmd) > 1)
            fail("the module has " + std::to_string(image.count(cmd)) + " " + commandName(cmd) +
                 " commands, where one at most is allowed");
    if (!image.hasDyldInfo)
        fail("the module has no dyld information (LC_DYLD_INFO): the old relocation-based "
             "binding is not supported");
    if (!image.hasDysymtab)
        fail("the module has no LC_DYSYMTAB");
    if (image.filetype == MH_DYLIB && image.count(LC_ID_DYLIB) != 1)
        fail("a dylib must have exactly one LC_ID_DYLIB; this one has " +
             std::to_string(image.count(LC_ID_DYLIB)));
}

void checkPlatform(const LoadCommands &image, const MacSystem &system)
{
    static const char *platforms[] = {"no platform", "macOS", "iOS", "tvOS", "watchOS"};
    if (image.platform != 0 && image.platform != PLATFORM_MACOS)
        fail("the module is built for " +
             (image.platform < 5 ? std::string(platforms[image.platform])
                                 : "platform " + std::to_string(image.platform)) +
             ", not for macOS");
    if (image.cputype == CPU_TYPE_ARM64 && !image.hasBuildVersion)
        fail("the arm64 module has no LC_BUILD_VERSION, which every arm64 Mac module carries");
    // dyld 4's header policy (macOS 15.4 on) asks a 64-bit image built with SDK 12 or later
    // for one (Header::validSemanticsUUID, Policy::enforceHasUUID: the fall 2021 epoch,
    // dyld-1284.13); no earlier loader asks a dlopen'ed plug-in, and none asks a 32-bit image.
    if (image.is64 && image.count(LC_UUID) == 0 && system.generation() == Generation::Dyld4Strict &&
        image.sdk >= macosVersion(12))
        fail("the module has no LC_UUID, which " + system.name() +
             " requires of a 64-bit module built with SDK 12 or later (this one records SDK " +
             versionName(image.sdk) + ")");
}

void checkSections(const Segment &s)
{
    for (const Section &section : s.sections) {
        const std::string name = s.name + "," + section.name;
        if (section.addr < s.vmaddr || section.size > s.vmsize ||
            section.addr - s.vmaddr > s.vmsize - section.size)
            fail("section " + name + " lies outside its segment");
        uint32_t type = section.flags & SECTION_TYPE;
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
    const uint64_t top = image.is64 ? ~uint64_t(0) : 0xFFFFFFFFu;
    const uint64_t signBit = image.is64 ? uint64_t(1) << 63 : uint64_t(1) << 31;
    if (s.vmsize & signBit)
        fail("segment " + s.name + " has a negative size");
    // Page-rounded, as it is mapped: the end must stay inside the address space.
    if (s.vmaddr > top || pageRounded(s.vmsize) > top - s.vmaddr)
        fail("segment " + s.name + "'s address range wraps around");
    // The file's bytes are mapped in whole pages: they may run past vmsize within its page.
    if (s.filesize > pageRounded(s.vmsize))
        fail("segment " + s.name + " has more file bytes than memory");
    const uint64_t page = image.cputype == CPU_TYPE_ARM64 ? kArm64Page : kPage;
    if (s.vmaddr % page)
        fail("segment " + s.name + " does not start on a " + std::to_string(page / 1024) +
             " KiB page boundary");
    if ((s.initprot | s.maxprot) & ~kRwx)
        fail("segment " + s.name + " has protection bits beyond read, write and execute");
    if (s.initprot != 0 && !(s.initprot & VM_PROT_READ))
        fail("segment " + s.name + " maps " + protectionName(s.initprot) + ", without read access");
    if ((s.initprot & ~s.maxprot) & kRwx)
        fail("segment " + s.name + "'s initial protection exceeds its maximum protection");
    if (image.cputype == CPU_TYPE_ARM64 && (s.initprot & VM_PROT_WRITE) &&
        (s.initprot & VM_PROT_EXECUTE))
        fail("segment " + s.name + " maps both writable and executable, which arm64 Macs refuse");
}

// __TEXT r-x and __LINKEDIT r--: always for arm64, for x86_64 modules of SDK 10.15 on.
void checkSegmentProtections(const LoadCommands &image, const MacSystem &system)
{
    if (image.cputype != CPU_TYPE_ARM64 &&
        !(image.cputype == CPU_TYPE_X86_64 && sdkRule(image, system, 10, 15)))
        return;
    for (const Segment &s : image.segments) {
        const uint32_t want = s.name == "__TEXT"       ? VM_PROT_READ | VM_PROT_EXECUTE
                              : s.name == "__LINKEDIT" ? VM_PROT_READ
                                                       : s.initprot;
        if (s.initprot != want)
            fail("segment " + s.name + " maps " + protectionName(s.initprot) + ", not " +
                 protectionName(want) + " as " + system.name() + " requires of " +
                 (image.cputype == CPU_TYPE_ARM64 ? "an arm64 module"
                                                  : "an x86_64 module of SDK 10.15 or later"));
    }
}

const Segment &checkLayout(const LoadCommands &image)
{
    if (image.segments.empty())
        fail("the module has no segment with memory");
    uint64_t low = ~uint64_t(0), high = 0;
    const Segment *header = nullptr, *linkedit = nullptr;
    unsigned linkedits = 0;
    for (size_t i = 0; i < image.segments.size(); i++) {
        const Segment &s = image.segments[i];
        checkSegment(image, s);
        for (size_t j = 0; j < i; j++) {
            const Segment &t = image.segments[j];
            if (s.vmaddr < t.vmaddr + pageRounded(t.vmsize) &&
                t.vmaddr < s.vmaddr + pageRounded(s.vmsize))
                fail("segments " + t.name + " and " + s.name + " overlap");
        }
        if (s.fileoff == 0 && s.filesize >= image.headerEnd())
            header = &s;
        if (s.name == "__LINKEDIT")
            linkedit = &s, linkedits++;
        low = std::min(low, s.vmaddr);
        high = std::max(high, s.vmaddr + pageRounded(s.vmsize));
    }
    for (const Segment &s : image.segments)
        checkSections(s);
    if (high - low > kMaxSpan)
        fail("the module's segments span more than 64 MiB");
    if (header == nullptr)
        fail("no segment maps the Mach-O header and its load commands");
    if (linkedits != 1)
        fail("the module has " + std::to_string(linkedits) +
             " __LINKEDIT segments, where it must have exactly one");
    // Where code signing is enforced (always for arm64), the header's segment maps r-x.
    if (image.cputype == CPU_TYPE_ARM64 && header->initprot != (VM_PROT_READ | VM_PROT_EXECUTE))
        fail("segment " + header->name + ", which holds the header, does not map read + execute");
    return *linkedit;
}

// The symbol table's parts that the dynamic symbol table names lie inside it.
void checkSymbolTables(const LoadCommands &image)
{
    const DynamicSymbolTable &d = image.dysymtab;
    const uint64_t n = image.symtab.nsyms;
    const struct {
        uint32_t first, count;
        const char *what;
    } parts[] = {{d.ilocalsym, d.nlocalsym, "local"},
                 {d.iextdefsym, d.nextdefsym, "defined external"},
                 {d.iundefsym, d.nundefsym, "undefined"}};
    for (const auto &p : parts)
        if (uint64_t(p.first) + p.count > n)
            fail(std::string("the dynamic symbol table's ") + p.what +
                 " symbols run past the symbol table's " + std::to_string(n) + " entries");
}

// The link-edit data in __LINKEDIT: inside it (SDK 10.12 on), apart from each other and
// aligned (SDK 10.14 on). The loader sorts the pieces by offset, so their order is free.
void checkLinkedit(const LoadCommands &image, const Segment &linkedit, const MacSystem &system)
{
    const bool inside = sdkRule(image, system, 10, 12), apart = sdkRule(image, system, 10, 14);
    if (!inside)
        return;
    struct Piece {
        const char *name;
        uint64_t offset, size, align;
    };
    const uint64_t ptr = image.pointerSize;
    const SymbolTable &t = image.symtab;
    std::vector<Piece> pieces = {
        {"the rebase information", image.rebase.offset, image.rebase.size, ptr},
        {"the bind information", image.bind.offset, image.bind.size, ptr},
        {"the weak-bind information", image.weakBind.offset, image.weakBind.size, ptr},
        {"the lazy-bind information", image.lazyBind.offset, image.lazyBind.size, ptr},
        {"the export trie", image.exportTrie.offset, image.exportTrie.size, ptr},
        {"the function starts", image.functionStarts.offset, image.functionStarts.size, ptr},
        {"the data-in-code table", image.dataInCode.offset, image.dataInCode.size, ptr},
        {"the symbol table", t.symoff, uint64_t(t.nsyms) * (image.is64 ? 16 : 12), ptr},
        {"the indirect symbol table", image.dysymtab.indirectsymoff,
         uint64_t(image.dysymtab.nindirectsyms) * 4, 4},
        {"the string table", t.stroff, t.strsize, 1},
        {"the code signature", image.codeSignature.offset, image.codeSignature.size, 16},
    };
    pieces.erase(
        std::remove_if(pieces.begin(), pieces.end(), [](const Piece &p) { return p.size == 0; }),
        pieces.end());
    const uint64_t begin = linkedit.fileoff, end = linkedit.fileoff + linkedit.filesize;
    const std::string gate =
        " (" + system.name() + ", a module of SDK " + versionName(image.sdk) + ")";
    for (const Piece &p : pieces)
        if (p.offset < begin || p.offset > end || p.size > end - p.offset)
            fail(std::string(p.name) + " lies outside __LINKEDIT" + gate);
    if (!apart)
        return;
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece &a, const Piece &b) { return a.offset < b.offset; });
    for (size_t i = 0; i < pieces.size(); i++) {
        if (pieces[i].offset % pieces[i].align)
            fail(std::string(pieces[i].name) + " at " + hex(pieces[i].offset) +
                 " is not aligned to " + std::to_string(pieces[i].align) + " bytes" + gate);
        if (i > 0 && pieces[i].offset < pieces[i - 1].offset + pieces[i - 1].size)
            fail(std::string(pieces[i - 1].name) + " and " + pieces[i].name + " overlap" + gate);
    }
}

void checkLibraries(const LoadCommands &image, const MacSystem &system)
{
    for (const Library &library : image.libraries) {
        uint32_t systemVersion = 0;
        if (!systemLibrary(library.installName, &systemVersion)) {
            if (library.cmd == LC_LOAD_WEAK_DYLIB)
                continue; // a weak library may be missing
            fail("Library not loaded: " + library.installName);
        }
        // dyld 4 dropped the check of compatibility versions.
        if (!system.atLeast(12) && library.compatibilityVersion > systemVersion)
            fail("Incompatible library version: the module requires version " +
                 versionText(library.compatibilityVersion) + " of " + library.installName + ", " +
                 system.name() + " has " + versionText(systemVersion));
    }
}

// How a fix-up of this kind may write into segment s: it is writable as mapped, or the loader
// opens it for the fix-ups (an i386 module's __TEXT with the section flag: for rebases always,
// for binds from 10.7 on), or it stays read-only and the fix-up would fault.
enum class Access { Writable, Opened, ReadOnly };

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
    default: return "lazy bind";
    }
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
    fail(std::string("a ") + kindName(f.kind) + " at " +
         describeAddress(image, s.vmaddr + f.offset) + " (segment offset " + hex(f.offset) +
         ") writes read-only memory: " + s.name + " is mapped without write access, and " + why);
}

} // namespace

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

void checkImage(const LoadCommands &image, uint32_t hostCpu, const MacSystem &system)
{
    if (image.cputype != hostCpu || image.is64 != (sizeof(void *) == 8))
        fail("the module is built for " + cpuName(image.cputype) + ", not for this host's " +
             cpuName(hostCpu));
    if (!system.runs(image.cputype))
        fail(system.name() + " runs no " + cpuName(image.cputype) + " code");
    if (image.filetype != MH_DYLIB && image.filetype != MH_BUNDLE)
        fail("file type " + std::to_string(image.filetype) +
             " is no loadable module (dylib or bundle)");
    checkCommands(image);
    checkPlatform(image, system);
    const Segment &linkedit = checkLayout(image);
    checkSegmentProtections(image, system);
    checkSymbolTables(image);
    checkLinkedit(image, linkedit, system);
    checkLibraries(image, system);
    if (image.cputype == CPU_TYPE_ARM64) // the Mac runs arm64 code only as signed
        checkCodeSignature(image, linkedit);
}

void checkFixup(const LoadCommands &image, const Fixup &f, const MacSystem &system,
                std::vector<bool> *opened)
{
    if (f.count == 0)
        return;
    const char *kind = kindName(f.kind);
    if (f.segment >= image.segments.size())
        fail(std::string("a ") + kind + " names segment " + std::to_string(f.segment) +
             ", which does not exist");
    const Segment &s = image.segments[f.segment];
    // Rebases are of pointers or, in i386 text, absolute 32-bit addresses; binds may also
    // be pc-relative.
    const uint8_t lastType =
        f.kind == FixupKind::Rebase ? REBASE_TYPE_TEXT_ABSOLUTE32 : BIND_TYPE_TEXT_PCREL32;
    if (f.type < 1 || f.type > lastType)
        fail(std::string("bad ") + kind + " type " + std::to_string(f.type));
    const uint64_t width = f.type == 1 ? image.pointerSize : 4;
    if (f.type == 1 && f.offset % image.pointerSize)
        fail(std::string("a ") + kind + " at " + describeAddress(image, s.vmaddr + f.offset) +
             " straddles two pointer slots");
    uint64_t span = 0;
    if (f.count > 1 && (f.stride < width || __builtin_mul_overflow(f.count - 1, f.stride, &span)))
        fail(std::string("a run of ") + std::to_string(f.count) + " " + kind +
             "s whose slots overlap or wrap around in " + s.name);
    if (f.offset > s.vmsize || span > s.vmsize - f.offset || width > s.vmsize - f.offset - span)
        fail(std::string("a ") + kind + " lies outside segment " + s.name + " (offset " +
             hex(f.offset) + ", " + std::to_string(f.count) + " slots)");
    if (f.kind != FixupKind::Rebase && f.symbol.size() > 1 && f.symbol[0] == '_' &&
        variadicWithoutShim(f.symbol.substr(1, f.symbol.find('$') - 1)))
        fail("import " + f.symbol +
             " is variadic, and Darwin passes variadic arguments otherwise than this host; the "
             "host double has no shim for it");
    switch (accessFor(image, s, f.kind, system)) {
    case Access::Writable: break;
    case Access::Opened: (*opened)[f.segment] = true; break;
    case Access::ReadOnly: readOnlyFixup(image, f, s, system);
    }
    if (f.type == 1 && (s.initprot & VM_PROT_EXECUTE) && sdkRule(image, system, 10, 15))
        fail(std::string("a ") + kind + " of a pointer at " +
             describeAddress(image, s.vmaddr + f.offset) + " lies in executable segment " + s.name +
             ", which " + system.name() + " refuses in a module of SDK 10.15 or later");
}

std::vector<bool> checkFixups(const LoadCommands &image, const std::vector<Fixup> &fixups,
                              const MacSystem &system)
{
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
