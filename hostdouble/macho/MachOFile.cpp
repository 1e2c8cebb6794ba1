// A Mac module told by its first bytes: a Mach-O image of either width, or a universal file.
// Built on every platform: the Windows host double tells a Mac module from its own kind by it.
#include "MachOFile.h"
#include "MachOBytes.h"
#include "MachOFormat.h"

#include <cstring>

namespace host::macho {

bool looksLikeMachO(const unsigned char *head, size_t size)
{
    if (size < 4)
        return false;
    uint32_t le;
    std::memcpy(&le, head, 4);
    return le == MH_MAGIC || le == MH_MAGIC_64 || __builtin_bswap32(le) == FAT_MAGIC ||
           __builtin_bswap32(le) == FAT_MAGIC_64;
}

std::vector<std::string> architecturesNamed(const unsigned char *head, size_t size)
{
    std::vector<std::string> named;
    if (!looksLikeMachO(head, size) || size < 8)
        return named;
    auto le32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, head + at, 4);
        return v;
    };
    const uint32_t magic = le32(0);
    if (magic == MH_MAGIC || magic == MH_MAGIC_64) {
        named.push_back(cpuName(le32(4)));
        return named;
    }
    // A universal header is big-endian: the count, then entries of 20 bytes (32 for
    // FAT_MAGIC_64), each starting with its CPU type.
    const size_t entry = __builtin_bswap32(magic) == FAT_MAGIC_64 ? 32 : 20;
    const uint32_t count = __builtin_bswap32(le32(4));
    for (uint64_t i = 0; i < count && 8 + (i + 1) * entry <= size; i++)
        named.push_back(cpuName(__builtin_bswap32(le32(size_t(8 + i * entry)))));
    return named;
}

} // namespace host::macho
