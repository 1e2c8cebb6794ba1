// The parts of the rules stage, one file for each kind of thing they judge; MachORules.cpp's
// checkImage runs them in order: the load commands, the platform and the libraries
// (MachORulesCommands.cpp), the segments, their sections and the link-edit data in
// __LINKEDIT (MachORulesSegments.cpp); the fix-ups are judged on their own
// (MachORulesFixups.cpp), the code signature too (MachOCodeSignature.cpp).
#ifndef HOST_MACHO_RULES_PARTS_H
#define HOST_MACHO_RULES_PARTS_H

#include "MachODecode.h"
#include "MachOSystem.h"

namespace host::macho {

// Load commands each of its size where the release asks it, the unique ones once, the
// required ones known; dyld information present, and a dynamic symbol table where the release
// asks for one.
void checkCommands(const LoadCommands &image, const MacSystem &system);
// Built for macOS, as the release reads the platform commands.
void checkPlatform(const LoadCommands &image, const MacSystem &system);
// No library linked twice, where the header policy asks it.
void checkLinkedLibraries(const LoadCommands &image, const MacSystem &system);
// Every library a module requires one the system has, in a version the release accepts.
void checkLibraries(const LoadCommands &image, const MacSystem &system);

// The segments in the address space, apart and protected as the release asks, one of them
// holding the header, their sections inside them; returns __LINKEDIT.
const Segment &checkLayout(const LoadCommands &image, const MacSystem &system);
void checkSegmentProtections(const LoadCommands &image, const MacSystem &system);
// The symbol tables and dyld-info streams where the release asks for them.
void checkSymbolTables(const LoadCommands &image, const MacSystem &system);
void checkSymbolTablePlaces(const LoadCommands &image, const Segment &linkedit,
                            const MacSystem &system);
void checkLinkedit(const LoadCommands &image, const Segment &linkedit, const MacSystem &system);
// The first segment mapped from the file holding the header, where the release asks it.
void checkFirstMappedSegment(const LoadCommands &image, const MacSystem &system);

} // namespace host::macho

#endif
