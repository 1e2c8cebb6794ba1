// The four fix-up streams of LC_DYLD_INFO decoded into runs. Each stream is a little program
// of opcodes that set a state (segment, offset, type, library, symbol) and DO opcodes that
// apply it; each DO opcode becomes one Fixup run, however many slots it names, so a hostile
// count costs nothing here. For example, the rebase stream
//
//     0x11        REBASE_OPCODE_SET_TYPE_IMM (pointer)
//     0x22 0x10   REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB (segment 2, offset 0x10)
//     0x53        REBASE_OPCODE_DO_REBASE_IMM_TIMES (3)
//     0x00        REBASE_OPCODE_DONE
//
// becomes the one run {Rebase, pointer, segment 2, offset 0x10, count 3, stride 8}. The bind
// and weak-bind streams share their opcodes; a lazy-bind entry is read from its own start, as
// the lazy binder reads it at an import's first call.
#include "MachODecode.h"
#include "MachOFormat.h"

#include <cstring>

namespace host::macho {

namespace {

// A cursor over one of the opcode streams.
struct Stream {
    Bytes bytes;
    size_t pos;
    const char *name;

    bool atEnd() const { return pos >= bytes.size; }
    unsigned char byte()
    {
        if (atEnd())
            // refusal: fixups.stream-ends-mid-opcode
            fail(std::string("the ") + name + " stream ends in the middle of an opcode");
        return bytes.data[pos++];
    }
    uint64_t uleb()
    {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            unsigned char b = byte();
            if (shift >= 64)
                // refusal: fixups.malformed-uleb
                fail(std::string("an over-long number in the ") + name + " stream");
            value |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return value;
        }
    }
    int64_t sleb()
    {
        uint64_t value = 0; // built unsigned: shifting into the sign bit is defined
        unsigned shift = 0;
        unsigned char b;
        do {
            b = byte();
            if (shift >= 64)
                // refusal: fixups.malformed-uleb
                fail(std::string("an over-long number in the ") + name + " stream");
            value |= uint64_t(b & 0x7F) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40))
            value |= ~uint64_t(0) << shift;
        return int64_t(value);
    }
    std::string text()
    {
        const void *nul = std::memchr(bytes.data + pos, 0, bytes.size - pos);
        if (nul == nullptr)
            // refusal: fixups.symbol-name-unterminated
            fail(std::string("a name in the ") + name + " stream has no terminating NUL");
        size_t length = static_cast<const unsigned char *>(nul) - (bytes.data + pos);
        std::string out(reinterpret_cast<const char *>(bytes.data + pos), length);
        pos += length + 1;
        return out;
    }
};

Stream streamOf(const LoadCommands &image, Range range, const char *name)
{
    return Stream{
        image.file.sub(range.offset, range.size, std::string("the ") + name + " information"), 0,
        name};
}

// Addresses wrap at the image's width, as the loader's own pointer arithmetic does.
uint64_t addressMask(unsigned pointerSize)
{
    return pointerSize == 8 ? ~uint64_t(0) : 0xFFFFFFFFu;
}

// The rebase stream's runs, and how many of its bytes follow the DONE that ends it (0 when
// it runs to its end without one).
std::vector<Fixup> decodeRebaseStream(const LoadCommands &image, uint64_t *afterDone)
{
    Stream s = streamOf(image, image.rebase, "rebase");
    *afterDone = 0;
    const uint64_t ptr = image.pointerSize, mask = addressMask(image.pointerSize);
    std::vector<Fixup> out;
    Fixup next;
    auto run = [&](uint64_t count, uint64_t stride) {
        next.count = count, next.stride = stride;
        out.push_back(next);
        next.offset = (next.offset + count * stride) & mask;
    };
    while (!s.atEnd()) {
        unsigned char b = s.byte();
        uint8_t imm = b & REBASE_IMMEDIATE_MASK;
        switch (b & REBASE_OPCODE_MASK) {
        case REBASE_OPCODE_DONE: *afterDone = s.bytes.size - s.pos; return out;
        case REBASE_OPCODE_SET_TYPE_IMM: next.type = imm; break;
        case REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
            next.segment = imm, next.offset = s.uleb() & mask;
            break;
        case REBASE_OPCODE_ADD_ADDR_ULEB: next.offset = (next.offset + s.uleb()) & mask; break;
        case REBASE_OPCODE_ADD_ADDR_IMM_SCALED:
            next.offset = (next.offset + imm * ptr) & mask;
            break;
        case REBASE_OPCODE_DO_REBASE_IMM_TIMES: run(imm, ptr); break;
        case REBASE_OPCODE_DO_REBASE_ULEB_TIMES: run(s.uleb(), ptr); break;
        case REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB: run(1, ptr + s.uleb()); break;
        case REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB: {
            uint64_t count = s.uleb();
            run(count, ptr + s.uleb());
            break;
        }
        // refusal: fixups.bad-rebase-opcode
        default: fail("unknown rebase opcode " + hex(b));
        }
    }
    return out;
}

} // namespace

