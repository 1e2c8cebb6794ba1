// The control window as the user meets it: opened from the Plugins menu, its layout, its
// boxes and buttons hiding and showing phases, its close box, and stop while it is shown.
#include "PluginFixture.h"

using pbtest::kPhaseRows;
using pbtest::PluginTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

class ControlWindow : public PluginTest {
  protected:
    // A failed assertion in SetUp makes GoogleTest skip the test body, so no test here runs
    // against a module that did not start. These tests write no settings file, and each box
    // therefore starts at 1.
    void SetUp() override
    {
        PluginTest::SetUp();
        ASSERT_EQ(start(), 1);
    }
    static std::vector<std::string> repeated(const std::string &what, int count)
    {
        return std::vector<std::string>(count, what);
    }
    // What applying a set of box states asks of the host, row by row: a hidden phase's
    // registration is taken away before it is made again, so a phase never holds two.
    static std::vector<std::string> applied(const std::vector<int> &states)
    {
        // The states {0, 1} give "unregister 5", "register 5", "unregister 10". Pass only 0 and 1:
        // a 2 would yield an unregister here, while the plug-in makes no call for such a row.
        std::vector<std::string> out;
        for (size_t i = 0; i < states.size(); i++) {
            const std::string phase = std::to_string(kPhaseRows[i].phase);
            out.push_back("unregister " + phase);
            if (!states[i])
                out.push_back("register " + phase);
        }
        return out;
    }
};

TEST_F(ControlWindow, LayoutForTheMenuCommand)
{
    openWindow();
    struct Expected {
        std::string descriptor;
        int widgetClass, left, top, right, bottom;
    };
    std::vector<Expected> expected = {
        {"PhaseBlanker v1.00", xpWidgetClass_MainWindow, 300, 550, 520, 330},
        {"", xpWidgetClass_SubWindow, 310, 520, 510, 340},
    };
    // Vertical coordinates grow upwards, so top is the larger number. Rows are 20 apart but 22
    // high: row 0 spans 510 to 488 and row 1 spans 490 to 468. Row 7 ends at 348, still above the
    // sub window's bottom at 340.
    for (int i = 0; i < 8; i++)
        expected.push_back(
            {kPhaseRows[i].name, xpWidgetClass_Caption, 320, 510 - 20 * i, 370, 488 - 20 * i});
    for (int i = 0; i < 8; i++)
        expected.push_back({"", xpWidgetClass_Button, 380, 510 - 20 * i, 392, 488 - 20 * i});
    expected.push_back({" Enable All", xpWidgetClass_Button, 420, 510, 500, 488});
    expected.push_back({" Disable All", xpWidgetClass_Button, 420, 480, 500, 458});

    std::vector<host::Widget> widgets = host::liveWidgets();
    // Each expected entry has its own mix of text, class and corner, so equal counts together with
    // a match for each entry leave no room for an extra widget.
    ASSERT_EQ(widgets.size(), expected.size());
    XPWidgetID main = mainWindow();
    for (const Expected &e : expected) {
        // The eight boxes share an empty descriptor and a class, and only their top edge tells
        // them apart. Right, bottom and the rest are checked afterwards, so that a failure names
        // the wrong field.
        auto match = std::find_if(widgets.begin(), widgets.end(), [&](const host::Widget &w) {
            return w.descriptor == e.descriptor && w.widgetClass == e.widgetClass &&
                   w.top == e.top && w.left == e.left;
        });
        // This has to be fatal, since the lines below dereference the match.
        ASSERT_NE(match, widgets.end()) << "no widget \"" << e.descriptor << "\" at top " << e.top;
        EXPECT_EQ(match->right, e.right) << e.descriptor;
        EXPECT_EQ(match->bottom, e.bottom) << e.descriptor;
        EXPECT_EQ(match->visible, 1) << e.descriptor;
        bool isMain = match->id == main;
        EXPECT_EQ(match->isRoot, isMain ? 1 : 0) << e.descriptor;
        EXPECT_EQ(match->parent, isMain ? nullptr : main) << e.descriptor;
    }

    // Comparing the whole map also catches a property that was set but is not expected.
    EXPECT_EQ(host::widget(main)->properties,
              (std::map<int, intptr_t>{{xpProperty_MainWindowHasCloseBoxes, 1}}));
    EXPECT_EQ(host::widget(main)->functionCount, 1);
    for (const host::Widget &w : widgets) {
        if (w.widgetClass == xpWidgetClass_SubWindow) {
            EXPECT_EQ(w.properties, (std::map<int, intptr_t>{{xpProperty_SubWindowType, 0}}));
        } else if (w.widgetClass == xpWidgetClass_Button && w.descriptor.empty()) {
            EXPECT_EQ(w.properties, (std::map<int, intptr_t>{{xpProperty_ButtonType, 1},
                                                             {xpProperty_ButtonBehavior, 1},
                                                             {xpProperty_ButtonState, 1}}));
        } else if (w.widgetClass == xpWidgetClass_Button) {
            EXPECT_THAT(w.properties, IsEmpty()) << "push buttons keep the default type";
        }
    }
}

