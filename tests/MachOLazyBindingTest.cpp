// A Mac module's imports are bound as dyld binds them: nothing at load, each import at its first
// call, through the module's own stub, stub-helper entry and helper header and our
// dyld_stub_binder, once. So the module's stub helper is what these tests prove: one whose
// entries push each other's offsets misbehaves, and an import the system lacks stops the
// process at its first call.
#include "AlteredModule.h"
#include "MachOLoader.h"
#include "PluginFixture.h"

#include <algorithm>

using pbtest::PluginTest;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

class MachOLazyBinding : public PluginTest {
  protected:
    const std::vector<std::string> &lazyBinds() { return module().machoImage()->lazyBinds(); }
};

TEST_F(MachOLazyBinding, EachImportIsBoundOnceAtItsFirstCall)
{
    ASSERT_NE(module().machoImage(), nullptr);
    EXPECT_THAT(lazyBinds(), IsEmpty()) << "nothing is bound lazily at load";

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

TEST_F(MachOLazyBinding, SwappedStubHelperEntriesMisbehave)
{
    // The stub-helper entries of the register and unregister calls push each other's
    // lazy-bind offsets: every unregister at start becomes a register.
    ASSERT_EQ(start(), 1);
    EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty()) << "the module as built";

    loadInstead(PB_TEST_MODULE_SWAPPED_STUB_HELPER);
    ASSERT_EQ(start(), 1);
    EXPECT_EQ(skippedPhases(host::runFrame()).size(), 8u);
    EXPECT_THAT(lazyBinds(), Not(Contains("_XPLMUnregisterDrawCallback")));
}

TEST(MachOLazyBindingDeathTest, AnImportTheSystemLacksStopsTheProcessAtItsFirstCall)
{
    // Renamed wherever it stands, in every slice: in the lazy-bind stream, and in the symbol
    // names, which no loader reads.
    size_t renamed = 0;
    std::string bytes =
        pbtest::builtModuleRenaming(std::string("_XPLMFindPluginsMenu\0", 21),
                                    std::string("_XPLMFindPluginsMenX\0", 21), &renamed);
    ASSERT_GT(renamed, 0u);
    std::string error;
    auto module = pbtest::loadFromBytes(bytes, &error);
    ASSERT_TRUE(module) << "a lazy import is not looked up at load: " << error;
    char name[256], sig[256], desc[256];
    EXPECT_EXIT(module->entry().start(name, sig, desc), ::testing::ExitedWithCode(1),
                "^dyld: lazy symbol binding failed: Symbol not found: _XPLMFindPluginsMenX");
}

} // namespace
