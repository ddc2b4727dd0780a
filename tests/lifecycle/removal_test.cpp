// A card that goes away under a running adapter: every port of its window
// floats to 0xFF. The deferred handler must not take that for a status with
// every event set and serve it for ever. (The card pulled during traffic,
// halted, reinserted and initialized again: tests/soak/removal_test.cpp.)
#include "tests/transmit/station_fixture.h"

namespace vornix {
namespace {

using fixture::Bytes;
using fixture::Station;

TEST(CardRemoval, DeferredHandlerStopsAtAStatusOfAllOnes)
{
    Station s;
    Bytes frame = s.incoming(100, 1);
    s.board().receive_from_wire(frame);
    s.board().faults().remove_card();
    // Were the handler to serve all ones, the card coming back a second
    // later is what would end it.
    bool back = false;
    hal::VirtualClock::EventId rescue = s.m.clock().schedule_after(hal::kSecond, [&] {
        back = true;
        s.board().faults().remove_card(false);
    });
    s.start_trace();
    hal::Nanoseconds before = s.m.clock().now();
    s.m.wrapper().dispatcher().handle_interrupt(s.adapter());
    hal::Nanoseconds took = s.m.clock().now() - before;
    s.m.clock().cancel(rescue);

    EXPECT_FALSE(back) << "the handler ran " << took / hal::kMicrosecond << " us, until the card came back";
    std::vector<hal::TraceRecord> t = s.trace();
    ASSERT_EQ(t.size(), 1u) << "one status read, nothing acknowledged";
    EXPECT_FALSE(t[0].write);
    EXPECT_EQ(t[0].offset, uint32_t(NIC_ISR));
    EXPECT_EQ(s.a->PendingInterrupts, 0);

    // Back in its slot, the card interrupts for the frame it holds, and
    // nothing of the floating status is left to serve.
    s.board().faults().remove_card(false);
    ASSERT_TRUE(s.run_idle());
    ASSERT_EQ(s.protocol.indications.size(), 1u);
    EXPECT_EQ(s.protocol.indications[0].header, Bytes(frame.begin(), frame.begin() + 14));
    EXPECT_EQ(s.problems(), "");
}

} // namespace
} // namespace vornix
