// The slice of a file that a Mac system's loader would choose for the simulator's process, a
// third-party program that is plain arm64 (never arm64e), x86_64 or i386: from a universal
// file (FAT_MAGIC or FAT_MAGIC_64) its entries checked as that loader checks them and one
// chosen by CPU type and subtype, and the header's own subtype judged, as for a thin file.
// Which release does what is in the rule table (MachORuleTable.cpp).
#include "MachODecode.h"
#include "MachOFormat.h"
#include "MachORuleTable.h"

#include <algorithm>

namespace host::macho {
namespace {

// One entry of a universal file's slice list.
struct FatArch {
    uint32_t cputype = 0, cpusubtype = 0;
    uint64_t offset = 0, size = 0;
    unsigned index = 0; // its place in the list; one past the count for the hidden arm64 one
};

// The entry at list place `i`, of FAT_MAGIC_64's width when `wide`. No loader reads the
// `align` field: each asks for page alignment by the slice's own kind instead.
FatArch fatArch(Bytes file, bool wide, uint32_t i)
{
    const char *what = "the universal header's slice list";
    const uint64_t at = 8 + uint64_t(i) * (wide ? kFatArchSize64 : kFatArchSize);
    FatArch a;
    a.cputype = file.u32be(at, what), a.cpusubtype = file.u32be(at + 4, what), a.index = i;
    if (wide) {
        a.offset = uint64_t(file.u32be(at + 8, what)) << 32 | file.u32be(at + 12, what);
        a.size = uint64_t(file.u32be(at + 16, what)) << 32 | file.u32be(at + 20, what);
    } else {
        a.offset = file.u32be(at + 8, what), a.size = file.u32be(at + 12, what);
    }
    return a;
}

bool holds(Rule rule, const MacSystem &s)
{
    return ruleHolds(rule, s, 0);
}

// Whether the Intel Mac's processor runs x86_64h code: as the user plays it, and on every
// Intel Mac the release runs on from 13.
bool haswellClass(const MacSystem &s)
{
    return s.haswell || holds(Rule::EveryIntelMacHaswell, s);
}

std::string archName(uint32_t cputype, uint32_t cpusubtype)
{
    const uint32_t sub = cpusubtype & ~CPU_SUBTYPE_MASK;
    std::string name = cpuName(cputype);
    if (cputype == CPU_TYPE_X86_64 && sub == CPU_SUBTYPE_X86_64_H)
        name = "x86_64h";
    else if (cputype == CPU_TYPE_ARM64 && sub == CPU_SUBTYPE_ARM64E)
        name = "arm64e";
    else if (cputype == CPU_TYPE_ARM64 && sub == CPU_SUBTYPE_ARM64_V8)
        name = "arm64 (V8)";
    else if (!(cputype == CPU_TYPE_X86_64 && sub == CPU_SUBTYPE_X86_64_ALL) &&
             !(cputype == CPU_TYPE_ARM64 && sub == CPU_SUBTYPE_ARM64_ALL) &&
             !(cputype == CPU_TYPE_I386 && sub == CPU_SUBTYPE_I386_ALL))
        name += " of subtype " + hex(sub);
    return (cpusubtype & CPU_SUBTYPE_MASK)
               ? name + " with capability bits " + hex(cpusubtype & CPU_SUBTYPE_MASK)
               : name;
}

// How the system's loader ranks code of this subtype for the simulator's process: higher is
// taken first (among equals, the first slice), 0 never.
int subtypeRank(const MacSystem &s, uint32_t cputype, uint32_t subtype)
{
    // i386, and every CPU before 10.10: the first slice of the CPU, whatever its subtype.
    if (cputype == CPU_TYPE_I386 || !holds(Rule::SliceBySubtype, s))
        return 1;
    const uint32_t sub =
        holds(Rule::SubtypeCapabilityMasked, s) ? subtype & ~CPU_SUBTYPE_MASK : subtype;
    if (cputype == CPU_TYPE_X86_64) {
        if (holds(Rule::GradedArchitectures, s))
            return haswellClass(s) && sub == CPU_SUBTYPE_X86_64_H ? 2
                                                                  : sub == CPU_SUBTYPE_X86_64_ALL;
        // Before Haswell the kernel reports CPU_SUBTYPE_X86_ARCH1, for which dyld 2 has no
        // list: that subtype exactly, then exactly the general one (fatFindExactMatch,
        // fatFindRunsOnAllCPUs, unmasked even on 11). Haswell has kX86_64's first row.
        if (!haswellClass(s))
            return subtype == CPU_SUBTYPE_X86_ARCH1 ? 2 : subtype == CPU_SUBTYPE_X86_64_ALL;
        const uint32_t h = CPU_SUBTYPE_X86_64_H, all = CPU_SUBTYPE_X86_64_ALL;
        return sub == h                           ? 4
               : sub == (CPU_SUBTYPE_LIB64 | h)   ? 3
               : sub == (CPU_SUBTYPE_LIB64 | all) ? 2
                                                  : sub == all;
    }
    // arm64: arm64e first where a program that is not the system's may have it, then the
    // general subtype; V8 before it on 11 and after it on 26.
    if (holds(Rule::Arm64eAbiExact, s)) {
        if ((subtype & ~CPU_SUBTYPE_MASK) == CPU_SUBTYPE_ARM64E)
            return !holds(Rule::Arm64eForAnyProgram, s)                                     ? 0
                   : subtype == (CPU_SUBTYPE_ARM64E | CPU_SUBTYPE_PTRAUTH_ABI)              ? 5
                   : subtype == (CPU_SUBTYPE_ARM64E | CPU_SUBTYPE_PTRAUTH_ABI | 0x01000000) ? 4
                                                                                            : 0;
        return subtype == CPU_SUBTYPE_ARM64_ALL                                  ? 3
               : subtype == CPU_SUBTYPE_ARM64_V8 && holds(Rule::Arm64V8Taken, s) ? 1
                                                                                 : 0;
    }
    if (sub == CPU_SUBTYPE_ARM64E)
        return holds(Rule::Arm64eForAnyProgram, s) ? 5 : 0;
    if (sub == CPU_SUBTYPE_ARM64_V8)
        return holds(Rule::Arm64V8Taken, s) ? 4 : 0;
    return sub == CPU_SUBTYPE_ARM64_ALL ? 3 : 0;
}

// A Mach-O header's subtype as the system's loader takes it for the process (isCompatibleMachO
// to 11, compatibleSlice from 12): dyld 2 reads an x86_64 subtype only on a Haswell-class Mac.
void checkHeaderSubtype(const MacSystem &s, uint32_t cputype, uint32_t subtype)
{
    if (!holds(Rule::ThinSubtypeChecked, s) || cputype == CPU_TYPE_I386 ||
        (cputype == CPU_TYPE_X86_64 && !holds(Rule::GradedArchitectures, s) && !haswellClass(s)))
        return;
    if (subtypeRank(s, cputype, subtype) == 0)
        // refusal: universal.incompatible-subtype
        fail("the module's header says " + archName(cputype, subtype) + " (subtype " +
             hex(subtype) + "), which " + s.name() +
             "'s loader does not take for the simulator's " + cpuName(cputype) + " process");
}

// How the loader names an entry's architecture: 26 reads an arm64e entry without ABI bits,
// as libtool writes them, as arm64e of the current ABI (Universal::forEachSlice).
uint32_t entrySubtype(const MacSystem &s, const FatArch &a)
{
    if (holds(Rule::Arm64eAbiExact, s) && a.cputype == CPU_TYPE_ARM64 &&
        a.cpusubtype == CPU_SUBTYPE_ARM64E)
        return CPU_SUBTYPE_ARM64E | CPU_SUBTYPE_PTRAUTH_ABI;
    return a.cpusubtype;
}

// Whether two architectures are one: to 11 by the whole subtype (fatValidate), on 26 by all
// but the capability bits, save for arm64 (Architecture::operator==).
bool sameArchitecture(const MacSystem &s, uint32_t cputype, uint32_t subtype, uint32_t otherCputype,
                      uint32_t otherSubtype)
{
    const uint32_t mask = holds(Rule::ArchitectureEquality, s) && cputype != CPU_TYPE_ARM64
                              ? ~CPU_SUBTYPE_MASK
                              : ~uint32_t(0);
    return cputype == otherCputype && (subtype & mask) == (otherSubtype & mask);
}

// Past the header, no two overlapping and no two for one architecture: asked only by some
// releases, so the first fault is noted in `*listFault` for the rules.
void noteSliceListFault(const MacSystem &s, const std::vector<FatArch> &archs,
                        std::string *listFault)
{
    for (size_t i = 0; i < archs.size() && listFault->empty(); i++) {
        for (size_t j = 0; j < i && listFault->empty(); j++) {
            const FatArch &a = archs[i], &b = archs[j];
            if (sameArchitecture(s, a.cputype, entrySubtype(s, a), b.cputype, entrySubtype(s, b)))
                *listFault = "the universal file has two slices for " +
                             archName(a.cputype, entrySubtype(s, a));
            else if (a.offset < b.offset + b.size && b.offset < a.offset + a.size)
                *listFault = "the universal file's slices " + std::to_string(j) + " and " +
                             std::to_string(i) + " overlap";
        }
    }
}

// A slice's load commands walked as dyld 4's FatFile::isValidSlice walks them on 12 to 15
// (MachOFile::isMachO and forEachLoadCommand, dyld-940; from dyld-1042.1 each size also a
// multiple of 4): the commands inside the slice, each of 8 bytes or more and inside them.
void walkLoadCommands(const MacSystem &s, Bytes slice, const std::string &name)
{
    const bool wide = slice.u32(0, name) == MH_MAGIC_64;
    const uint64_t header = wide ? kHeaderSize64 : kHeaderSize32;
    const uint32_t ncmds = slice.u32(16, name), sizeofcmds = slice.u32(20, name);
    const std::string refused =
        ", and " + s.name() + "'s loader refuses a universal file for any slice it cannot read";
    if (header + sizeofcmds > slice.size)
        // refusal: universal.slice-commands-walked
        fail(name + "'s load commands run past the slice" + refused);
    uint64_t at = header;
    const uint64_t end = header + sizeofcmds;
    for (uint32_t i = 0; i < ncmds; i++) {
        const uint32_t size = at + 8 <= end ? slice.u32(at + 4, name) : 0;
        if (size < 8 || at + size > end || (size % 4 && holds(Rule::CommandSizeMultipleOf4, s)))
            fail(name + "'s load command " + std::to_string(i) + " of " + std::to_string(ncmds) +
                 " is malformed" + refused);
        at += size;
    }
}

// One slice as the loader checks it: inside the file and on a page of its own kind (16 KiB
// for arm64), and, where the release reads every slice, a Mach-O image whose header names
// the entry's architecture. False: a slice the loader passes over without a word (dyld 4's
// for a big-endian PowerPC image; 26's for anything that is no Mach-O image).
bool checkSlice(const MacSystem &s, Bytes file, const FatArch &a)
{
    const std::string slice = "the universal file's slice " + std::to_string(a.index) + " (" +
                              archName(a.cputype, entrySubtype(s, a)) + ")";
    const bool everySlice = holds(Rule::EverySliceValidated, s);
    file.need(a.offset, a.size, slice);
    const uint32_t magic = a.size >= 8 ? file.u32(a.offset, slice) : 0;
    const bool machO = magic == MH_MAGIC || magic == MH_MAGIC_64;
    if (everySlice && !machO) {
        if (holds(Rule::NoMachOSlicePassedOver, s) || __builtin_bswap32(magic) == MH_MAGIC ||
            __builtin_bswap32(magic) == MH_MAGIC_64)
            return false;
        // refusal: universal.static-library-slice
        fail(slice + " is no Mach-O image, and " + s.name() +
             "'s loader refuses a universal file for any slice it cannot read");
    }
    const uint32_t cputype = machO ? file.u32(a.offset + 4, slice) : a.cputype;
    const uint64_t page = pageOf(cputype);
    if (a.offset % page)
        // refusal: universal.slice-unaligned
        fail(slice + " at offset " + hex(a.offset) + " is not aligned to its page of " +
             std::to_string(page) + " bytes");
    if (!everySlice || !machO)
        return true;
    const uint32_t headerSubtype = file.u32(a.offset + 8, slice);
    const bool same =
        holds(Rule::ArchitectureEquality, s)
            ? sameArchitecture(s, cputype, headerSubtype, a.cputype, entrySubtype(s, a))
            : cputype == a.cputype && ((headerSubtype ^ a.cpusubtype) & ~CPU_SUBTYPE_MASK) == 0;
    if (!same)
        // refusal: universal.slice-header-differs
        fail(slice + "'s header says it is " + archName(cputype, headerSubtype) + ", and " +
             s.name() + "'s loader refuses a universal file for any such slice");
    if (holds(Rule::EverySlicesCommandsWalked, s))
        walkLoadCommands(s, file.sub(a.offset, a.size, slice), slice);
    return true;
}

// The entries the loader reads: those the header counts and, from 12, an arm64 one just past
// them that an old tool left out of the count ("Look for one more slice").
std::vector<FatArch> readEntries(const MacSystem &s, Bytes file, bool wide, uint32_t count)
{
    std::vector<FatArch> archs;
    for (uint32_t i = 0; i < count; i++)
        archs.push_back(fatArch(file, wide, i));
    if (wide || !holds(Rule::HiddenArm64Slice, s))
        return archs;
    const uint64_t end = 8 + uint64_t(count + 1) * kFatArchSize;
    if (end > file.size) {
        if (holds(Rule::HiddenEntryInFile, s))
            fail("the universal header's slice list fills the file, leaving no room for the "
                 "arm64 entry after it that " +
                 s.name() + "'s loader reads");
        return archs;
    }
    if (end > kPage)
        return archs;
    const FatArch hidden = fatArch(file, false, count);
    const bool v8 = hidden.cpusubtype == CPU_SUBTYPE_ARM64_V8 && holds(Rule::HiddenArm64V8Slice, s);
    if (hidden.cputype == CPU_TYPE_ARM64 && (hidden.cpusubtype == CPU_SUBTYPE_ARM64_ALL || v8))
        archs.push_back(hidden);
    return archs;
}

} // namespace

Bytes pickSlice(Bytes file, uint32_t hostCpu, const MacSystem &system, UniversalFacts *facts)
{
    UniversalFacts ignored;
    facts = facts ? facts : &ignored;
    if (file.size < 4)
        // refusal: load-commands.file-too-short
        fail("truncated: too short for a Mach-O header");
    const uint32_t magic = file.u32be(0, "the universal header");
    if (magic != FAT_MAGIC && magic != FAT_MAGIC_64) {
        if (file.size >= 12 && file.u32(4, "the header") == hostCpu)
            checkHeaderSubtype(system, hostCpu, file.u32(8, "the header"));
        return file;
    }
    const bool wide = magic == FAT_MAGIC_64;
    if (wide && !holds(Rule::UniversalWide, system))
        fail("the file's magic FAT_MAGIC_64 is no Mach-O file to " + system.name() +
             "'s loader, which reads universal files of 32-bit offsets only");
    const uint32_t count = file.u32be(4, "the universal header");
    const uint64_t headerEnd = 8 + uint64_t(count) * (wide ? kFatArchSize64 : kFatArchSize);
    if (count == 0 || headerEnd > kPage) // the loader reads one page
        // refusal: universal.fat-header-too-large
        fail("the universal header lists " + std::to_string(count) + " slices");
    std::vector<FatArch> archs = readEntries(system, file, wide, count);
    noteSliceListFault(system, archs, &facts->sliceListFault);
    for (const FatArch &a : archs)
        if (a.offset < headerEnd && facts->sliceListFault.empty())
            facts->sliceListFault = "the universal file's slice " + std::to_string(a.index) +
                                    " overlaps the universal header";
    // dyld 4 reads every slice before it chooses; dyld 2 only the one it chose.
    const bool everySlice = holds(Rule::EverySliceValidated, system);
    const FatArch *best = nullptr;
    int bestRank = 0;
    std::string found;
    for (const FatArch &a : archs) {
        found += (found.empty() ? "" : ", ") + archName(a.cputype, entrySubtype(system, a));
        if ((everySlice && !checkSlice(system, file, a)) || a.cputype != hostCpu)
            continue;
        const int rank = subtypeRank(system, a.cputype, entrySubtype(system, a));
        if (rank > bestRank)
            best = &a, bestRank = rank;
    }
    if (best == nullptr)
        // refusal: universal.no-matching-slice, universal.no-matching-slice-dyld4
        fail("the universal file has no slice that " + system.name() +
             "'s loader takes for the simulator's " + cpuName(hostCpu) + " process (it has " +
             found + ")");
    if (!everySlice)
        checkSlice(system, file, *best);
    // refusal: universal.slice-past-file
    Bytes slice = file.sub(best->offset, best->size, "the " + cpuName(hostCpu) + " slice");
    if (slice.size >= 12 && slice.u32(4, "the slice's header") != best->cputype)
        // refusal: universal.slice-header-cpu
        fail("the " + cpuName(hostCpu) + " slice's header says it is for " +
             cpuName(slice.u32(4, "the slice's header")));
    if (slice.size >= 12)
        checkHeaderSubtype(system, hostCpu, slice.u32(8, "the slice's header"));
    return slice;
}

} // namespace host::macho
