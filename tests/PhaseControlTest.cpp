// The suppress / restore operation on its own, linked straight into the test against the
// host double: every index and state, including those no caller in the plug-in passes.
#include "HostDouble.h"
#include "loader/DoubleReset.h"
#include "PhaseBlanker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::vector<std::string> callsOf(int index, int state)
{
    host::resetDouble();
    PB_UpdateDrawingState(index, state);
    return host::callTexts();
}

TEST(PhaseControl, EachRowMapsToItsDrawingPhase)
{
    const int expected[8] = {5, 10, 15, 25, 20, 40, 45, 50};
    for (int i = 0; i < 8; i++) {
        std::string phase = std::to_string(expected[i]);
        EXPECT_THAT(callsOf(i, 0),
                    ElementsAre("XPLMUnregisterDrawCallback(fn1, " + phase + ", 1, null)",
                                "XPLMRegisterDrawCallback(fn1, " + phase + ", 1, null)"))
            << "row " << i;
        EXPECT_THAT(callsOf(i, 1),
                    ElementsAre("XPLMUnregisterDrawCallback(fn1, " + phase + ", 1, null)"))
            << "row " << i;
    }
}

TEST(PhaseControl, OutOfRangeIndexOrOtherStateMakesNoCall)
{
    // Indexes 8 and -1 sit just outside rows 0 to 7; the other cases pair a valid row with a state
    // that is neither 0 nor 1.
    const struct {
        int index, state;
    } cases[] = {{8, 0}, {8, 1},  {-1, 0},         {-1, 1},
                 {0, 2}, {7, -1}, {3, 2147483647}, {4, -2147483647 - 1}};
    for (const auto &c : cases)
        EXPECT_THAT(callsOf(c.index, c.state), IsEmpty()) << c.index << ", " << c.state;
}

TEST(PhaseControl, RepeatsAreIssuedEveryTimeAndOneUnregisterRestores)
{
    // In a host that keeps every registration it is given, a phase hidden twice still holds
    // one, so one unregister shows it again.
    host::resetDouble();
    PB_UpdateDrawingState(3, 0);
    PB_UpdateDrawingState(3, 0);
    EXPECT_EQ(host::callTexts().size(), 4u);
    EXPECT_EQ(host::registrations().size(), 1u);
    EXPECT_FALSE(host::runFrame().isDrawn(25));
    PB_UpdateDrawingState(3, 1);
    EXPECT_TRUE(host::runFrame().isDrawn(25));
    PB_UpdateDrawingState(3, 1); // never-suppressed phase: still asked for
    EXPECT_EQ(host::callTexts().size(), 6u);
    EXPECT_THAT(host::faults(), IsEmpty());
}

TEST(PhaseControl, StopDrawingCallbackAlwaysAnswersZero)
{
    int anything = 0;
    // For a before-phase callback, 0 tells the simulator to skip drawing.
    EXPECT_EQ(StopDrawingCB(5, 1, nullptr), 0);
    EXPECT_EQ(StopDrawingCB(50, 0, &anything), 0);
    EXPECT_EQ(StopDrawingCB(-7, 2, &anything), 0);
}

} // namespace
