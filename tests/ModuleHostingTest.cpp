// The host's side of a module's life, as the simulator has it: unloading a module drops what
// it registered (draw callbacks, menus, widgets), so no later frame or click can call into
// code that is gone; a disabled module gets no callbacks at all until it is enabled again.
#include "PluginFixture.h"

using pbtest::PluginTest;
using ::testing::IsEmpty;

namespace {

class ModuleHosting : public PluginTest {
  protected:
    // Starts with Terrain and Panel hidden and the window open.
    void startWithHiddenPhasesAndWindow()
    {
        writeSettings("0\n1\n1\n1\n1\n0\n1\n1\n");
        ASSERT_EQ(start(), 1);
        ASSERT_EQ(entry().enable(), 1);
        openWindow();
        ASSERT_NE(mainWindow(), nullptr);
        ASSERT_EQ(skippedPhases(host::runFrame()), (std::vector<int>{5, 40}));
    }
};

TEST_F(ModuleHosting, UnloadingDropsEverythingTheModuleRegistered)
{
    startWithHiddenPhasesAndWindow();
    stop(); // the window goes with stop; the suppressed phases stay registered
    openWindow();
    unload();

    EXPECT_THAT(host::registrations(), IsEmpty());
    EXPECT_THAT(host::liveWidgets(), IsEmpty());
    EXPECT_THAT(host::menu(host::pluginsMenu())->items, IsEmpty());
    EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty());
    std::string error;
    EXPECT_FALSE(host::chooseMenuItem({"PhaseBlanker", "PhaseBlanker"}, &error));
}

TEST_F(ModuleHosting, ADisabledModuleGetsNoCallbacksUntilEnabled)
{
    startWithHiddenPhasesAndWindow();
    XPWidgetID airports = checkBoxOf("Airports");
    module().disable();

    EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty()) << "its hidden phases are drawn";
    EXPECT_THAT(host::shownWidgets(), IsEmpty()) << "and its windows are not";
    host::clearCalls();
    host::clickCheckBox(airports); // the box flips, but the module's function is not called
    EXPECT_THAT(host::callTexts(), IsEmpty());
    std::string error;
    EXPECT_FALSE(host::chooseMenuItem({"PhaseBlanker", "PhaseBlanker"}, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("disabled"));

    EXPECT_EQ(module().enable(), 1);
    EXPECT_EQ(skippedPhases(host::runFrame()), (std::vector<int>{5, 40}));
    EXPECT_EQ(host::shownWidgets().size(), host::liveWidgets().size());
    host::clickCheckBox(airports); // ticked again: the module hears it and re-applies all rows
    EXPECT_EQ(drawCalls(host::calls()).size(), 10u) << "8 unregisters, 2 registers";
    stop();
}

} // namespace
