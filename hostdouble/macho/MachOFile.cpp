// A Mac module told by its first bytes: a Mach-O image of either width, or a universal file.
// Built on every platform: the Windows host double tells a Mac module from its own kind by it.
#include "MachOFile.h"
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

} // namespace host::macho