std::vector<Fixup> decodeRebases(const LoadCommands &image)
{
    uint64_t afterDone;
    return decodeRebaseStream(image, &afterDone);
}

uint64_t rebaseBytesAfterDone(const LoadCommands &image)
{
    uint64_t afterDone;
    decodeRebaseStream(image, &afterDone);
    return afterDone;
}

namespace {

// The bind opcodes that set state, shared by the bind and lazy-bind streams. False for an
// opcode that does something else.
bool setBindState(Stream &s, unsigned char b, Fixup *next, uint64_t mask)
{
    uint8_t imm = b & BIND_IMMEDIATE_MASK;
    switch (b & BIND_OPCODE_MASK) {
    case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM:
        next->ordinal = imm, next->ordinalSet = true;
        return true;
    case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB:
        next->ordinal = int64_t(s.uleb()), next->ordinalSet = true;
        return true;
    case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
        next->ordinal = imm == 0 ? 0 : int64_t(int8_t(BIND_OPCODE_MASK | imm));
        next->ordinalSet = true;
        return true;
    case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
        next->symbolFlags = imm, next->symbol = s.text();
        return true;
    case BIND_OPCODE_SET_TYPE_IMM: next->type = imm; return true;
    case BIND_OPCODE_SET_ADDEND_SLEB: next->addend = s.sleb(); return true;
    case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
        next->segment = imm, next->offset = s.uleb() & mask;
        return true;
    default: return false;
    }
}

// The bind and weak-bind streams share their opcodes; a weak bind names no library, and a
// symbol flagged as a strong (non-weak) definition is only announced, never bound.
std::vector<Fixup> decodeBindStream(const LoadCommands &image, Range range, FixupKind kind)
{
    Stream s = streamOf(image, range, kind == FixupKind::Bind ? "bind" : "weak bind");
    const uint64_t ptr = image.pointerSize, mask = addressMask(image.pointerSize);
    std::vector<Fixup> out;
    Fixup next;
    next.kind = kind, next.type = BIND_TYPE_POINTER;
    auto run = [&](uint64_t count, uint64_t stride) {
        if (next.symbol.empty())
            // refusal: fixups.bind-without-symbol
            fail(std::string("a bind before any symbol name in the ") + s.name + " stream");
        next.count = count, next.stride = stride;
        out.push_back(next);
        next.offset = (next.offset + count * stride) & mask;
    };
    while (!s.atEnd()) {
        unsigned char b = s.byte();
        const unsigned opcode = b & BIND_OPCODE_MASK;
        // The weak-bind readers know no library opcode: classic dyld's coalescing iterators
        // take one for a bad opcode, dyld 4 says "unexpected dylib ordinal in weak_bind".
        if (kind == FixupKind::WeakBind && (opcode == BIND_OPCODE_SET_DYLIB_ORDINAL_IMM ||
                                            opcode == BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB ||
                                            opcode == BIND_OPCODE_SET_DYLIB_SPECIAL_IMM))
            // refusal: fixups.weak-ordinal, fixups.weak-ordinal-dyld2
            fail("weak bind opcode " + hex(b) + " names a library, which a weak bind never does");
        if (setBindState(s, b, &next, mask))
            continue;
        switch (opcode) {
        case BIND_OPCODE_DONE: return out;
        case BIND_OPCODE_ADD_ADDR_ULEB: next.offset = (next.offset + s.uleb()) & mask; break;
        case BIND_OPCODE_DO_BIND: run(1, ptr); break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB: run(1, ptr + s.uleb()); break;
        case BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
            run(1, ptr + (b & BIND_IMMEDIATE_MASK) * ptr);
            break;
        case BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB: {
            uint64_t count = s.uleb();
            run(count, ptr + s.uleb());
            break;
        }
        // refusal: fixups.bad-bind-opcode
        default: fail("unknown " + std::string(s.name) + " opcode " + hex(b));
        }
    }
    return out;
}

} // namespace

std::vector<Fixup> decodeBinds(const LoadCommands &image)
{
    return decodeBindStream(image, image.bind, FixupKind::Bind);
}

std::vector<Fixup> decodeWeakBinds(const LoadCommands &image)
{
    std::vector<Fixup> out;
    for (Fixup &f : decodeBindStream(image, image.weakBind, FixupKind::WeakBind))
        if (!(f.symbolFlags & BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION))
            out.push_back(std::move(f));
    return out;
}

