// The Mach-O loader's mapping stage, and the loader as a whole (Image::load runs the stages):
// a module whose records passed the rules is mapped segment by segment with each segment's
// initial protection, its rebases and non-lazy binds are applied in one pass (a segment opened
// for writing only where the rules allow it, and closed again), and it is registered for the
// lazy binder (MachOStubBinder.cpp). Entry points are looked up in the export trie.
#include "MachOLoader.h"

#include "MachOChainedFixups.h"
#include "MachODecode.h"
#include "MachOFormat.h"
#include "MachOExportTrie.h"
#include "MachORuleTable.h"
#include "MachORules.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host::macho {
namespace {

const uint32_t kHostCpu = hostCpu();

// A writable page is readable on both of the Macs' CPUs (x86 page tables and arm64's
// access permissions have no write-only kind), so a segment mapped -w- reads as rw-, as dyld's
// own rebasing of it needs; qemu's arm64 would otherwise fault the read.
int protectionOf(uint32_t vmprot)
{
    return (vmprot & (VM_PROT_READ | VM_PROT_WRITE) ? PROT_READ : 0) |
           (vmprot & VM_PROT_WRITE ? PROT_WRITE : 0) | (vmprot & VM_PROT_EXECUTE ? PROT_EXEC : 0);
}

std::string copyOf(const LoadCommands &image, Range range)
{
    return std::string(reinterpret_cast<const char *>(image.file.data + range.offset), range.size);
}

// Where the image's header is mapped: the segment that holds file offset 0.
const Segment &headerSegment(const LoadCommands &image)
{
    for (const Segment &s : image.segments)
        if (s.fileoff == 0 && s.filesize >= image.headerEnd())
            return s;
    // refusal: segments.no-start-of-file-segment
    fail("no segment maps the Mach-O header");
}

void (*fixupPassObserver)(const Image &) = nullptr;

} // namespace

Image::Image() = default;

void Image::setFixupPassObserver(void (*observer)(const Image &))
{
    fixupPassObserver = observer;
}

std::unique_ptr<Image> Image::load(const unsigned char *bytes, size_t size, const MacSystem &system,
                                   std::string *error)
{
    std::unique_ptr<Image> image(new Image());
    image->system_ = system;
    try {
        if (kHostCpu == 0)
            // refusal: universal.no-mac-cpu
            fail("this host's architecture runs no Mac module");
        // Decode, judge, then map and apply: nothing is mapped for a module the rules refuse.
        UniversalFacts universal;
        auto layout = std::make_unique<LoadCommands>(
            decodeLoadCommands(pickSlice(Bytes{bytes, size}, kHostCpu, system, &universal)));
        layout->universal = universal;
        layout->sdk = moduleSdkAsRead(*layout, system);
        checkImage(*layout, kHostCpu, system);
        // A module the release fixes up through chains: their slots judged now, written once
        // mapped; its opcode streams, where it has them, are not read.
        if (readsChains(*layout, system)) {
            const ChainedFixups chained = judgeChainedFixups(*layout, system);
            for (const ChainedImport &import : chained.imports) {
                Fixup f;
                f.kind = FixupKind::Bind, f.symbol = import.symbol;
                checkCallable(f);
            }
            image->exports_ = copyOf(*layout, exportTrieOf(*layout, system));
            lookupExport(image->exports_, "_XPluginStart");
            image->layout_ = std::move(layout);
            image->map();
            image->applyChained(chained);
        } else {
            image->mapAndApplyOpcodeFixups(std::move(layout), system);
        }
        loaded().push_back(image.get());
        // After the fix-ups, with the image known to the lazy binder (an initializer may call
        // an import or read a thread-local variable); a refusal here unloads it again.
        image->setUpThreadLocals();
        image->runInitializers();
        image->layout_->file = Bytes{}; // the caller's bytes are not kept
    } catch (const Malformed &m) {
        *error = m.what + " [" + system.description() + "]";
        return nullptr;
    }
    return image;
}

// A module fixed up through its opcode streams (rebase, bind, weak and lazy bind): decoded and
// judged, then mapped and applied.
void Image::mapAndApplyOpcodeFixups(std::unique_ptr<LoadCommands> layout, const MacSystem &system)
{
    std::vector<Fixup> fixups = decodeRebases(*layout), binds = decodeBinds(*layout);
    fixups.insert(fixups.end(), binds.begin(), binds.end());
    if (weakBindsRead(*layout, system)) {
        std::vector<Fixup> weak = decodeWeakBinds(*layout);
        fixups.insert(fixups.end(), weak.begin(), weak.end());
    }
    // dyld 4 reads the whole lazy-bind stream at load; dyld 2 reads an entry only at its
    // import's first call (MachOStubBinder.cpp).
    if (ruleHolds(Rule::LazyBindsAtLoad, system, layout->sdk)) {
        std::vector<Fixup> lazy = decodeLazyBinds(*layout);
        fixups.insert(fixups.end(), lazy.begin(), lazy.end());
    } else {
        checkLazyImportsCallable(*layout);
    }
    asWritten(&fixups, system);
    std::vector<bool> opened = checkFixups(*layout, fixups, system);
    exports_ = copyOf(*layout, exportTrieOf(*layout, system));
    lazyStream_ = copyOf(*layout, layout->lazyBind);
    lookupExport(exports_, "_XPluginStart"); // a malformed trie is refused now
    layout_ = std::move(layout);
    map();
    apply(fixups, opened);
}

