// The host double held to the SDK's written contracts for the operations the plug-in calls,
// by calling them as a careless plug-in would: a fault the plug-in never commits must still be
// seen, as the simulator would show it (an answer of 0, a second registration kept).
#include "HostDouble.h"
#include "loader/DoubleReset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

int answerZero(XPLMDrawingPhase, int, void *)
{
    return 0;
}

TEST(HostContract, DrawRegistrationsAreKeptAsAListAndAnIdenticalRepeatIsAFault)
{
    host::resetDouble();
    int refconA = 0, refconB = 0;
    // One callback, one phase, refcons of their own: two registrations, as the SDK allows.
    EXPECT_EQ(XPLMRegisterDrawCallback(answerZero, 5, 1, &refconA), 1);
    EXPECT_EQ(XPLMRegisterDrawCallback(answerZero, 5, 1, &refconB), 1);
    EXPECT_THAT(host::faults(), IsEmpty());
    // The same four values again: kept too, and reported, naming the phase.
    EXPECT_EQ(XPLMRegisterDrawCallback(answerZero, 5, 1, &refconA), 1);
    EXPECT_EQ(host::registrations().size(), 3u);
    ASSERT_EQ(host::faults().size(), 1u);
    EXPECT_THAT(host::faults()[0], HasSubstr("second identical registration before Terrain (5)"));

    // Each unregister takes one matching registration; the phase is drawn only when none is
    // left, and an unregister that matches nothing answers 0.
    EXPECT_EQ(XPLMUnregisterDrawCallback(answerZero, 5, 1, &refconA), 1);
    EXPECT_EQ(XPLMUnregisterDrawCallback(answerZero, 5, 1, &refconB), 1);
    EXPECT_FALSE(host::runFrame().isDrawn(5)) << "one of the identical pair is still held";
    EXPECT_EQ(XPLMUnregisterDrawCallback(answerZero, 5, 1, &refconA), 1);
    EXPECT_TRUE(host::runFrame().isDrawn(5));
    EXPECT_EQ(XPLMUnregisterDrawCallback(answerZero, 5, 1, &refconA), 0);
    EXPECT_EQ(XPLMUnregisterDrawCallback(answerZero, 5, 0, nullptr), 0);
}

TEST(HostContract, ARegistrationForAPhaseTheHostLacksAnswersZero)
{
    const struct {
        int phase, answer;
    } cases[] = {{5, 1}, {31, 1}, {55, 1}, {7, 0}, {-1, 0}, {56, 0}, {1000, 0}};
    for (const auto &c : cases) {
        host::resetDouble();
        EXPECT_EQ(XPLMRegisterDrawCallback(answerZero, c.phase, 1, nullptr), c.answer) << c.phase;
        EXPECT_EQ(host::registrations().size(), size_t(c.answer)) << c.phase;
        EXPECT_EQ(host::faults().size(), c.answer ? 0u : 1u) << c.phase;
    }
}

TEST(HostContract, AMenuNeedsANameAndAnItemATextEvenForASubmenu)
{
    host::resetDouble();
    XPLMMenuID plugins = XPLMFindPluginsMenu();
    ASSERT_EQ(XPLMAppendMenuItem(plugins, "Item", nullptr, 1), 0);
    EXPECT_EQ(XPLMCreateMenu("", plugins, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(XPLMCreateMenu(nullptr, plugins, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(XPLMAppendMenuItem(plugins, nullptr, nullptr, 1), -1);
    EXPECT_THAT(host::faults(),
                ElementsAre(HasSubstr("an empty menu name"), HasSubstr("a null menu name"),
                            HasSubstr("a null item name")));
    EXPECT_EQ(host::menu(plugins)->items[0].submenu, nullptr);
}

TEST(HostContract, DestroyingWithoutChildrenLeavesThemFreeStanding)
{
    host::resetDouble();
    XPWidgetID main = XPCreateWidget(0, 100, 100, 0, 1, "main", 1, nullptr, 1);
    XPWidgetID child = XPCreateWidget(10, 90, 90, 10, 1, "child", 0, main, 2);
    XPDestroyWidget(main, 0);
    EXPECT_FALSE(host::isLive(main));
    ASSERT_TRUE(host::isLive(child));
    EXPECT_EQ(host::widget(child)->parent, nullptr);
    XPDestroyWidget(child, 1);
    EXPECT_THAT(host::liveWidgets(), IsEmpty());
    EXPECT_THAT(host::faults(), IsEmpty());
}

} // namespace