// The one test that pins the interface's raw values (classes, properties), as the host
// receives them; the others use the names.
TEST_F(ControlWindow, BuildingCallsComeInOrderAndApplyTheStartStates)
{
    // Drops the calls made during start, so that the record holds the building of the window
    // alone.
    host::clearCalls();
    openWindow();
    const std::string main = host::widgetName(mainWindow());
    std::string panel;
    for (const host::Widget &w : host::liveWidgets())
        if (w.widgetClass == xpWidgetClass_SubWindow)
            panel = host::widgetName(w.id);
    // The last three arguments are the root flag, the parent and the class. Only the main window
    // is a root, with 0 for its parent; the other widgets name it as theirs, the sub window
    // included.
    std::vector<std::string> want = {
        "XPCreateWidget(300, 550, 520, 330, 1, \"PhaseBlanker v1.00\", 1, 0, 1)",
        "XPSetWidgetProperty(" + main + ", 1200, 1)",
        "XPCreateWidget(310, 520, 510, 340, 1, \"\", 0, " + main + ", 2)",
        "XPSetWidgetProperty(" + panel + ", 1200, 0)",
    };
    for (int i = 0; i < 8; i++)
        want.push_back("XPCreateWidget(320, " + std::to_string(510 - 20 * i) + ", 370, " +
                       std::to_string(488 - 20 * i) + ", 1, \"" + kPhaseRows[i].name + "\", 0, " +
                       main + ", 6)");
    // All captions come first. Then each box is created, given its type, behaviour and state, and
    // its phase is updated before the next box is made. As each start state is 1, the update is a
    // lone unregister.
    for (int i = 0; i < 8; i++) {
        std::string box = host::widgetName(checkBoxOf(kPhaseRows[i].name));
        want.push_back("XPCreateWidget(380, " + std::to_string(510 - 20 * i) + ", 392, " +
                       std::to_string(488 - 20 * i) + ", 1, \"\", 0, " + main + ", 3)");
        want.push_back("XPSetWidgetProperty(" + box + ", 1300, 1)");
        want.push_back("XPSetWidgetProperty(" + box + ", 1301, 1)");
        want.push_back("XPSetWidgetProperty(" + box + ", 1302, 1)");
        // The same function, fn2, appears in all eight rows; the window's own callback below is a
        // different one, fn3.
        want.push_back("XPLMUnregisterDrawCallback(fn2, " + std::to_string(kPhaseRows[i].phase) +
                       ", 1, null)");
    }
    want.push_back("XPCreateWidget(420, 510, 500, 488, 1, \" Enable All\", 0, " + main + ", 3)");
    want.push_back("XPCreateWidget(420, 480, 500, 458, 1, \" Disable All\", 0, " + main + ", 3)");
    // The callback is attached last, once all widgets exist and have their states.
    want.push_back("XPAddWidgetCallback(" + main + ", fn3)");
    EXPECT_THAT(host::callTexts(), ElementsAreArray(want));
}

TEST_F(ControlWindow, OnlyItsOwnCommandOpensOneWindow)
{
    auto plugins = host::menu(host::pluginsMenu());
    auto submenu = host::menu(plugins->items[0].submenu);
    host::clearCalls();
    // A writable array, because a string literal does not convert to the handler's void pointer.
    // Calling the handler directly lets the test pass values that choosing the module's own item
    // would not.
    char other[] = "Phase";
    submenu->handler(nullptr, other);
    submenu->handler(nullptr, nullptr);
    EXPECT_THAT(host::callTexts(), IsEmpty());
    EXPECT_THAT(host::liveWidgets(), IsEmpty());

    openWindow();
    size_t widgets = host::liveWidgets().size();
    host::clearCalls();
    openWindow();
    EXPECT_THAT(host::callTexts(), IsEmpty()) << "a second command while shown is ignored";
    EXPECT_EQ(host::liveWidgets().size(), widgets);
}

