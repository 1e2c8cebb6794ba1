// A Mac module's imports are bound as the loader of the system the suite plays binds them.
// dyld 2 and 3: nothing at load, each import at its first call, through the module's own
// stub, stub-helper entry and helper header and our dyld_stub_binder, once; so the module's
// stub helper is what these tests prove: one whose entries push each other's offsets
// misbehaves. dyld 4: every import at load, the stub helper unused. Under both, an import the
// system lacks stops the process at its first call.
#include "AlteredModule.h"
#include "macho/MachOLoader.h"
#include "PluginFixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>

using pbtest::PluginTest;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

bool bindsAtLoad()
{
    return host::macho::systemForThisHost().generation() >= host::macho::Generation::Dyld4;
}

class MachOLazyBinding : public PluginTest {
  protected:
    const std::vector<std::string> &lazyBinds() { return module().machoImage()->lazyBinds(); }
    const std::vector<std::string> &atLoad() { return module().machoImage()->lazyBindsAtLoad(); }
};

TEST_F(MachOLazyBinding, EveryImportIsBoundAtLoadByDyld4)
{
    if (!bindsAtLoad())
        GTEST_SKIP() << "this suite plays a loader that binds at first call";
    EXPECT_THAT(atLoad(), Contains("_XPLMFindPluginsMenu"));
    EXPECT_THAT(atLoad(), Contains("_XPCreateWidget"));
    ASSERT_EQ(start(), 1);
    openWindow();
    host::pressButton(buttonLabelled(" Enable All"));
    stop();
    EXPECT_THAT(lazyBinds(), IsEmpty()) << "no import reached the stub binder";
}

TEST_F(MachOLazyBinding, EachImportIsBoundOnceAtItsFirstCall)
{
    ASSERT_NE(module().machoImage(), nullptr);
    if (bindsAtLoad())
        GTEST_SKIP() << "this suite plays dyld 4, which binds at load";
    EXPECT_THAT(lazyBinds(), IsEmpty()) << "nothing is bound lazily at load";
    EXPECT_THAT(atLoad(), IsEmpty());

    writeSettings("1\n1\n1\n1\n1\n1\n1\n0\n");
    ASSERT_EQ(start(), 1);
    EXPECT_THAT(lazyBinds(), Contains("_XPLMFindPluginsMenu"));
    EXPECT_THAT(lazyBinds(), Contains("_XPLMUnregisterDrawCallback"));
    EXPECT_THAT(lazyBinds(), Contains("_XPLMRegisterDrawCallback"));
    EXPECT_THAT(lazyBinds(), Not(Contains("_XPCreateWidget"))) << "no window yet";

    openWindow();
    host::clickCheckBox(checkBoxOf("Terrain"));
    host::pressButton(buttonLabelled(" Enable All"));
    host::clickCloseBox(mainWindow());
    openWindow();
    stop();
    EXPECT_THAT(lazyBinds(), Contains("_XPCreateWidget"));
    EXPECT_THAT(lazyBinds(), Contains("_XPGetWidgetProperty"));
    std::vector<std::string> sorted = lazyBinds();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "an import was bound twice: its lazy pointer was not written";
}

TEST_F(MachOLazyBinding, TwoModulesLoadedAtOnceEachBindOnlyTheirOwnImports)
{
    if (bindsAtLoad())
        GTEST_SKIP() << "this suite plays dyld 4, which binds at load";
    // A second copy, loaded after the fixture's: each first call is bound for the image whose
    // cache word the stub helper pushed, not for the image loaded last.
    std::ifstream in(PB_TEST_MODULE, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    auto second = pbtest::loadFromBytes(bytes, &error);
    ASSERT_TRUE(second) << error;
    ASSERT_EQ(start(), 1);
    EXPECT_THAT(lazyBinds(), Contains("_XPLMFindPluginsMenu"));
    EXPECT_THAT(second->machoImage()->lazyBinds(), IsEmpty());
    char name[256], sig[256], desc[256];
    ASSERT_EQ(second->start(name, sig, desc), 1);
    EXPECT_THAT(second->machoImage()->lazyBinds(), Contains("_XPLMFindPluginsMenu"));
    second->stop();
}

TEST_F(MachOLazyBinding, SwappedStubHelperEntriesMisbehaveWhereTheStubHelperRuns)
{
    // The stub-helper entries of the register and unregister calls push each other's
    // lazy-bind offsets: every unregister at start becomes a register, unless the loader
    // bound the lazy pointers at load and the stub helper never runs.
    ASSERT_EQ(start(), 1);
    EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty()) << "the module as built";

    loadInstead(PB_TEST_MODULE_SWAPPED_STUB_HELPER);
    ASSERT_EQ(start(), 1);
    if (bindsAtLoad()) {
        EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty());
        return;
    }
    EXPECT_EQ(skippedPhases(host::runFrame()).size(), 8u);
    EXPECT_THAT(lazyBinds(), Not(Contains("_XPLMUnregisterDrawCallback")));
}

// The suites play two systems each; the binding's rule is held here for every one that runs
// this host's slice: dyld 4 (macOS 12 on) binds every import at load, the loaders before it
// none.
TEST(MachOLazyBindingEverySystem, ImportsAreBoundAtLoadFromMacOS12On)
{
    std::ifstream in(PB_TEST_MODULE, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const host::macho::MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(host::macho::hostCpu()))
            continue;
        std::string error;
        auto module = pbtest::loadFromBytes(bytes, &error, &system);
        ASSERT_TRUE(module) << system.name() << ": " << error;
        EXPECT_EQ(module->machoImage()->lazyBindsAtLoad().empty(), !system.atLeast(12))
            << system.name();
    }
}

TEST(MachOLazyBindingDeathTest, AnImportTheSystemLacksStopsTheProcessAtItsFirstCall)
{
    // Renamed wherever it stands, in every slice: in the lazy-bind stream, and in the symbol
    // names, which no loader reads. Under every system that runs this host's slice: dyld 4
    // (macOS 12 on) says so in its own words.
    size_t renamed = 0;
    std::string bytes =
        pbtest::builtModuleRenaming(std::string("_XPLMFindPluginsMenu\0", 21),
                                    std::string("_XPLMFindPluginsMenX\0", 21), &renamed);
    ASSERT_GT(renamed, 0u);
    for (const host::macho::MacSystem &system : host::macho::knownSystems()) {
        if (!system.runs(host::macho::hostCpu()))
            continue;
        SCOPED_TRACE(system.name());
        std::string error;
        auto module = pbtest::loadFromBytes(bytes, &error, &system);
        ASSERT_TRUE(module) << "a missing lazy import does not fail the load: " << error;
        char name[256], sig[256], desc[256];
        EXPECT_EXIT(module->start(name, sig, desc), ::testing::ExitedWithCode(1),
                    system.atLeast(12) ? "^dyld: missing lazy symbol called: _XPLMFindPluginsMenX"
                                       : "^dyld: lazy symbol binding failed: Symbol not found: "
                                         "_XPLMFindPluginsMenX");
    }
}

} // namespace
