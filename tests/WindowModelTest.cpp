// Random sessions of user actions checked, step by step, against a small model of what the
// user should see: the window, its boxes, and which phases each frame draws.
#include "PluginFixture.h"

#include <random>
#include <sstream>

using pbtest::kPhaseRows;
using pbtest::PluginTest;

namespace {

// The order counts twice: runSession casts a random 0 to 5 to this type and uses the same number
// as the index into kActionNames, so 3 is both DisableAll and "disable-all". A new action needs a
// name at the same place and a higher upper bound in the draw.
enum class Action { Open, Click, EnableAll, DisableAll, Close, Frame };
const char *const kActionNames[] = {"open", "click", "enable-all", "disable-all", "close", "frame"};

// What the user should see, kept independently of the plug-in.
struct Model {
    std::vector<int> startStates;
    bool shown = false;
    // Empty until the first Open and out of date after a Close, so it is read only while shown is
    // true.
    std::vector<int> boxes;
    std::vector<bool> hidden = std::vector<bool>(8, false);

    void apply(const std::vector<int> &states)
    {
        // A state other than 0 or 1 leaves hidden as it was. With start state 2, a click makes the
        // box 0 and hides the phase; after a close and reopen the box is 2 again, but the phase
        // stays hidden.
        for (int i = 0; i < 8; i++)
            if (states[i] == 0 || states[i] == 1)
                hidden[i] = states[i] == 0;
    }
};

class WindowModel : public PluginTest {
  protected:
    // Runs one seeded session; returns false with a replayable account on the first mismatch.
    ::testing::AssertionResult runSession(unsigned seed, int steps)
    {
        std::mt19937 random(seed);
        reload();
        Model model;
        std::string ini;
        for (int i = 0; i < 8; i++) {
            int state = std::uniform_int_distribution<int>(0, 9)(random);
            // Draws 0 to 3 give 0, 4 to 8 give 1 and 9 gives 2, so about four rows in ten start
            // hidden.
            state = state < 4 ? 0 : state < 9 ? 1 : 2; // now and then a 2
            model.startStates.push_back(state);
            ini += std::to_string(state) + "\n";
        }
        writeSettings(ini);
        start();
        // Start applies the file's states before any window exists, so the model must do so here
        // and not wait for the first Open.
        model.apply(model.startStates);

        std::ostringstream history;
        history << "seed " << seed << ", settings";
        for (int s : model.startStates)
            history << ' ' << s;
        history << "; steps:";
        auto failure = [&](const std::string &what) {
            return ::testing::AssertionFailure() << what << "\n  " << history.str();
        };

        for (int step = 0; step < steps; step++) {
            auto action = static_cast<Action>(std::uniform_int_distribution<int>(0, 5)(random));
            // Drawn on every step, though only Click uses it.
            int row = std::uniform_int_distribution<int>(0, 7)(random);
            history << ' ' << kActionNames[static_cast<int>(action)];
            if (action == Action::Click)
                history << '(' << kPhaseRows[row].name << ')';

            switch (action) {
            case Action::Open:
                openWindow();
                // An Open while the window is shown must change nothing, so the model resets its
                // boxes only when the window was closed.
                if (!model.shown) {
                    model.shown = true;
                    model.boxes = model.startStates;
                    model.apply(model.boxes);
                }
                break;
            case Action::Click:
                // This continue belongs to the for loop: it also skips the checks below the
                // switch, as nothing was done to the plug-in. The action's name stays in the
                // history.
                if (!model.shown)
                    continue;
                host::clickCheckBox(checkBoxOf(kPhaseRows[row].name));
                // Any nonzero state, 2 included, turns to 0, and 0 turns to 1.
                model.boxes[row] = model.boxes[row] ? 0 : 1;
                model.apply(model.boxes);
                break;
            case Action::EnableAll:
            case Action::DisableAll:
                if (!model.shown)
                    continue;
                host::pressButton(
                    buttonLabelled(action == Action::EnableAll ? " Enable All" : " Disable All"));
                model.boxes.assign(8, action == Action::EnableAll ? 1 : 0);
                model.apply(model.boxes);
                break;
            case Action::Close:
                if (!model.shown)
                    continue;
                host::clickCloseBox(mainWindow());
                // Only the window goes; hidden is kept, because closing does not bring phases
                // back.
                model.shown = false;
                break;
            case Action::Frame: {
                host::Frame frame = host::runFrame();
                for (int i = 0; i < 8; i++) {
                    bool drawn = frame.isDrawn(kPhaseRows[i].phase);
                    // The two flags have opposite senses, so equal values are the mismatch.
                    if (drawn == model.hidden[i])
                        return failure(
                            std::string(kPhaseRows[i].name) +
                            (drawn ? " drawn, should be hidden" : " hidden, should be drawn"));
                    // A box at 2 says nothing about its phase and is left out of this comparison.
                    if (model.shown && (model.boxes[i] == 0 || model.boxes[i] == 1) &&
                        drawn != (model.boxes[i] == 1))
                        return failure(std::string(kPhaseRows[i].name) + " disagrees with its box");
                }
                break;
            }
            }

            std::vector<host::Widget> live = host::liveWidgets();
            // Twenty is the main window, its sub window, eight captions, eight boxes and two
            // buttons.
            if (live.size() != (model.shown ? 20u : 0u))
                return failure(std::to_string(live.size()) + " live widgets");
            if (model.shown) {
                std::vector<intptr_t> boxes = boxStates();
                if (!std::equal(boxes.begin(), boxes.end(), model.boxes.begin()))
                    return failure("boxes differ from the model: " +
                                   ::testing::PrintToString(boxes));
            }
            if (!host::faults().empty())
                return failure("host fault: " + host::faults().front());
        }

        // A session may end with the window open or closed; stop must leave no widget in either
        // case.
        stop();
        if (!host::liveWidgets().empty())
            return failure("widgets left after stop");
        if (!host::faults().empty())
            return failure("host fault: " + host::faults().front());
        return ::testing::AssertionSuccess();
    }
};

TEST_F(WindowModel, RandomSessionsMatchWhatTheUserShouldSee)
{
    for (unsigned seed = 1; seed <= 40; seed++)
        ASSERT_TRUE(runSession(seed, 100));
}

} // namespace
