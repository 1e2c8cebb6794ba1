// What every stage of the Mach-O loader shares: the one way a refusal travels, the names used
// in messages, and the bounds-checked view of a file's bytes.
#include "MachOBytes.h"

#include "MachOFormat.h"

#include <cstdio>
#include <cstring>

namespace host::macho {

// Gives the parsing code checked reads and readable message text. Each read passes through
// Bytes::need, which throws by way of fail before memory is touched, so a caller gets a whole
// value or a Malformed. Views from sub borrow their parent's memory, which must outlive them, and
// count offsets from their own start. The name helpers accept unknown numbers and put them in the
// text.
void fail(const std::string &what)
{
    throw Malformed{what};
}

std::string hex(uint64_t value)
{
    // The longest result is "0x", 16 digits and the NUL, 19 bytes in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string cpuName(uint32_t cpu)
{
    switch (cpu) {
    case CPU_TYPE_I386: return "i386";
    case CPU_TYPE_X86_64: return "x86_64";
    case CPU_TYPE_ARM64: return "arm64";
    default: return "cpu type " + std::to_string(cpu);
    }
}

std::string commandName(uint32_t cmd)
{
    static const struct {
        uint32_t cmd;
        const char *name;
    } names[] = {
        {LC_SEGMENT, "LC_SEGMENT"},
        {LC_SYMTAB, "LC_SYMTAB"},
        {LC_DYSYMTAB, "LC_DYSYMTAB"},
        {LC_LOAD_DYLIB, "LC_LOAD_DYLIB"},
        {LC_ID_DYLIB, "LC_ID_DYLIB"},
        {LC_SEGMENT_64, "LC_SEGMENT_64"},
        {LC_UUID, "LC_UUID"},
        {LC_CODE_SIGNATURE, "LC_CODE_SIGNATURE"},
        {LC_SEGMENT_SPLIT_INFO, "LC_SEGMENT_SPLIT_INFO"},
        {LC_DYLD_INFO, "LC_DYLD_INFO"},
        {LC_DYLD_INFO_ONLY, "LC_DYLD_INFO_ONLY"},
        {LC_VERSION_MIN_MACOSX, "LC_VERSION_MIN_MACOSX"},
        {LC_VERSION_MIN_IPHONEOS, "LC_VERSION_MIN_IPHONEOS"},
        {LC_VERSION_MIN_TVOS, "LC_VERSION_MIN_TVOS"},
        {LC_VERSION_MIN_WATCHOS, "LC_VERSION_MIN_WATCHOS"},
        {LC_BUILD_VERSION, "LC_BUILD_VERSION"},
        {LC_FUNCTION_STARTS, "LC_FUNCTION_STARTS"},
        {LC_DATA_IN_CODE, "LC_DATA_IN_CODE"},
        {LC_SOURCE_VERSION, "LC_SOURCE_VERSION"},
        {LC_LOAD_WEAK_DYLIB, "LC_LOAD_WEAK_DYLIB"},
        {LC_RPATH, "LC_RPATH"},
        {LC_REEXPORT_DYLIB, "LC_REEXPORT_DYLIB"},
        {LC_LOAD_UPWARD_DYLIB, "LC_LOAD_UPWARD_DYLIB"},
        {LC_DYLD_EXPORTS_TRIE, "LC_DYLD_EXPORTS_TRIE"},
        {LC_DYLD_CHAINED_FIXUPS, "LC_DYLD_CHAINED_FIXUPS"},
        {LC_ENCRYPTION_INFO, "LC_ENCRYPTION_INFO"},
        {LC_ENCRYPTION_INFO_64, "LC_ENCRYPTION_INFO_64"},
        {LC_MAIN, "LC_MAIN"},
        {LC_ROUTINES, "LC_ROUTINES"},
        {LC_ROUTINES_64, "LC_ROUTINES_64"},
        {LC_FILESET_ENTRY, "LC_FILESET_ENTRY"},
    };
    for (const auto &n : names)
        if (n.cmd == cmd)
            return n.name;
    // A command outside the table still gets a usable name: 0x99 gives "command 0x99".
    return "command " + hex(cmd);
}

void Bytes::need(uint64_t offset, uint64_t length, const std::string &what) const
{
    // Subtracting avoids offset + length, which could wrap in 64 bits and pass. With size 100 and
    // offset 98, a length of 4 exceeds the 2 bytes left and is refused; offset 100 with length 0
    // is accepted.
    if (offset > size || length > size - offset)
        // refusal: file.truncated
        fail("truncated: " + what + " runs past the end of the file");
}

uint32_t Bytes::u32(uint64_t offset, const std::string &what) const
{
    need(offset, 4, what);
    uint32_t v;
    // Copied, not cast, because the offset may be unaligned; the value comes out in the host's
    // byte order.
    std::memcpy(&v, data + offset, 4);
    return v;
}

uint32_t Bytes::u32be(uint64_t offset, const std::string &what) const
{
    // On a little-endian host the bytes 00 00 00 02 load as 0x02000000 and swap to 2.
    return __builtin_bswap32(u32(offset, what));
}

uint64_t Bytes::u64(uint64_t offset, const std::string &what) const
{
    need(offset, 8, what);
    uint64_t v;
    std::memcpy(&v, data + offset, 8);
    return v;
}

Bytes Bytes::sub(uint64_t offset, uint64_t length, const std::string &what) const
{
    need(offset, length, what);
    // The cast loses nothing, as need has bounded length by size, itself a size_t.
    return Bytes{data + offset, size_t(length)};
}

} // namespace host::macho