TEST_F(ControlWindow, ClearingABoxReappliesAllRowsAndHidesItsPhase)
{
    openWindow();
    host::clearCalls();
    host::clickCheckBox(checkBoxOf("Terrain"));
    EXPECT_THAT(drawCalls(host::calls()), ElementsAreArray(applied({0, 1, 1, 1, 1, 1, 1, 1})));
    // Eight state reads, eight unregisters and one register for Terrain make 17.
    EXPECT_EQ(host::calls().size(), 17u) << "a state read and an update per row";
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(5));

    host::clearCalls();
    host::clickCheckBox(checkBoxOf("Gauges"));
    // Terrain is still clear from the first click, so its phase is unregistered and registered
    // again along with that of Gauges.
    EXPECT_THAT(drawCalls(host::calls()), ElementsAreArray(applied({0, 1, 1, 1, 1, 1, 0, 1})));
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(5, 45));

    host::clickCheckBox(checkBoxOf("Terrain"));
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(45));
    EXPECT_THAT(boxStates(), ElementsAre(1, 1, 1, 1, 1, 1, 0, 1));
}

// Each box under each renderer: OpenGL calls every phase, so each box hides its own; a modern
// renderer (Vulkan, Metal) calls no scene phase, so those boxes change nothing drawn while the
// cockpit ones still hide theirs; and the Window box hides every plug-in window, this one's
// included, under both. Every build of the module is held to this, not only the Linux one.
TEST_F(ControlWindow, EachBoxHidesItsPhaseWhereTheRendererCallsIt)
{
    for (host::Renderer renderer : {host::Renderer::OpenGL, host::Renderer::Modern}) {
        const bool modern = renderer == host::Renderer::Modern;
        // The renderer changes while the module runs; the window is opened afresh for each one, so
        // both rounds begin with the start states.
        host::setRenderer(renderer);
        openWindow();
        for (const pbtest::PhaseRow &row : kPhaseRows) {
            SCOPED_TRACE(std::string(row.name) + (modern ? " (modern renderer)" : " (OpenGL)"));
            const bool scene = host::isScenePhase(row.phase);
            host::clickCheckBox(checkBoxOf(row.name));
            const host::Frame frame = host::runFrame();
            for (const pbtest::PhaseRow &other : kPhaseRows) {
                const int phase = other.phase;
                // Whether a phase is called depends on the renderer alone, not on the box that was
                // cleared.
                EXPECT_EQ(frame.isCalled(phase), !(modern && host::isScenePhase(phase))) << phase;
                // The second part matters only for the cleared row's own phase: if that is a scene
                // phase, OpenGL skips it, but a modern renderer never asks the callback and it
                // stays drawn.
                EXPECT_EQ(frame.isDrawn(phase), phase != row.phase || (modern && scene)) << phase;
            }
            const bool windowsDrawn = row.phase != host::kWindowPhase;
            EXPECT_EQ(frame.pluginWindowsDrawn, windowsDrawn);
            EXPECT_EQ(host::pluginWindowsDrawn(), windowsDrawn);
            // Ticking the box again puts the phase back, so that each row is tried with the other
            // seven shown.
            host::clickCheckBox(checkBoxOf(row.name)); // clicks still reach an undrawn window
            EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty());
            EXPECT_TRUE(host::pluginWindowsDrawn());
        }
        host::clickCloseBox(mainWindow());
    }
}

