// The window's menu handler and widget function called directly, as no well-behaved host
// would call them: a foreign or null item reference, and messages arriving while no window
// is shown. Each must be answered as usual without touching a widget.
#include "HostDouble.h"
#include "loader/DoubleReset.h"
#include "PhaseBlanker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::IsEmpty;

namespace {

TEST(ControlWindowUnit, ForeignOrNullItemReferenceOpensNothing)
{
    host::resetDouble();
    char foreign[] = "PhaseBlankerX";
    PhaseBlankerMenuHandler(nullptr, foreign);
    PhaseBlankerMenuHandler(nullptr, nullptr);
    EXPECT_EQ(PB_MenuItem1, 0);
    EXPECT_THAT(host::callTexts(), IsEmpty());
}

TEST(ControlWindowUnit, MessagesWithoutAWindowTouchNoWidget)
{
    host::resetDouble();
    ASSERT_EQ(PB_MenuItem1, 0);
    EXPECT_EQ(PhaseBlankerHandler(xpMessage_CloseButtonPushed, nullptr, 0, 0), 1);
    EXPECT_EQ(PhaseBlankerHandler(xpMsg_PushButtonPressed, nullptr, 12345, 0), 1);
    EXPECT_EQ(PhaseBlankerHandler(1302, nullptr, 0, 0), 0);
    EXPECT_EQ(PhaseBlankerHandler(-1, nullptr, -1, -1), 0);
    EXPECT_THAT(host::callTexts(), IsEmpty());
    EXPECT_THAT(host::faults(), IsEmpty());
}

} // namespace
