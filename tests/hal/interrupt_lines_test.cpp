// A driven line notes when it rose and when it fell, on the clock it is
// stamped with; driving it to the level it has moves neither stamp.
#include <gtest/gtest.h>

#include "host/hal/clock.h"
#include "host/hal/interrupt_lines.h"

namespace vornix::hal {
namespace {

TEST(InterruptLines, ADrivenLineStampsItsRiseAndItsFall)
{
    VirtualClock clock;
    InterruptLines lines;
    lines.stamp_with(&clock);
    ASSERT_TRUE(lines.connect_driven(3));
    clock.advance(100);
    lines.drive(3, true);
    clock.advance(50);
    lines.drive(3, true);  // already high
    EXPECT_EQ(lines.raised_at(3), 100u);
    clock.advance(25);
    lines.drive(3, false);
    clock.advance(5);
    lines.drive(3, false);
    EXPECT_FALSE(lines.raised(3));
    EXPECT_EQ(lines.raised_at(3), 100u);
    EXPECT_EQ(lines.lowered_at(3), 175u);
    // A sampled line has no stamps: it is as it is now.
    ASSERT_TRUE(lines.connect(4, [] { return true; }));
    EXPECT_EQ(lines.lowered_at(4), clock.now());
}

} // namespace
} // namespace vornix::hal