TEST_F(ControlWindow, EnableAllAndDisableAllSetEveryBoxEvenWhenNothingChanges)
{
    openWindow();
    // The first and third presses find the boxes already in the wanted state and must still issue
    // the full set of calls.
    const struct {
        const char *button;
        int state;
    } presses[] = {
        {" Enable All", 1}, {" Disable All", 0}, {" Disable All", 0}, {" Enable All", 1}};
    for (const auto &p : presses) {
        host::clearCalls();
        host::pressButton(buttonLabelled(p.button));
        std::vector<std::string> want;
        // Each box is set and its phase updated before the next row, with no state read back:
        // Enable All makes 16 calls and Disable All 24.
        for (int i = 0; i < 8; i++) {
            want.push_back(
                "XPSetWidgetProperty(" + host::widgetName(checkBoxOf(kPhaseRows[i].name)) + ", " +
                std::to_string(xpProperty_ButtonState) + ", " + std::to_string(p.state) + ")");
            const std::string args = "(fn2, " + std::to_string(kPhaseRows[i].phase) + ", 1, null)";
            want.push_back("XPLMUnregisterDrawCallback" + args);
            if (!p.state)
                want.push_back("XPLMRegisterDrawCallback" + args);
        }
        EXPECT_THAT(host::callTexts(), ElementsAreArray(want)) << p.button;
        EXPECT_THAT(boxStates(), ElementsAreArray(std::vector<intptr_t>(8, p.state)));
        EXPECT_EQ(skippedPhases(host::runFrame()).size(), p.state ? 0u : 8u) << p.button;
    }
}

TEST_F(ControlWindow, OtherMessagesAreNotHandled)
{
    openWindow();
    XPWidgetID main = mainWindow();
    host::clearCalls();
    // An answer of 0 tells the widget library that the message was not consumed, so it may go on
    // to the next handler; 1 stops it there.
    EXPECT_EQ(host::sendMessage(main, 1302, 0, 0), 0);
    EXPECT_EQ(host::sendMessage(main, 9999, 1, 2), 0);
    EXPECT_EQ(host::sendMessage(main, host::xpMsg_Create, 0, 0), 0);
    // A button press from no button of ours is answered without touching anything.
    EXPECT_EQ(host::sendMessage(main, xpMsg_PushButtonPressed, 12345, 0), 1);
    // One check covers all four messages, as the record was cleared before the first.
    EXPECT_THAT(host::callTexts(), IsEmpty());
}

TEST_F(ControlWindow, CloseBoxDestroysTheWindowAndReopeningRestoresStartStates)
{
    openWindow();
    host::clickCheckBox(checkBoxOf("Panel"));
    host::clickCheckBox(checkBoxOf("Window"));
    XPWidgetID main = mainWindow();
    // Taken while the widget is alive, for use in the expected text after it has been destroyed.
    const std::string mainName = host::widgetName(main);

    host::clearCalls();
    host::clickCloseBox(main);
    // The final 1 asks for the children to be destroyed as well, so one call removes all twenty
    // widgets. No draw callback is touched, and Panel (40) and Window (50) stay hidden.
    EXPECT_THAT(host::callTexts(), ElementsAre("XPDestroyWidget(" + mainName + ", 1)"));
    EXPECT_THAT(host::liveWidgets(), IsEmpty());
    EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAre(40, 50)) << "closing keeps choices";

    host::clearCalls();
    openWindow();
    // The user's choices last only until the window is next opened: the boxes come back from the
    // start states, and applying them takes away the registrations for 40 and 50.
    EXPECT_THAT(boxStates(), ElementsAre(1, 1, 1, 1, 1, 1, 1, 1));
    EXPECT_THAT(drawCalls(host::calls()), ElementsAreArray(applied({1, 1, 1, 1, 1, 1, 1, 1})));
    EXPECT_THAT(skippedPhases(host::runFrame()), IsEmpty());
}

TEST_F(ControlWindow, StopWhileShownDestroysOnceAndKeepsPhasesHidden)
{
    openWindow();
    // Hides all eight phases, so that the count after stop shows whether any registration was
    // dropped.
    host::pressButton(buttonLabelled(" Disable All"));
    const std::string mainName = host::widgetName(mainWindow());
    host::clearCalls();
    stop();
    EXPECT_THAT(host::callTexts(), ElementsAre("XPDestroyWidget(" + mainName + ", 1)"));
    EXPECT_THAT(host::liveWidgets(), IsEmpty());
    // Stop makes no unregister calls; the registrations stay with the host until the module is
    // unloaded.
    EXPECT_EQ(host::registrations().size(), 8u);

    host::clearCalls();
    // The first stop must also have recorded that the window is gone, or this one would destroy
    // the same widget again.
    stop();
    EXPECT_THAT(host::callTexts(), IsEmpty());
}

TEST_F(ControlWindow, StopAfterCloseMakesNoHostCall)
{
    openWindow();
    // The close box and stop share that record: a window closed by the user must not be destroyed
    // a second time by stop.
    host::clickCloseBox(mainWindow());
    host::clearCalls();
    stop();
    EXPECT_THAT(host::callTexts(), IsEmpty());
}

} // namespace
