// The module's life in the host: loading, identity, the menu entry, the phase states start
// applies, and the entry points that must do nothing.
#include "PluginFixture.h"

#include <cstring>

using pbtest::PluginTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Lifecycle : public PluginTest {};

// Calls the raw entry point with buffers of its own instead of the fixture's start(), so the bytes
// around each answer can be inspected.
TEST_F(Lifecycle, StartNamesThePluginWithinTheHostsBuffers)
{
    // Guard bytes after each 256-byte buffer show any write past its end.
    struct Guarded {
        char text[256];
        char guard[32];
    } name, sig, desc;
    // The fill covers the text as well as the guard, so bytes inside the 256 that start leaves
    // alone can also be recognised afterwards.
    for (Guarded *g : {&name, &sig, &desc})
        std::memset(g, 0x5A, sizeof *g);

    EXPECT_EQ(entry().start(name.text, sig.text, desc.text), 1);

    EXPECT_STREQ(name.text, "PhaseBlanker");
    EXPECT_STREQ(sig.text, "quillmark.projects.phaseblanker");
    EXPECT_STREQ(desc.text, "A plug-in for testing plugin ideas.");
    for (Guarded *g : {&name, &sig, &desc}) {
        // The count includes the NUL. "PhaseBlanker" has 12 characters, so used is 13 and bytes 13
        // to 287 must still hold 0x5A; padding the rest of the buffer with zeros would fail here
        // too.
        size_t used = std::strlen(g->text) + 1;
        for (size_t i = used; i < sizeof *g; i++)
            ASSERT_EQ(reinterpret_cast<unsigned char *>(g)[i], 0x5A) << "byte " << i;
    }
}

TEST_F(Lifecycle, StartWithoutSettingsFileInstallsMenuLogsOnceAndShowsEveryPhase)
{
    ASSERT_EQ(start(), 1);

    // The whole conversation, in order: the menu first, the settings file, then one
    // unregister per phase in row order (Airplanes 25 before Objects 20).
    EXPECT_THAT(
        host::callTexts(),
        ElementsAre(
            "XPLMFindPluginsMenu()", "XPLMAppendMenuItem(menu1, \"PhaseBlanker\", null, 1)",
            "XPLMFindPluginsMenu()", "XPLMCreateMenu(\"PhaseBlanker\", menu1, 0, fn1, null)",
            "XPLMAppendMenuItem(menu2, \"PhaseBlanker\", ref1, 1)", "XPLMGetSystemPath(buffer)",
            "XPLMDebugString(\"PhaseBlankerXXX.xpl, Error - PhaseBlanker.ini file "
            "not found\n\")",
            "XPLMUnregisterDrawCallback(fn2, 5, 1, null)",
            "XPLMUnregisterDrawCallback(fn2, 10, 1, null)",
            "XPLMUnregisterDrawCallback(fn2, 15, 1, null)",
            "XPLMUnregisterDrawCallback(fn2, 25, 1, null)",
            "XPLMUnregisterDrawCallback(fn2, 20, 1, null)",
            "XPLMUnregisterDrawCallback(fn2, 40, 1, null)",
            "XPLMUnregisterDrawCallback(fn2, 45, 1, null)",
            "XPLMUnregisterDrawCallback(fn2, 50, 1, null)"));
    // An exact match, so a second line in the log would fail as well.
    EXPECT_EQ(host::logText(), "PhaseBlankerXXX.xpl, Error - PhaseBlanker.ini file not found\n");
    // With no settings file the phases are unregistered without having been registered, which must
    // leave the host's list empty and the frame whole.
    EXPECT_THAT(host::registrations(), IsEmpty());
    EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty());
}

