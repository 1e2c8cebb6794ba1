// The chains of LC_DYLD_CHAINED_FIXUPS (and an old arm64e image's threaded binds) walked as each
// release walks them: dyld 2's ImageLoaderMachOCompressed::doApplyFixups and dyld 4's
// Loader::applyFixupsGeneric through MachOLoaded::fixupAllChainedFixups, and from 13 page-in
// linking's fixupPage. What a release refuses is refused with its own words; what it loads but
// would crash on is refused with what the Mac would do, naming the release.
#include "MachOChainedFixups.h"

#include "MachOFormat.h"
#include "MachORuleTable.h"
#include "MachORules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace host::macho {
namespace {

// How the release meets a fault in the chains: it refuses the module (dyld 2 from 10.15.4,
// dyld 4's fixupAllChainedFixups), drops the error and loads it (10.15's doApplyFixups), or
// never sees one (page-in linking).
enum class Mode { Throws, Drops, PagedIn };

// As dyld prints them: "0x%04X", "0x%02X".
std::string hexDigits(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string formatName(uint16_t format)
{
    return hexDigits(format, 4);
}

class Walk {
  public:
    Walk(const LoadCommands &image, const MacSystem &system) : image_(image), system_(system)
    {
        for (const Segment &s : image.segments)
            if (s.fileoff == 0 && s.filesize != 0) {
                base_ = s.vmaddr;
                break;
            }
        arm64_ = image.cputype == CPU_TYPE_ARM64;
        mode_ = ruleHolds(Rule::ChainedFixupsPagedIn, system, image.sdk)   ? Mode::PagedIn
                : ruleHolds(Rule::ChainedErrorsDropped, system, image.sdk) ? Mode::Drops
                                                                           : Mode::Throws;
    }

    ChainedFixups fromCommand();
    ChainedFixups fromArm64eBindStream();

  private:
    const LoadCommands &image_;
    const MacSystem &system_;
    uint64_t base_ = 0; // the header's address: dyld's `this`, from which offsets count
    bool arm64_ = false;
    Mode mode_ = Mode::Throws;
    ChainedFixups out_;
    std::set<uint64_t> written_;

    void readImports(Bytes blob);
    void walkStarts(Bytes blob, uint32_t startsOffset);
    void walkSegment(Bytes starts, uint32_t infoOffset);
    void walkChain(uint16_t format, uint64_t slot, uint32_t maxValidPointer);
    bool knows(uint16_t format) const;
    const Segment *segmentAt(uint64_t address, uint64_t width) const;
    uint64_t readSlot(uint64_t address, unsigned width) const;
    void write(ChainedWrite w);
    [[noreturn]] void error(const std::string &message, uint64_t where) const;
    [[noreturn]] void unapplied(const std::string &why, uint64_t where) const;
};

// A fault the release reports: refused where it refuses it; where it drops it, the load goes
// on with the rest of the chain unapplied, which the Mac crashes on when the module uses it.
void Walk::error(const std::string &message, uint64_t where) const
{
    const std::string at = where ? " (at " + describeAddress(image_, where) + ")" : "";
    if (mode_ == Mode::Drops)
        unapplied(system_.name() + "'s dyld drops its error \"" + message +
                      "\" (ImageLoaderMachOCompressed::doApplyFixups) and goes on without "
                      "the fix-ups it stopped at",
                  where);
    // refusal: chained-fixups.unsupported-pointer-format, chained-fixups.out-of-range-bind-ordinal
    fail(message + at);
}

[[noreturn]] void Walk::unapplied(const std::string &why, uint64_t where) const
{
    // refusal: chained-fixups.errors-dropped, chained-fixups.paged-in-silent
    fail("the chained fix-ups: " + why +
         "; the load succeeds and the module crashes at its "
         "first use of a pointer left so" +
         (where ? " (from " + describeAddress(image_, where) + ")" : std::string()) +
         ", on the Mac");
}

bool Walk::knows(uint16_t format) const
{
    switch (format) {
    case DYLD_CHAINED_PTR_64: return true;
    case DYLD_CHAINED_PTR_64_OFFSET:
        return ruleHolds(Rule::ChainedPointer64Offset, system_, image_.sdk);
    case DYLD_CHAINED_PTR_ARM64E:
    case DYLD_CHAINED_PTR_ARM64E_USERLAND:
    case DYLD_CHAINED_PTR_ARM64E_USERLAND24:
        return arm64_ && ruleHolds(Rule::ChainedArm64eFormats, system_, image_.sdk);
    case DYLD_CHAINED_PTR_ARM64E_KERNEL:
        return arm64_ && ruleHolds(Rule::ChainedArm64eKernelFormat, system_, image_.sdk);
    default: return false;
    }
}

const Segment *Walk::segmentAt(uint64_t address, uint64_t width) const
{
    for (const Segment &s : image_.segments)
        if (address >= s.vmaddr && address - s.vmaddr < s.vmsize &&
            width <= s.vmsize - (address - s.vmaddr))
            return &s;
    return nullptr;
}

// A slot's bytes as the loader finds them: the file's, or zero past a segment's file bytes.
uint64_t Walk::readSlot(uint64_t address, unsigned width) const
{
    const Segment *s = segmentAt(address, width);
    if (s == nullptr)
        // refusal: chained-fixups.chain-leaves-the-image
        fail("the chained fix-ups: a chain runs to " + hex(address) +
             ", outside the module's segments; on " + system_.name() +
             " dyld reads there and crashes the simulator");
    if (written_.count(address))
        // refusal: chained-fixups.chain-through-a-fixed-slot
        fail("the chained fix-ups: a chain runs into " + describeAddress(image_, address) +
             ", which another chain has fixed up already; on " + system_.name() +
             " dyld reads that pointer as the next link, and the walk goes astray");
    const uint64_t offset = address - s->vmaddr;
    uint64_t value = 0;
    if (offset < s->filesize) {
        const uint64_t have = std::min<uint64_t>(width, s->filesize - offset);
        std::memcpy(&value, image_.file.data + s->fileoff + offset, size_t(have));
    }
    return value;
}

void Walk::write(ChainedWrite w)
{
    // The segment mapped last over each page the slot lies on decides its protection: the
    // segments are mapped in order, a later one over the pages of those before it.
    const Segment *s = segmentAt(w.slot, w.width);
    for (const uint64_t byte : {w.slot, w.slot + w.width - 1}) {
        const Segment *last = nullptr;
        for (const Segment &t : image_.segments)
            if (byte >= t.vmaddr && byte - t.vmaddr < pageRounded(t.vmsize))
                last = &t;
        if (last && !(last->initprot & VM_PROT_WRITE))
            s = last;
    }
    if (!(s->initprot & VM_PROT_WRITE))
        // refusal: chained-fixups.read-only-slot
        fail("the chained fix-ups: a " + std::string(w.bind ? "bind" : "rebase") + " at " +
             describeAddress(image_, w.slot) + " lies in " + s->name +
             ", mapped without write access; on " + system_.name() +
             " dyld's write would fault and crash the simulator");
    written_.insert(w.slot);
    out_.writes.push_back(w);
}

// The imports table (MachOAnalyzer/MachOFile::forEachChainedFixupTarget), whose faults the
// release meets as it builds the bind targets, before any chain is walked.
void Walk::readImports(Bytes blob)
{
    const uint32_t importsOffset = blob.u32(8, "the chained fix-ups' header"),
                   symbolsOffset = blob.u32(12, ""), count = blob.u32(16, ""),
                   format = blob.u32(20, "");
    if (importsOffset > blob.size || symbolsOffset > blob.size)
        error("malformed import table", 0);
    const uint32_t maxSymbolOffset = uint32_t(blob.size - symbolsOffset);
    const unsigned size = format == DYLD_CHAINED_IMPORT            ? 4
                          : format == DYLD_CHAINED_IMPORT_ADDEND   ? 8
                          : format == DYLD_CHAINED_IMPORT_ADDEND64 ? 16
                                                                   : 0;
    if (size == 0)
        error("unknown imports format", 0);
    const Bytes file = image_.file;
    const uint64_t tableAt = uint64_t(image_.chainedFixups.offset) + importsOffset;
    for (uint32_t i = 0; i < count; i++) {
        const std::string what = "the chained fix-ups' import #" + std::to_string(i);
        // refusal: chained-fixups.imports-outside-the-file
        const uint64_t at = tableAt + uint64_t(i) * size;
        ChainedImport import;
        uint64_t nameOffset;
        if (size == 16) {
            const uint64_t first = file.u64(at, what), ordinal = first & 0xFFFF;
            import.ordinal = ordinal > 0xFFF0 ? int64_t(int16_t(ordinal)) : int64_t(ordinal);
            import.weak = (first >> 16) & 1;
            nameOffset = first >> 32;
            import.addend = int64_t(file.u64(at + 8, what));
        } else {
            const uint32_t word = file.u32(at, what);
            const uint32_t ordinal = word & 0xFF;
            import.ordinal = ordinal > 0xF0 ? int64_t(int8_t(ordinal)) : int64_t(ordinal);
            import.weak = (word >> 8) & 1;
            nameOffset = word >> 9;
            if (size == 8)
                import.addend = int32_t(file.u32(at + 4, what));
        }
        if (nameOffset > maxSymbolOffset)
            error("malformed import table, string overflow", 0);
        const uint64_t nameAt = uint64_t(image_.chainedFixups.offset) + symbolsOffset + nameOffset;
        const void *nul =
            nameAt < file.size ? std::memchr(file.data + nameAt, 0, file.size - nameAt) : nullptr;
        if (nul == nullptr)
            // refusal: chained-fixups.imports-outside-the-file
            fail("the chained fix-ups: the name of " + what + " runs past the end of the file");
        import.symbol = reinterpret_cast<const char *>(file.data + nameAt);
        out_.imports.push_back(import);
    }
}

void Walk::walkChain(uint16_t format, uint64_t slot, uint32_t maxValidPointer)
{
    (void)maxValidPointer; // only 32-bit chains use it, which no 64-bit release applies
    const bool arm64e = format != DYLD_CHAINED_PTR_64 && format != DYLD_CHAINED_PTR_64_OFFSET;
    const uint64_t stride = arm64e && format != DYLD_CHAINED_PTR_ARM64E_KERNEL ? 8 : 4;
    const uint64_t bindTargets = out_.imports.size();
    for (;;) {
        const uint64_t value = readSlot(slot, 8);
        ChainedWrite w;
        w.slot = slot;
        uint64_t next;
        if (!arm64e) {
            next = (value >> 51) & 0xFFF;
            w.bind = value >> 63;
            if (w.bind)
                w.ordinal = uint32_t(value & 0xFFFFFF), w.addend = int64_t((value >> 24) & 0xFF);
            else
                w.target = (value & 0xFFFFFFFFFull) | ((value >> 36) & 0xFF) << 56,
                w.fromHeader = format == DYLD_CHAINED_PTR_64_OFFSET;
        } else {
            // Authenticated pointers are written unsigned: the simulator is an arm64 process,
            // whose pointer-authentication keys are off.
            next = (value >> 51) & 0x7FF;
            const bool auth = value >> 63;
            w.bind = (value >> 62) & 1;
            if (w.bind) {
                // fixupPage takes 24 bits for every arm64e format; fixupAllChainedFixups 16
                // but for ARM64E_USERLAND24.
                const bool wide =
                    mode_ == Mode::PagedIn || format == DYLD_CHAINED_PTR_ARM64E_USERLAND24;
                w.ordinal = uint32_t(value & (wide ? 0xFFFFFF : 0xFFFF));
                if (!auth) {
                    uint64_t addend = (value >> 32) & 0x7FFFF;
                    if (addend & 0x40000)
                        addend |= ~uint64_t(0x7FFFF);
                    w.addend = int64_t(addend);
                }
            } else if (auth) {
                w.target = value & 0xFFFFFFFF, w.fromHeader = true;
            } else {
                w.target = (value & 0x7FFFFFFFFFFull) | ((value >> 43) & 0xFF) << 56;
                w.fromHeader = format != DYLD_CHAINED_PTR_ARM64E;
            }
        }
        if (w.bind && w.ordinal >= bindTargets) {
            const std::string message = "out of range bind ordinal " + std::to_string(w.ordinal) +
                                        " (max " + std::to_string(bindTargets) + ")";
            if (mode_ == Mode::PagedIn)
                unapplied(system_.name() + "'s page-in linking (fixupPage) only prints \"" +
                              message + "\" and ends that page's chain there",
                          slot);
            error(message, slot);
        }
        write(w);
        if (next == 0)
            return;
        slot += next * stride;
    }
}

void Walk::walkSegment(Bytes starts, uint32_t infoOffset)
{
    const std::string what = "the chained fix-ups' starts of a segment";
    const Bytes info =
        starts.sub(infoOffset, 22, what); // refusal: chained-fixups.starts-outside-the-data
    uint16_t pageSize, format, pageCount;
    std::memcpy(&pageSize, info.data + 4, 2);
    std::memcpy(&format, info.data + 6, 2);
    std::memcpy(&pageCount, info.data + 20, 2);
    const uint64_t segmentOffset = info.u64(8, what);
    const uint32_t maxValidPointer = info.u32(16, what);
    auto pageStart = [&](uint64_t index) {
        // refusal: chained-fixups.starts-outside-the-data
        const Bytes entry = starts.sub(uint64_t(infoOffset) + 22 + 2 * index, 2, what);
        uint16_t value;
        std::memcpy(&value, entry.data, 2);
        return value;
    };
    if (format == DYLD_CHAINED_PTR_32 && mode_ == Mode::PagedIn)
        // refusal: chained-fixups.paged-in-32-bit-chains
        fail("the chained fix-ups: a 64-bit module with 32-bit chains (DYLD_CHAINED_PTR_32), "
             "which " +
             system_.name() + "'s page-in linking applies as such; this loader does not");
    bool any = false;
    for (uint64_t page = 0; page < pageCount; page++)
        any = any || pageStart(page) != DYLD_CHAINED_PTR_START_NONE;
    if (!any)
        return;
    if (!knows(format)) {
        if (mode_ == Mode::PagedIn)
            unapplied(system_.name() + "'s page-in linking (fixupPage) knows no pointer format " +
                          formatName(format) + " and applies none of its chains",
                      base_ + segmentOffset);
        error("unsupported pointer chain format: " + formatName(format), base_ + segmentOffset);
    }
    for (uint64_t page = 0; page < pageCount; page++) {
        uint16_t offset = pageStart(page);
        if (offset == DYLD_CHAINED_PTR_START_NONE)
            continue;
        const uint64_t pageAt = base_ + segmentOffset + page * pageSize;
        // fixupAllChainedFixups follows a page's several starts; fixupPage takes the mark
        // for part of the offset.
        if ((offset & DYLD_CHAINED_PTR_START_MULTI) && mode_ != Mode::PagedIn) {
            for (uint64_t overflow = offset & ~DYLD_CHAINED_PTR_START_MULTI;; overflow++) {
                const uint16_t start = pageStart(overflow);
                walkChain(format, pageAt + (start & ~DYLD_CHAINED_PTR_START_LAST), maxValidPointer);
                if (start & DYLD_CHAINED_PTR_START_LAST)
                    break;
            }
            continue;
        }
        walkChain(format, pageAt + offset, maxValidPointer);
    }
}

// dyld_chained_starts_in_image: seg_count offsets, one for each segment, 0 for none.
// fixupAllChainedFixups reads all seg_count of them; page-in linking only those of the
// image's segments (setUpPageInLinking's forEachSegment, `segIndex < seg_count`), and falls
// back to fixupAllChainedFixups where their formats or page sizes differ.
void Walk::walkStarts(Bytes blob, uint32_t startsOffset)
{
    const std::string what = "the chained fix-ups' starts";
    // refusal: chained-fixups.starts-outside-the-data
    const Bytes starts =
        blob.sub(startsOffset, blob.size - std::min<uint64_t>(startsOffset, blob.size), what);
    const uint32_t segCount = starts.u32(0, what);
    auto infoOffset = [&](uint64_t index) { return starts.u32(4 + 4 * index, what); };
    uint64_t count = segCount;
    if (mode_ == Mode::PagedIn) {
        count = std::min<uint64_t>(segCount, image_.segmentCommands.size());
        int format = -1, pageSize = -1;
        for (uint64_t i = 0; i < count; i++) {
            const uint32_t at = infoOffset(i);
            if (at == 0)
                continue;
            const Bytes info = starts.sub(at, 8, what);
            uint16_t size, kind;
            std::memcpy(&size, info.data + 4, 2);
            std::memcpy(&kind, info.data + 6, 2);
            if ((format >= 0 && kind != format) || (pageSize >= 0 && size != pageSize))
                mode_ = Mode::Throws; // "pointer_format is different in different segments"
            format = kind, pageSize = size;
        }
        if (mode_ != Mode::PagedIn)
            count = segCount;
    }
    for (uint64_t i = 0; i < count; i++)
        if (const uint32_t at = infoOffset(i))
            walkSegment(starts, at);
}

ChainedFixups Walk::fromCommand()
{
    const Range r = image_.chainedFixups;
    // "dyld chained fixups info underruns __LINKEDIT", "... overruns ...": sniffLoadCommands
    // for a strict simulator (dyld-732.8 to dyld-852.2).
    if (ruleHolds(Rule::StrictLinkEdit, system_, image_.sdk))
        for (const Segment &s : image_.segments)
            if (s.name == "__LINKEDIT") {
                if (r.offset < s.fileoff)
                    fail("dyld chained fixups info underruns __LINKEDIT (" +
                         ruleReason(Rule::StrictLinkEdit, system_, image_.sdk) + ")");
                if (uint64_t(r.offset) + r.size > s.fileoff + s.filesize)
                    fail("dyld chained fixups info overruns __LINKEDIT (" +
                         ruleReason(Rule::StrictLinkEdit, system_, image_.sdk) + ")");
            }
    // refusal: chained-fixups.header-outside-the-file
    const Bytes blob = image_.file.sub(r.offset, r.size, "the chained fix-ups");
    const uint32_t startsOffset = blob.u32(4, "the chained fix-ups' header");
    blob.need(0, 28,
              "the chained fix-ups' header"); // refusal: chained-fixups.header-outside-the-file
    readImports(blob);
    walkStarts(blob, startsOffset);
    return out_;
}

// An arm64e image of opcode fix-ups under dyld 4: its bind stream read for old arm64e chains
// (parseOrgArm64eChainedFixups), each DO_BIND an import, each THREADED_APPLY the start of a
// DYLD_CHAINED_PTR_ARM64E chain on its 4 KiB page (withChainStarts); no rebase opcode, lazy
// bind or weak bind is applied. There is no LC_DYLD_CHAINED_FIXUPS, so no page-in linking.
ChainedFixups Walk::fromArm64eBindStream()
{
    mode_ = Mode::Throws;
    const Bytes stream =
        image_.file.sub(image_.bind.offset, image_.bind.size, "the bind information");
    size_t pos = 0;
    auto uleb = [&]() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (pos >= stream.size || shift >= 64)
                // refusal: chained-fixups.arm64e-bind-stream-unreadable
                fail("the bind stream ends in the middle of a number");
            const unsigned char b = stream.data[pos++];
            value |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return value;
        }
    };
    ChainedImport next;
    unsigned segment = 0;
    uint64_t offset = 0;
    struct Start {
        unsigned segment;
        uint64_t offset;
    };
    std::vector<Start> starts;
    bool done = false;
    while (!done && pos < stream.size) {
        const unsigned char b = stream.data[pos++];
        const uint8_t imm = b & BIND_IMMEDIATE_MASK;
        switch (b & BIND_OPCODE_MASK) {
        case BIND_OPCODE_DONE: done = true; break;
        case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM: next.ordinal = imm; break;
        case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB: next.ordinal = int64_t(uleb()); break;
        case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
            next.ordinal = imm == 0 ? 0 : int64_t(int8_t(BIND_OPCODE_MASK | imm));
            break;
        case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM: {
            next.weak = imm & BIND_SYMBOL_FLAGS_WEAK_IMPORT;
            const void *nul = std::memchr(stream.data + pos, 0, stream.size - pos);
            if (nul == nullptr)
                // refusal: chained-fixups.arm64e-bind-stream-unreadable
                fail("a name in the bind stream has no terminating NUL");
            next.symbol = reinterpret_cast<const char *>(stream.data + pos);
            pos += next.symbol.size() + 1;
            break;
        }
        case BIND_OPCODE_SET_TYPE_IMM: break;
        case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB: segment = imm, offset = uleb(); break;
        case BIND_OPCODE_SET_ADDEND_SLEB: {
            uint64_t value = 0;
            unsigned shift = 0;
            unsigned char c;
            do {
                if (pos >= stream.size || shift >= 64)
                    // refusal: chained-fixups.arm64e-bind-stream-unreadable
                    fail("the bind stream ends in the middle of a number");
                c = stream.data[pos++];
                value |= uint64_t(c & 0x7F) << shift;
                shift += 7;
            } while (c & 0x80);
            if (shift < 64 && (c & 0x40))
                value |= ~uint64_t(0) << shift;
            next.addend = int64_t(value);
            break;
        }
        case BIND_OPCODE_DO_BIND: out_.imports.push_back(next); break;
        case BIND_OPCODE_THREADED:
            if (imm == BIND_SUBOPCODE_THREADED_SET_BIND_ORDINAL_TABLE_SIZE_ULEB) {
                if (uleb() > 65535)
                    // refusal: chained-fixups.arm64e-bad-bind-opcode
                    fail("BIND_SUBOPCODE_THREADED_SET_BIND_ORDINAL_TABLE_SIZE_ULEB size too large");
            } else if (imm == BIND_SUBOPCODE_THREADED_APPLY) {
                starts.push_back({segment, offset});
            } else {
                // refusal: chained-fixups.arm64e-bad-bind-opcode
                fail("bad BIND_OPCODE_THREADED sub-opcode " + hexDigits(imm, 2));
            }
            break;
        default:
            // The source prints the opcode's immediate, not the opcode.
            // refusal: chained-fixups.arm64e-bad-bind-opcode
            fail("bad bind opcode " + hexDigits(imm, 2) + " (the byte " + hex(b) + " at " +
                 hex(pos - 1) + " of the bind stream, which " + system_.name() +
                 "'s dyld reads as an old arm64e image's threaded binds)");
        }
    }
    const std::string taken = system_.name() +
                              "'s dyld takes an arm64e image's LC_DYLD_INFO_ONLY "
                              "for old arm64e chains (MachOFile::hasChainedFixups) "
                              "and applies ";
    if (!decodeRebases(image_).empty())
        unapplied(taken + "none of its rebase opcodes", 0);
    if (starts.empty() && !out_.imports.empty())
        unapplied(taken + "its binds only along threaded chains, of which it has none", 0);
    if (!decodeLazyBinds(image_).empty())
        unapplied(taken + "none of its lazy binds", 0);
    for (const Start &s : starts) {
        if (s.segment >= image_.segmentCommands.size())
            // refusal: chained-fixups.arm64e-bind-stream-unreadable
            fail("the bind stream's threaded chain names segment " + std::to_string(s.segment) +
                 ", which does not exist");
        walkChain(DYLD_CHAINED_PTR_ARM64E, image_.segmentCommands[s.segment].vmaddr + s.offset, 0);
    }
    return out_;
}

} // namespace

bool readsChains(const LoadCommands &image, const MacSystem &system)
{
    if (image.hasChainedFixups)
        return ruleHolds(Rule::ChainedFixupsCommandKnown, system, image.sdk);
    return image.cputype == CPU_TYPE_ARM64 &&
           (image.cpusubtype & ~CPU_SUBTYPE_MASK) == CPU_SUBTYPE_ARM64E &&
           image.count(LC_DYLD_INFO_ONLY) != 0 &&
           ruleHolds(Rule::Arm64eOpcodeFixupsAsChains, system, image.sdk);
}

ChainedFixups judgeChainedFixups(const LoadCommands &image, const MacSystem &system)
{
    Walk walk(image, system);
    return image.hasChainedFixups ? walk.fromCommand() : walk.fromArm64eBindStream();
}

} // namespace host::macho