Fixup decodeLazyBindEntry(Bytes lazyStream, uint32_t offset, unsigned pointerSize,
                          LazyReader reader, uint32_t *next, const Fixup *carried)
{
    if (offset >= lazyStream.size)
        // refusal: fixups.lazy-offset-out-of-range
        fail("fast lazy bind offset " + hex(offset) + " out of range");
    Stream s{lazyStream, offset, "lazy bind"};
    Fixup entry = carried ? *carried : Fixup{};
    entry.kind = FixupKind::LazyBind, entry.type = BIND_TYPE_POINTER, entry.entryOffset = offset;
    entry.stride = pointerSize;
    const std::string where = " in the lazy bind entry at " + hex(offset);
    for (;;) {
        // dyld 4 reads opcodes while there are any, and binds only at a DO_BIND
        // (MachOAnalyzer::forEachBind_OpcodesLazy): a stream whose last opcodes only set
        // state ends there, binding nothing more.
        if (s.atEnd() && reader == LazyReader::AtLoad) {
            if (next)
                *next = uint32_t(s.pos);
            return entry.count = 0, entry;
        }
        if (s.atEnd())
            // refusal: fixups.lazy-bad-info
            fail("the lazy bind stream ends" + where + " before it binds");
        unsigned char b = s.byte();
        // Only these may stand in a lazy-bind entry, and the type is always a pointer's.
        // dyld 2's binder passes a type over and refuses an addend (getLazyBindingInfo,
        // dyld-353.2.1 to dyld-852.2); dyld 4 takes an addend and refuses a type
        // (MachOAnalyzer::parseBindOpcodes' lazy part, dyld-940 on).
        switch (b & BIND_OPCODE_MASK) {
        case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM:
        case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB:
        case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
        case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
        case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
        case BIND_OPCODE_DO_BIND: break;
        case BIND_OPCODE_SET_TYPE_IMM:
            if (reader == LazyReader::FirstCall)
                continue;
            // refusal: fixups.lazy-bad-opcode
            fail("bad lazy bind opcode " + hex(b) + where);
        case BIND_OPCODE_DONE:
            // dyld 4 only counts a DONE, and reads on (MachOAnalyzer::forEachBind, dyld-940).
            if (reader == LazyReader::AtLoad)
                continue;
            // refusal: fixups.lazy-bad-info
            fail("bad lazy bind info: opcode " + hex(b) + where);
        case BIND_OPCODE_SET_ADDEND_SLEB:
            if (reader == LazyReader::AtLoad)
                break;
            [[fallthrough]];
        default:
            // refusal: fixups.lazy-bad-opcode
            fail(std::string(reader == LazyReader::FirstCall ? "bad lazy bind info: opcode "
                                                             : "bad lazy bind opcode ") +
                 hex(b) + where);
        }
        if (setBindState(s, b, &entry, addressMask(pointerSize)))
            continue;
        if ((b & BIND_OPCODE_MASK) != BIND_OPCODE_DO_BIND)
            // refusal: fixups.lazy-bad-opcode
            fail("opcode " + hex(b) + where + ", where only a bind may follow");
        if (entry.symbol.empty())
            // refusal: fixups.bind-without-symbol
            fail("a bind before any symbol name" + where);
        if (next)
            *next = uint32_t(s.pos);
        return entry;
    }
}

std::vector<Fixup> decodeLazyBinds(Bytes lazyStream, unsigned pointerSize, LazyReader reader)
{
    std::vector<Fixup> out;
    uint32_t pos = 0;
    while (pos < lazyStream.size) {
        if (lazyStream.data[pos] == BIND_OPCODE_DONE) { // ends an entry, or pads the stream
            pos++;
            continue;
        }
        // dyld 4 reads the stream as one: each entry starts from the state the one before
        // left, its slot the next pointer after that one's (MachOAnalyzer::forEachBind).
        Fixup carried;
        if (reader == LazyReader::AtLoad && !out.empty())
            carried = out.back(), carried.offset += pointerSize;
        Fixup entry =
            decodeLazyBindEntry(lazyStream, pos, pointerSize, reader, &pos,
                                out.empty() || reader != LazyReader::AtLoad ? nullptr : &carried);
        if (entry.count)
            out.push_back(std::move(entry));
    }
    return out;
}

std::vector<Fixup> decodeLazyBinds(const LoadCommands &image)
{
    return decodeLazyBinds(
        image.file.sub(image.lazyBind.offset, image.lazyBind.size, "the lazy bind information"),
        image.pointerSize, LazyReader::AtLoad);
}

} // namespace host::macho