TEST_F(Lifecycle, MenuEntryIsASubmenuWhoseCommandCarriesThePluginName)
{
    start();
    auto plugins = host::menu(host::pluginsMenu());
    ASSERT_TRUE(plugins);
    ASSERT_EQ(plugins->items.size(), 1u);
    EXPECT_EQ(plugins->items[0].caption, "PhaseBlanker");
    // The entry in the plugins menu only carries the submenu, so it has no reference; the one that
    // identifies the command sits on the submenu's own item.
    EXPECT_EQ(plugins->items[0].itemRef, nullptr);

    auto submenu = host::menu(plugins->items[0].submenu);
    ASSERT_TRUE(submenu);
    EXPECT_EQ(submenu->caption, "PhaseBlanker");
    EXPECT_NE(submenu->handler, nullptr);
    EXPECT_EQ(submenu->menuRef, nullptr);
    ASSERT_EQ(submenu->items.size(), 1u);
    EXPECT_EQ(submenu->items[0].caption, "PhaseBlanker");
    ASSERT_NE(submenu->items[0].itemRef, nullptr);
    // Compared as text, not by address: what matters is the string the reference points to.
    EXPECT_STREQ(static_cast<const char *>(submenu->items[0].itemRef), "PhaseBlanker");
}

TEST_F(Lifecycle, DrawCallbackAnswersZeroWhateverItIsGiven)
{
    // Must be written before start(), which reads it. The single 0 blanks the first row, phase 5;
    // the rows the file doesn't reach stay shown, hence one registration.
    writeSettings("0\n");
    start();
    std::vector<host::Registration> regs = host::registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].phase, 5);
    EXPECT_EQ(regs[0].wantsBefore, 1);
    EXPECT_EQ(regs[0].refcon, nullptr);

    // Its value is never looked at; it merely supplies a refcon that isn't null.
    int anything = 0;
    struct {
        int phase, isBefore;
        void *refcon;
    } cases[] = {{5, 1, nullptr}, {50, 0, nullptr}, {-1, 1, &anything}, {1000, 7, &anything}};
    // Calls the callback directly, also with phases and flags it was not registered for. Zero from
    // a before-callback tells the simulator to skip the phase, so any other answer would let it
    // draw.
    for (const auto &c : cases)
        EXPECT_EQ(regs[0].callback(c.phase, c.isBefore, c.refcon), 0) << c.phase;
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(5));
}

TEST_F(Lifecycle, EnableDisableAndMessagesTouchNothing)
{
    start();
    // Drops the calls start() made, so the check at the end sees just those of the entry points
    // below.
    host::clearCalls();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(entry().enable(), 1);
    entry().disable();
    int param = 0;
    entry().receiveMessage(0, 0, nullptr);
    entry().receiveMessage(-1, 0x7FFFFFFF, &param);
    // Enabling again after a disable must be as silent as the first time.
    entry().enable();
    EXPECT_THAT(host::callTexts(), IsEmpty());
}

TEST_F(Lifecycle, StopWithoutWindowMakesNoHostCall)
{
    start();
    host::clearCalls();
    // With no window open and no phase registered, stopping has nothing to undo through the host.
    stop();
    EXPECT_THAT(host::callTexts(), IsEmpty());
}

// The loader fails with the system's own words, never a crash.
TEST(ModuleLoader, ReportsFilesThatAreNoModules)
{
    std::string error;
    EXPECT_FALSE(host::LoadedModule::load("no-such-folder/lin.xpl", &error));
    EXPECT_NE(error.find("no such module file"), std::string::npos) << error;

    // Emptied so that the first load's message can't satisfy the check below.
    error.clear();
    EXPECT_FALSE(host::LoadedModule::load(PB_TEST_MODULE_NOT_A_MODULE, &error));
    // The wording comes from the system and may vary, so the test asks just for some message.
    EXPECT_FALSE(error.empty());
}

TEST(ModuleLoader, NamesAMissingEntryPoint)
{
    std::string error;
    EXPECT_FALSE(host::LoadedModule::load(PB_TEST_MODULE_WITHOUT_STOP, &error));
    // The message must name the absent symbol, not merely report that loading failed.
    EXPECT_NE(error.find("missing entry point XPluginStop"), std::string::npos) << error;
}

} // namespace