void Image::map()
{
    const LoadCommands &l = *layout_;
    uint64_t high = 0;
    low_ = ~uint64_t(0);
    for (const Segment &s : l.segments) {
        low_ = std::min(low_, s.vmaddr);
        high = std::max(high, s.vmaddr + pageRounded(s.vmsize));
    }
    void *m = mmap(nullptr, size_t(high - low_), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        // refusal: segments.reserve-failed
        fail("cannot reserve " + std::to_string(high - low_) + " bytes for the module");
    mapping_ = static_cast<unsigned char *>(m), mappedSize_ = size_t(high - low_);
    for (const Segment &s : l.segments) {
        size_t length = size_t(pageRounded(s.vmsize));
        if (mmap(at(s.vmaddr), length, PROT_READ | PROT_WRITE,
                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
            // refusal: segments.mmap-failed
            fail("cannot map segment " + s.name);
        std::memcpy(at(s.vmaddr), l.file.data + s.fileoff, size_t(s.filesize));
        // The segment's initial protection from here on, before any fix-up.
        if (mprotect(at(s.vmaddr), length, protectionOf(s.initprot)))
            // refusal: segments.protect-failed
            fail("cannot protect segment " + s.name);
    }
    header_ = at(headerSegment(l).vmaddr);
}

void Image::apply(const std::vector<Fixup> &fixups, const std::vector<bool> &opened)
{
    const LoadCommands &l = *layout_;
    auto setOpen = [&](bool open) {
        for (size_t i = 0; i < opened.size(); i++)
            if (opened[i] &&
                mprotect(at(l.segments[i].vmaddr), size_t(pageRounded(l.segments[i].vmsize)),
                         protectionOf(l.segments[i].initprot | (open ? VM_PROT_WRITE : 0))))
                // refusal: segments.protect-failed
                fail("cannot change the protection of segment " + l.segments[i].name);
    };
    setOpen(true);
    if (fixupPassObserver)
        fixupPassObserver(*this);
    // dyld 4 binds the lazy pointers at load too; a missing import's pointer is left at its
    // stub-helper entry, which stops the process when it is called. Before it, the lazy
    // pointers are the module's, bound at each import's first call.
    const bool lazyAtLoad = ruleHolds(Rule::LazyBindsAtLoad, system_, l.sdk);
    for (const Fixup &f : fixups) {
        switch (f.kind) {
        case FixupKind::Rebase: write(f, 0); break;
        case FixupKind::Bind:
            write(f, resolve(f));
            boundPointers_.emplace_back(
                f.symbol, reinterpret_cast<uintptr_t>(at(l.segments[f.segment].vmaddr + f.offset)));
            break;
        case FixupKind::WeakBind:
            // Coalesced with a definition elsewhere in the process, if there is one; the
            // module's own otherwise, already in place.
            if (const void *other = resolveImport(f.symbol, nullptr))
                write(f, reinterpret_cast<uintptr_t>(other) + uintptr_t(f.addend));
            break;
        case FixupKind::LazyBind:
            if (!lazyAtLoad)
                break;
            if (const void *import = lookup(f)) {
                write(f, reinterpret_cast<uintptr_t>(import) + uintptr_t(f.addend));
                lazyBindsAtLoad_.push_back(f.symbol);
            } else if (f.symbolFlags & BIND_SYMBOL_FLAGS_WEAK_IMPORT) {
                write(f, 0); // a missing weak import is null, as the module expects
                lazyBindsAtLoad_.push_back(f.symbol);
            } else if (f.ordinal == BIND_SPECIAL_DYLIB_WEAK_LOOKUP) {
                // Loader::resolveSymbol leaves a missing lazy import to abort at its call,
                // but not one of the ordinal -3: "weak-def symbol not found" (dyld-940 to
                // dyld-1165.3), "Expected as weak-def export from some loaded dylib" (from
                // dyld-1231.3).
                // refusal: binding.weak-def-not-found
                fail("Symbol not found: " + f.symbol +
                     ", a lazy import of the library ordinal -3, which " + system_.name() +
                     "'s loader looks for at load as a weak definition");
            }
            break;
        }
    }
    setOpen(false);
}

void Image::applyChained(const ChainedFixups &chained)
{
    // Every import resolved first, as the loaders build their bind targets before any chain
    // is walked: a missing one that is not weak is refused.
    std::vector<uintptr_t> targets;
    for (const ChainedImport &import : chained.imports) {
        Fixup f;
        f.kind = FixupKind::Bind, f.symbol = import.symbol, f.ordinal = import.ordinal;
        f.symbolFlags = import.weak ? BIND_SYMBOL_FLAGS_WEAK_IMPORT : 0;
        f.addend = import.addend;
        targets.push_back(resolve(f));
    }
    if (fixupPassObserver)
        fixupPassObserver(*this);
    const uintptr_t slide = uintptr_t(mapping_) - uintptr_t(low_);
    for (const ChainedWrite &w : chained.writes) {
        uintptr_t value = w.bind ? targets[w.ordinal] + uintptr_t(w.addend)
                          : w.fromHeader
                              ? reinterpret_cast<uintptr_t>(header_) + uintptr_t(w.target)
                              : uintptr_t(w.target) + slide;
        std::memcpy(at(w.slot), &value, sizeof value);
        if (w.bind)
            boundPointers_.emplace_back(chained.imports[w.ordinal].symbol,
                                        reinterpret_cast<uintptr_t>(at(w.slot)));
    }
}

void Image::write(const Fixup &f, uintptr_t value)
{
    const uintptr_t slide = uintptr_t(mapping_) - uintptr_t(low_);
    const uint64_t start = layout_->segments[f.segment].vmaddr + f.offset;
    for (uint64_t i = 0; i < f.count; i++) {
        unsigned char *where = at(start + i * f.stride);
        // A rebase of either type adds the slide to a whole pointer (rebaseAt); a bind of type
        // 2 or 3 writes a 32-bit word (bindLocation).
        const bool wide = f.type == 1 || f.kind == FixupKind::Rebase;
        uintptr_t pointer = 0;
        uint32_t word = 0;
        std::memcpy(wide ? static_cast<void *>(&pointer) : &word, where, wide ? sizeof pointer : 4);
        if (f.kind == FixupKind::Rebase) // REBASE_TYPE_POINTER or _TEXT_ABSOLUTE32
            pointer += slide;
        else // BIND_TYPE_POINTER, _TEXT_ABSOLUTE32, _TEXT_PCREL32
            pointer = value,
            word = f.type == 2 ? uint32_t(value) : uint32_t(value - (uintptr_t(where) + 4));
        std::memcpy(where, wide ? static_cast<const void *>(&pointer) : &word,
                    wide ? sizeof pointer : 4);
    }
}

const void *Image::lookup(const Fixup &f, std::string *where) const
{
    std::string in = "flat namespace";
    const void *address = nullptr;
    if (f.ordinal == BIND_SPECIAL_DYLIB_SELF) {
        in = "the module itself";
        ExportInfo e = lookupExport(exports_, f.symbol);
        if (e.found && (e.flags & EXPORT_SYMBOL_FLAGS_KIND_MASK) == 0)
            address = header_ + e.address;
    } else if (f.ordinal > 0) {
        if (uint64_t(f.ordinal) > layout_->libraries.size())
            // refusal: binding.unknown-ordinal
            fail("import " + f.symbol + " names library " + std::to_string(f.ordinal) +
                 ", which the module does not link");
        const Library &library = layout_->libraries[size_t(f.ordinal - 1)];
        in = library.installName;
        // A weak library too old for the module is missing to the loader.
        const std::string found = libraryFound(*layout_, library, system_);
        // refusal: binding.dependent-not-loaded
        if (library.cmd == LC_LOAD_WEAK_DYLIB && libraryTooOld(*layout_, library, system_))
            in += ", which is too old for the module and so taken as missing";
        else if (!found.empty())
            address = resolveImport(f.symbol, found.c_str());
    } else if (f.ordinal == BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE) {
        in = "the simulator";
        address = resolveImport(f.symbol, kMainExecutable);
    } else if (f.ordinal == BIND_SPECIAL_DYLIB_WEAK_LOOKUP &&
               ruleHolds(Rule::WeakLookupAmongWeakDefiners, system_, layout_->sdk)) {
        // Only images flagged MH_WEAK_DEFINES are searched, and a definition in the shared
        // cache that is not weak is passed over for a module of opcode fix-ups: of the images
        // here, that leaves the module itself. (Our system libraries stand for the cache's.)
        in = "the images flagged MH_WEAK_DEFINES, which " + system_.name() +
             "'s loader searches for the library ordinal -3, passing over the shared cache's "
             "definitions that are not weak";
        ExportInfo e = lookupExport(exports_, f.symbol);
        if ((layout_->flags & MH_WEAK_DEFINES) && e.found &&
            (e.flags & EXPORT_SYMBOL_FLAGS_KIND_MASK) == 0)
            address = header_ + e.address;
    } else if (f.ordinal == BIND_SPECIAL_DYLIB_FLAT_LOOKUP ||
               (f.ordinal == BIND_SPECIAL_DYLIB_WEAK_LOOKUP &&
                ruleHolds(Rule::WeakLookupOrdinal, system_, layout_->sdk))) {
        address = resolveImport(f.symbol, nullptr);
    } else {
        // refusal: binding.unknown-special-ordinal
        fail("import " + f.symbol + " has the library ordinal " + std::to_string(f.ordinal) +
             ", which " + system_.name() + "'s loader does not know");
    }
    // 10.6's libSystem has no thread-local variables: libdyld defines _tlv_bootstrap from
    // dyld-195.5.
    if (f.symbol == "__tlv_bootstrap" &&
        !ruleHolds(Rule::ThreadLocalVariablesKnown, system_, layout_->sdk))
        address = nullptr;
    if (where)
        *where = in;
    return address;
}

uintptr_t Image::resolve(const Fixup &f) const
{
    std::string where;
    const void *address = lookup(f, &where);
    if (address == nullptr && !(f.symbolFlags & BIND_SYMBOL_FLAGS_WEAK_IMPORT))
        // refusal: binding.symbol-not-found
        fail("Symbol not found: " + f.symbol + " (expected in " + where + ")");
    return address ? reinterpret_cast<uintptr_t>(address) + uintptr_t(f.addend) : 0;
}

std::vector<Image::MappedSegment> Image::mappedSegments() const
{
    std::vector<MappedSegment> out;
    for (const Segment &s : layout_->segments)
        out.push_back(MappedSegment{s.name, reinterpret_cast<uintptr_t>(at(s.vmaddr)),
                                    size_t(pageRounded(s.vmsize)), s.initprot});
    return out;
}

uintptr_t Image::boundPointer(const std::string &symbol) const
{
    for (const auto &[name, address] : boundPointers_)
        if (name == symbol)
            return address;
    return 0;
}

Bytes Image::lazyStream() const
{
    return Bytes{reinterpret_cast<const unsigned char *>(lazyStream_.data()), lazyStream_.size()};
}

uintptr_t Image::lazyPointer(const std::string &symbol) const
{
    // Read as dyld 4 reads the stream, which takes an addend, whatever the system played; a
    // stream it refuses (a type), as dyld 2's binder reads it.
    std::vector<Fixup> entries;
    try {
        entries = decodeLazyBinds(lazyStream(), layout_->pointerSize, LazyReader::AtLoad);
    } catch (const Malformed &) {
        entries = decodeLazyBinds(lazyStream(), layout_->pointerSize, LazyReader::FirstCall);
    }
    for (const Fixup &f : entries)
        if (f.symbol == symbol)
            return reinterpret_cast<uintptr_t>(at(layout_->segments[f.segment].vmaddr + f.offset));
    return 0;
}

void *Image::findExport(const std::string &name, std::string *why) const
{
    ExportInfo e;
    try {
        e = lookupExport(exports_, name);
    } catch (const Malformed &m) {
        if (why)
            *why = m.what;
        return nullptr;
    }
    if (!e.found)
        return nullptr;
    std::string problem;
    const uint64_t kind = e.flags & EXPORT_SYMBOL_FLAGS_KIND_MASK;
    if (e.flags & (EXPORT_SYMBOL_FLAGS_REEXPORT | EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER))
        problem = "is a re-export or a resolver, not code of the module";
    else if (kind == EXPORT_SYMBOL_FLAGS_KIND_THREAD_LOCAL)
        problem = "is exported as a thread-local variable, not code";
    else if (kind == EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE)
        problem = "is exported as an absolute address, not code of the module";
    else if (kind != EXPORT_SYMBOL_FLAGS_KIND_REGULAR)
        problem = "has an unknown export kind";
    const uint64_t vmaddr = headerSegment(*layout_).vmaddr + e.address;
    const Segment *in = nullptr;
    for (const Segment &s : layout_->segments)
        if (vmaddr >= s.vmaddr && vmaddr - s.vmaddr < s.vmsize)
            in = &s;
    if (problem.empty() && (in == nullptr || !(in->initprot & VM_PROT_EXECUTE)))
        problem = "is exported " +
                  (in ? "inside " + in->name + ", which is not code" : "outside every segment");
    if (!problem.empty()) {
        if (why)
            *why = problem;
        return nullptr;
    }
    return at(vmaddr);
}

Image::~Image()
{
    auto &images = loaded();
    images.erase(std::remove(images.begin(), images.end(), this), images.end());
    if (mapping_)
        munmap(mapping_, mappedSize_);
}

} // namespace host::macho
