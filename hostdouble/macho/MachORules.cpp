// The second stage of loading a Mac module: the decoded records judged, before a byte is
// mapped, by the rules of the loader of the system played (MachORules.h), in the parts
// MachORulesParts.h names.
#include "MachORules.h"

#include "MachOCodeSignature.h"
#include "MachOFormat.h"
#include "MachORuleTable.h"
#include "MachORulesParts.h"

namespace host::macho {

void checkImage(const LoadCommands &image, uint32_t hostCpu, const MacSystem &system)
{
    if (image.cputype != hostCpu || image.is64 != (sizeof(void *) == 8))
        // refusal: universal.wrong-architecture
        fail("the module is built for " + cpuName(image.cputype) + ", not for this host's " +
             cpuName(hostCpu));
    if (!system.runs(image.cputype))
        // refusal: universal.cpu-not-run
        fail(system.name() + " runs no " + cpuName(image.cputype) + " code");
    if (!image.universal.sliceListFault.empty() &&
        ruleHolds(Rule::UniversalSliceList, system, image.sdk))
        fail(image.universal.sliceListFault + ", which " + system.name() + " refuses");
    if (image.filetype != MH_DYLIB && image.filetype != MH_BUNDLE)
        // refusal: load-commands.dlopen-main-executable, load-commands.unknown-filetype-dyld4
        fail("file type " + std::to_string(image.filetype) +
             " is no loadable module (dylib or bundle)");
    // The header and its load commands read into dyld's buffer of
    // MAX_MACH_O_HEADER_AND_LOAD_COMMANDS_SIZE bytes.
    if (image.headerEnd() > 32 * 1024 && ruleHolds(Rule::LoadCommandsWithin32KiB, system, 0))
        fail("the header and load commands take " + std::to_string(image.headerEnd()) +
             " bytes, more than the 32 KiB " + system.name() + "'s loader reads them into");
    checkCommands(image, system);
    checkPlatform(image, system);
    checkLinkedLibraries(image, system);
    const Segment &linkedit = checkLayout(image, system);
    checkSegmentProtections(image, system);
    checkSymbolTables(image, system);
    checkLinkedit(image, linkedit, system);
    checkFirstMappedSegment(image, system);
    checkLibraries(image, system);
    checkCodeSignature(image, linkedit, system);
}

} // namespace host::macho
