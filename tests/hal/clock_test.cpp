// The virtual clock: time order, same-time order, cancelling, advancing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/hal/clock.h"

namespace vornix::hal {
namespace {

// Drives a VirtualClock by hand and checks which callbacks it ran, in what order and at what time.
// The callbacks append to one shared log, and those set up through at() add the clock's reading at
// the moment they fire, so comparing one vector checks order and time together. Time moves when a
// test calls run_next(), which goes on to the next event, or advance(), which covers a given
// distance.
struct ClockTest : ::testing::Test {
    VirtualClock clock;
    std::vector<std::string> fired;
    void at(Nanoseconds when, std::string name)
    {
        clock.schedule_at(when, [this, name] { fired.push_back(name + "@" + std::to_string(clock.now())); });
    }
};

TEST_F(ClockTest, EventsFireInTimeOrderThenInSchedulingOrder)
{
    // Scheduled out of time order on purpose; "c" and "d" share 300, so only their scheduling
    // order can put "c" first.
    at(300, "c");
    at(100, "a");
    at(300, "d");
    at(200, "b");
    while (clock.run_next()) {
    }
    EXPECT_EQ(fired, (std::vector<std::string>{"a@100", "b@200", "c@300", "d@300"}));
    EXPECT_EQ(clock.now(), 300u);
    EXPECT_FALSE(clock.run_next());
}

TEST_F(ClockTest, CancelledEventNeverFiresAndCancelReportsWhetherItWasPending)
{
    auto id = clock.schedule_after(50, [this] { fired.push_back("x"); });
    at(60, "y");
    EXPECT_TRUE(clock.cancel(id));
    EXPECT_FALSE(clock.cancel(id));
    clock.advance(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"y@60"}));
    EXPECT_EQ(clock.pending_events(), 0u);
}

// Events are kept in reused places: an id whose event fired or went must
// never reach the event that took its place, and cancelling in the middle
// keeps the order of the rest.
TEST_F(ClockTest, AnOldIdNeverCancelsTheEventThatReusedItsPlace)
{
    auto old = clock.schedule_after(10, [this] { fired.push_back("old"); });
    // Ends exactly on the due time, which still counts as due: "old" has fired before "fresh" is
    // scheduled.
    clock.advance(10);
    auto fresh = clock.schedule_after(10, [this] { fired.push_back("fresh"); });
    EXPECT_FALSE(clock.cancel(old));
    std::vector<VirtualClock::EventId> ids;
    for (int i = 0; i < 20; i++) {
        // Five due times from 100 to 128, four events on each; 0, 5, 10 and 15 share 100.
        ids.push_back(clock.schedule_at(100 + 7 * (i % 5), [this, i] { fired.push_back(std::to_string(i)); }));
    }
    for (int i = 0; i < 20; i += 3) {
        EXPECT_TRUE(clock.cancel(ids[i]));
    }
    while (clock.run_next()) {
    }
    std::vector<std::string> expected{"old", "fresh"};
    // r stands for a due time and i walks its events in scheduling order. At 100, events 0 and 15
    // were cancelled, which leaves 5 and 10.
    for (int r = 0; r < 5; r++) {
        for (int i = r; i < 20; i += 5) {
            if (i % 3 != 0) {
                expected.push_back(std::to_string(i));
            }
        }
    }
    EXPECT_EQ(fired, expected);
    EXPECT_FALSE(clock.cancel(fresh));
}

TEST_F(ClockTest, AdvanceFiresWhatFallsDueOnTheWayIncludingEventsScheduledMeanwhile)
{
    clock.schedule_at(100, [this] {
        fired.push_back("first@" + std::to_string(clock.now()));
        // Due at 150, still inside the running advance to 200, so the same call must fire it; the
        // one at 600 has to wait.
        at(clock.now() + 50, "chained");
        at(clock.now() + 500, "later");
    });
    clock.advance(200);
    EXPECT_EQ(fired, (std::vector<std::string>{"first@100", "chained@150"}));
    EXPECT_EQ(clock.now(), 200u);
    EXPECT_EQ(clock.next_event_time(), 600u);
}

TEST_F(ClockTest, EventScheduledInThePastFiresNow)
{
    clock.advance(1000);
    at(10, "late");
    // A due time already past is raised to the present: 10 becomes 1000, so the clock never runs
    // backwards.
    EXPECT_EQ(clock.next_event_time(), 1000u);
    clock.advance(0);
    EXPECT_EQ(fired, (std::vector<std::string>{"late@1000"}));
}

// A pacer with a step sees a long advance (a stall of milliseconds) at
// least every step, with the events on the way fired at their times.
TEST_F(ClockTest, APacerWithAStepSeesALongAdvanceInSteps)
{
    std::vector<Nanoseconds> seen;
    clock.set_pacer([this, &seen] { seen.push_back(clock.now()); }, 250);
    at(600, "inside");
    clock.advance(1000);
    EXPECT_EQ(seen, (std::vector<Nanoseconds>{250, 500, 750, 1000}));
    EXPECT_EQ(fired, (std::vector<std::string>{"inside@600"}));
    seen.clear();
    clock.advance(100);  // shorter than a step: one look
    EXPECT_EQ(seen, (std::vector<Nanoseconds>{1100}));
    clock.set_pacer({});
    seen.clear();
    clock.advance(1000);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(clock.now(), 2100u);
}

} // namespace
} // namespace vornix::hal
