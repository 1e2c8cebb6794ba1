// A phase the user shows again is drawn again, in a host that keeps every registration it is
// given: the window re-applies all eight rows on every change, so a phase that stays hidden is
// hidden again many times, and one tick must still bring it back. After every step each phase
// holds at most one registration, and the frame skips exactly the phases the step leaves
// hidden.
#include "PluginFixture.h"

#include <algorithm>

using pbtest::PluginTest;
using ::testing::ElementsAreArray;

namespace {

struct Step {
    enum Kind { Open, Click, Press } kind;
    const char *target;      // a row's caption for Click, a button's for Press
    std::vector<int> hidden; // the drawing phases the frame after this step skips
};

struct ShowAgainCase {
    const char *name;
    const char *settings; // null: no settings file, every phase starts drawn
    std::vector<int> hiddenAtStart;
    std::vector<Step> steps;
};

const ShowAgainCase kCases[] = {
    {"a box cleared, other boxes changed, then ticked again",
     nullptr,
     {},
     {{Step::Open, "", {}},
      {Step::Click, "Terrain", {5}},
      {Step::Click, "Airports", {5, 10}},
      {Step::Click, "Panel", {5, 10, 40}},
      {Step::Click, "Panel", {5, 10}},
      {Step::Click, "Terrain", {10}},
      {Step::Click, "Airports", {}}}},
    {"Disable All twice, then Enable All",
     nullptr,
     {},
     {{Step::Open, "", {}},
      {Step::Press, " Disable All", {5, 10, 15, 20, 25, 40, 45, 50}},
      {Step::Press, " Disable All", {5, 10, 15, 20, 25, 40, 45, 50}},
      {Step::Press, " Enable All", {}}}},
    {"phases hidden by the settings file, the window opened, then ticked",
     "0\n0\n1\n1\n1\n1\n1\n0\n",
     {5, 10, 50},
     {{Step::Open, "", {5, 10, 50}},
      {Step::Click, "Terrain", {10, 50}},
      {Step::Click, "Window", {10}},
      {Step::Click, "Airports", {}}}},
};

class ShowAgain : public PluginTest {
  protected:
    // Registrations the host holds, per drawing phase.
    static std::map<int, int> heldPerPhase()
    {
        std::map<int, int> held;
        for (const host::Registration &r : host::registrations())
            held[r.phase]++;
        return held;
    }
    void expectAfter(const std::string &when, const std::vector<int> &hidden)
    {
        SCOPED_TRACE(when);
        for (const auto &[phase, count] : heldPerPhase())
            EXPECT_LE(count, 1) << host::phaseName(phase) << " holds " << count << " registrations";
        std::vector<int> want = hidden;
        std::sort(want.begin(), want.end());
        EXPECT_THAT(skippedPhases(host::runFrame()), ElementsAreArray(want));
    }
    void perform(const Step &step)
    {
        switch (step.kind) {
        case Step::Open: openWindow(); break;
        case Step::Click: host::clickCheckBox(checkBoxOf(step.target)); break;
        case Step::Press: host::pressButton(buttonLabelled(step.target)); break;
        }
    }
};

TEST_F(ShowAgain, EveryPhaseShownAgainIsDrawnAndNoneHoldsTwoRegistrations)
{
    for (const ShowAgainCase &c : kCases) {
        SCOPED_TRACE(c.name);
        reload();
        if (c.settings)
            writeSettings(c.settings);
        else
            std::filesystem::remove(settingsPath());
        ASSERT_EQ(start(), 1);
        expectAfter("start", c.hiddenAtStart);
        int n = 0;
        for (const Step &step : c.steps) {
            perform(step);
            expectAfter("step " + std::to_string(++n) + " (" +
                            (step.kind == Step::Open ? "the window opened" : step.target) + ")",
                        step.hidden);
        }
        stop();
        EXPECT_THAT(host::faults(), ::testing::IsEmpty());
    }
}

} // namespace
