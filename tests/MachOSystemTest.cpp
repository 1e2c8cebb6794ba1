// The system the loader plays: the simulator's SDK as it is named, and the strict checks of
// classic dyld it switches on.
#include "MachOTestModule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

using namespace pbtest::macho;

// Classic dyld's strict checks are the simulator's choice: its executable's SDK switches them
// on, 10.12 or later on 10.12 to 10.14 and 10.15 or later on 10.15 and 11. Every refusal names
// the system and the simulator's SDK it was judged by.
// Each row of classic dyld's strict block, and where it is refused whatever the simulator:
// a segment's file bytes past its memory on 10.11, before dyld-421.2 moved it in.
struct StrictRow {
    const char *name, *words;
    Holds refusedAnyway;
};
const StrictRow strictRows[] = {
    {"RebaseInformationAfterTheLazyBindInformation", "comes before", never},
    {"FileBytesPastMemoryWithinItsPage", "file bytes but",
     within(macosVersion(10, 11), macosVersion(10, 11))},
    {"SectionEndingPastItsSegment", "section __TEXT,__text's bytes run past", never},
    {"StringTableEndingAtLinkEditsLastPage", "the symbol strings overrun __LINKEDIT", never},
    {"IndirectSymbolTableIntoTheStrings", "the indirect symbol table overruns the symbol strings",
     never},
};

TEST(MachOLoader, ClassicDyldIsStrictForASimulatorOfANewEnoughSdk)
{
    const Module good = Module::built();
    for (const StrictRow &row : strictRows) {
        SCOPED_TRACE(row.name);
        const Bytes broken = alteredBy(loadCommandCases(), row.name);
        for (MacSystem system : host::macho::knownSystems()) {
            if (!system.runs(good.cpu) || !system.atLeast(10, 12) || system.atLeast(12))
                continue;
            for (unsigned minor : {11u, 12u, 14u, 15u}) {
                system.simulatorSdkVersion = macosVersion(10, minor);
                SCOPED_TRACE(system.description());
                const bool strict = minor >= (system.atLeast(10, 15) ? 15u : 12u);
                const std::string error = loadError(broken, system);
                if (!strict && !row.refusedAnyway(system, good)) {
                    EXPECT_EQ(error, "");
                    continue;
                }
                EXPECT_THAT(error, HasSubstr(row.words));
                if (strict && !row.refusedAnyway(system, good)) {
                    EXPECT_THAT(error,
                                HasSubstr("(a simulator of SDK 10." + std::to_string(minor) + ")"));
                }
            }
        }
    }
}

// The simulator's SDK as the user names it: "10.15", or a bare major version from 11 on, as
// those SDKs are named; 0 where it is refused.
TEST(MachOSystem, SimulatorSdkVersionsAreReadAsNamed)
{
    const struct {
        const char *text;
        uint32_t version;
    } cases[] = {{"10.15", macosVersion(10, 15)},
                 {"11", macosVersion(11)},
                 {"11.0", macosVersion(11)},
                 {"26", macosVersion(26)},
                 {"10.6", macosVersion(10, 6)},
                 {"10", 0},
                 {"10.5", 0},
                 {"11.", 0},
                 {"10.15x", 0},
                 {"1.2.3", 0},
                 {"", 0},
                 {"100", 0}};
    for (const auto &c : cases) {
        uint32_t version = 0;
        EXPECT_EQ(host::macho::parseSdkVersion(c.text, &version) ? version : 0, c.version)
            << c.text;
    }
}

} // namespace
