// A universal (fat) file's slice list, FAT_MAGIC or FAT_MAGIC_64: its entries checked as the
// Mac's loader checks them, and the slice for this host picked by CPU type and subtype. Built
// on every platform with MachOBytes.cpp: the Windows host double tells a Mac module from its
// own kind by looksLikeMachO.
#include "MachODecode.h"
#include "MachOFile.h"
#include "MachOFormat.h"

#include <algorithm>
#include <cstring>

namespace host::macho {
namespace {

// One entry of a universal file's slice list.
struct FatArch {
    uint32_t cputype = 0, cpusubtype = 0, align = 0;
    uint64_t offset = 0, size = 0;
};

std::vector<FatArch> fatArchs(Bytes file, bool wide, uint32_t count)
{
    const char *what = "the universal header's slice list";
    std::vector<FatArch> out;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = 8 + uint64_t(i) * (wide ? kFatArchSize64 : kFatArchSize);
        FatArch a;
        a.cputype = file.u32be(at, what), a.cpusubtype = file.u32be(at + 4, what);
        if (wide) {
            a.offset = uint64_t(file.u32be(at + 8, what)) << 32 | file.u32be(at + 12, what);
            a.size = uint64_t(file.u32be(at + 16, what)) << 32 | file.u32be(at + 20, what);
            a.align = file.u32be(at + 24, what);
        } else {
            a.offset = file.u32be(at + 8, what), a.size = file.u32be(at + 12, what);
            a.align = file.u32be(at + 16, what);
        }
        out.push_back(a);
    }
    return out;
}

// The slice entries as the Mac's loader checks them: within the file and each aligned to its
// own alignment (at least a page: 16 KiB for arm64). Past the header, no two overlapping and
// no two for one architecture and subtype are asked only by some releases: the first fault of
// those is noted in `*listFault` for the rules.
void checkSlices(Bytes file, const std::vector<FatArch> &archs, uint64_t headerEnd,
                 std::string *listFault)
{
    auto note = [&](const std::string &fault) {
        if (listFault->empty())
            *listFault = fault;
    };
    for (size_t i = 0; i < archs.size(); i++) {
        const FatArch &a = archs[i];
        const std::string slice = "the " + cpuName(a.cputype) + " slice";
        file.need(a.offset, a.size, slice);
        if (a.offset < headerEnd)
            note(slice + " overlaps the universal header");
        const unsigned least = a.cputype == CPU_TYPE_ARM64 ? 14 : 12;
        if (a.align > 31 || a.offset % (uint64_t(1) << std::max(a.align, least)))
            fail(slice + " at offset " + hex(a.offset) + " is not aligned to 2^" +
                 std::to_string(std::max(a.align, least)) + " bytes");
        for (size_t j = 0; j < i; j++) {
            const FatArch &b = archs[j];
            if (a.cputype == b.cputype &&
                (a.cpusubtype & ~CPU_SUBTYPE_MASK) == (b.cpusubtype & ~CPU_SUBTYPE_MASK))
                note("the universal file has two slices for " + cpuName(a.cputype) +
                     " of one subtype");
            if (a.offset < b.offset + b.size && b.offset < a.offset + a.size)
                note("the universal file's slices " + std::to_string(j) + " and " +
                     std::to_string(i) + " overlap");
        }
    }
}

// How well a slice's subtype suits a process of this CPU: higher is better, 0 not at all. A
// plug-in runs in the simulator's process, which is plain arm64 (never arm64e) or x86_64;
// the general subtype is taken before x86_64h, which only some processors run.
int subtypeGrade(uint32_t cputype, uint32_t cpusubtype)
{
    const uint32_t sub = cpusubtype & ~CPU_SUBTYPE_MASK;
    switch (cputype) {
    case CPU_TYPE_ARM64: return sub == CPU_SUBTYPE_ARM64_ALL ? 2 : sub == CPU_SUBTYPE_ARM64_V8;
    case CPU_TYPE_X86_64: return sub == CPU_SUBTYPE_X86_64_ALL ? 2 : sub == CPU_SUBTYPE_X86_64_H;
    default: return sub == CPU_SUBTYPE_I386_ALL ? 2 : 1;
    }
}

} // namespace

bool looksLikeMachO(const unsigned char *head, size_t size)
{
    if (size < 4)
        return false;
    uint32_t le;
    std::memcpy(&le, head, 4);
    return le == MH_MAGIC || le == MH_MAGIC_64 || __builtin_bswap32(le) == FAT_MAGIC ||
           __builtin_bswap32(le) == FAT_MAGIC_64;
}

Bytes pickSlice(Bytes file, uint32_t hostCpu, UniversalFacts *facts)
{
    UniversalFacts ignored;
    facts = facts ? facts : &ignored;
    if (file.size < 4)
        fail("truncated: too short for a Mach-O header");
    const uint32_t magic = file.u32be(0, "the universal header");
    if (magic != FAT_MAGIC && magic != FAT_MAGIC_64)
        return file;
    const bool wide = magic == FAT_MAGIC_64;
    facts->universal = true, facts->wide = wide;
    const uint32_t count = file.u32be(4, "the universal header");
    const uint64_t headerEnd = 8 + uint64_t(count) * (wide ? kFatArchSize64 : kFatArchSize);
    if (count == 0 || headerEnd > 4096) // the loader reads one page
        fail("the universal header lists " + std::to_string(count) + " slices");
    const std::vector<FatArch> archs = fatArchs(file, wide, count);
    checkSlices(file, archs, headerEnd, &facts->sliceListFault);
    const FatArch *best = nullptr;
    std::string found;
    for (const FatArch &a : archs) {
        found += (found.empty() ? "" : ", ") + cpuName(a.cputype);
        if (a.cputype == hostCpu && subtypeGrade(a.cputype, a.cpusubtype) > 0 &&
            (best == nullptr ||
             subtypeGrade(a.cputype, a.cpusubtype) > subtypeGrade(best->cputype, best->cpusubtype)))
            best = &a;
    }
    if (best == nullptr)
        fail("the universal file has no slice for " + cpuName(hostCpu) + " (it has " + found + ")");
    Bytes slice = file.sub(best->offset, best->size, "the " + cpuName(hostCpu) + " slice");
    if (slice.size >= 8 && slice.u32(4, "the slice's header") != best->cputype)
        fail("the " + cpuName(hostCpu) + " slice's header says it is for " +
             cpuName(slice.u32(4, "the slice's header")));
    return slice;
}

} // namespace host::macho
