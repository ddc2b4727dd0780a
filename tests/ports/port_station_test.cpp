// What a port lets onto the wire from outside, and what it hands out.
#include <gtest/gtest.h>

#include "host/hal/clock.h"
#include "host/net/segment.h"
#include "tests/ports/fake_port.h"

namespace vornix::ports_test {
namespace {

// A station named listener records whatever other stations put on the segment. Members are built
// in order, so the clock must precede the segment, and on_wire must precede the callback that
// fills it.
struct PortFixture : ::testing::Test {
    hal::VirtualClock clock;
    net::Segment segment{clock};
    std::vector<std::vector<uint8_t>> on_wire;
    net::Segment::StationId listener =
        segment.attach("listener", [this](std::span<const uint8_t> f) { on_wire.emplace_back(f.begin(), f.end()); });

    // Runs events until none are left, moving virtual time without real waiting. An event that
    // kept rescheduling itself would never let this return.
    void drain_wire() { while (clock.run_next()) {} }
};

struct SizeCase {
    size_t size;
    bool reaches_wire;
    bool padded;
};

// The sizes sit on both sides of each limit: 13 and 14 for the shortest accepted frame, 59 and 60
// for padding, 1514 and 1515 for the longest.
TEST_F(PortFixture, FramesFromOutsideAreCheckedBySize)
{
    const SizeCase cases[] = {{0, false, false},   {1, false, false},     {13, false, false},   {14, true, true},
                              {42, true, true},    {59, true, true},      {60, true, false},    {61, true, false},
                              {1514, true, false}, {1515, false, false},  {1600, false, false}, {9000, false, false}};
    FakePort port(segment);
    uint64_t short_drops = 0, long_drops = 0, padded = 0;
    for (const SizeCase& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        on_wire.clear();
        auto frame = test_frame(c.size, uint8_t(c.size));
        // Size 0 is a real case: on a datagram socket an empty message is delivered as a read of 0
        // bytes, which must count as a short frame and not as the end of the outside.
        ASSERT_TRUE(port.inject(frame));
        EXPECT_TRUE(port.pump());
        // pump() only queues the frame; it reaches the listener when the clock runs.
        drain_wire();
        if (!c.reaches_wire) {
            EXPECT_TRUE(on_wire.empty());
            (c.size < net::kMinOutsideFrame ? short_drops : long_drops)++;
        } else {
            ASSERT_EQ(on_wire.size(), 1u);
            auto expected = frame;
            if (c.padded) {
                expected.resize(net::kMinWireFrame, 0);
                padded++;
            }
            EXPECT_EQ(on_wire[0], expected);
        }
        EXPECT_EQ(port.counters().dropped_short, short_drops);
        EXPECT_EQ(port.counters().dropped_long, long_drops);
        EXPECT_EQ(port.counters().padded_in, padded);
    }
    EXPECT_EQ(port.counters().frames_in, 6u);
    // Bytes are counted as they arrived, before padding: 14, 42 and 59 go in as they are, not as
    // 60 each, giving 1750.
    EXPECT_EQ(port.counters().bytes_in, 14u + 42 + 59 + 60 + 61 + 1514);
    EXPECT_EQ(port.queued(), 0u);
}

// Frames are tagged 0 to 24. The first pump reads 0 to 9, keeps 0 to 3 and drops the rest; the
// second reads 10 to 19 and keeps 10 to 13. The last five stay unread in the socket.
TEST_F(PortFixture, OnePumpReadsABoundedNumberAndTheWireQueueIsBounded)
{
    net::PortLimits limits;
    limits.frames_per_wakeup = 10;
    limits.queue_frames = 4;
    FakePort port(segment, limits);
    for (int i = 0; i < 25; i++) {
        ASSERT_TRUE(port.inject(test_frame(100, uint8_t(i))));
    }
    // First wakeup: ten read, four queued for the wire, six dropped.
    port.pump();
    EXPECT_EQ(port.counters().frames_in, 4u);
    EXPECT_EQ(port.counters().dropped_queue_full, 6u);
    EXPECT_EQ(port.queued(), 4u);
    // Once the wire has carried them the queue takes frames again.
    drain_wire();
    EXPECT_EQ(port.queued(), 0u);
    ASSERT_EQ(on_wire.size(), 4u);
    EXPECT_EQ(on_wire[3], test_frame(100, 3));
    port.pump();
    EXPECT_EQ(port.counters().frames_in, 8u);
    EXPECT_EQ(port.counters().dropped_queue_full, 12u);
    drain_wire();
    // The fifth frame on the wire is number 10, which shows that 4 to 9 were discarded and not
    // held back for later.
    EXPECT_EQ(on_wire[4], test_frame(100, 10));
}

TEST_F(PortFixture, EveryFrameOnTheWireGoesOutAndAFullOutsideDropsWithoutWaiting)
{
    FakePort port(segment);
    auto a = test_frame(60, 1), b = test_frame(1514, 2);
    segment.transmit(listener, a);
    segment.transmit(listener, b);
    drain_wire();
    // Also empties the outside's end of the socket, so the flood below starts with nothing waiting
    // there.
    auto taken = port.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], a);
    EXPECT_EQ(taken[1], b);
    EXPECT_EQ(port.counters().frames_out, 2u);
    EXPECT_EQ(port.counters().bytes_out, 60u + 1514);
    // The outside stops reading: its socket fills, the port drops and counts.
    for (int i = 0; i < 2000; i++) {
        segment.transmit(listener, b);
    }
    drain_wire();
    EXPECT_GT(port.counters().dropped_out, 0u);
    // Each frame is accounted for once, as sent or dropped: the first 2 plus the 2000 of the
    // flood. A full socket counts as a drop, not as a write error.
    EXPECT_EQ(port.counters().frames_out + port.counters().dropped_out, 2002u);
    EXPECT_EQ(port.counters().write_errors, 0u);
}

TEST_F(PortFixture, FramesFromThePortAreNotEchoedBack)
{
    FakePort port(segment);
    ASSERT_TRUE(port.inject(test_frame(200, 5)));
    port.pump();
    drain_wire();
    EXPECT_EQ(on_wire.size(), 1u);
    // The two directions of the socket pair are separate, so the injected frame could appear here
    // only if the port had sent it back out.
    EXPECT_TRUE(port.taken().empty());
}

} // namespace
} // namespace vornix::ports_test
