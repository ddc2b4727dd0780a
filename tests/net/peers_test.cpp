/*
 * Puts traffic sources, sinks and reflectors on one simulated Ethernet segment and checks their
 * counters and the exact times of frames. A watcher station on the same segment records what it
 * hears, whoever it is addressed to, with the virtual time. The tests create their peers, start
 * the sources or transmit directly, and drain the clock with run() before reading results. Time
 * moves only when the clock is driven, so expected instants can be computed to the nanosecond.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "host/net/peers.h"

namespace vornix::net {
namespace {

// Must equal the addresses a sink and a reflector take from a default configuration: the tests
// leave those addresses unset and still expect frames sent here to count as theirs.
const MacAddress kSinkAddress{0x02, 0, 0, 0, 0x5E, 0x02};
const MacAddress kReflectorAddress{0x02, 0, 0, 0, 0x5E, 0x03};

struct Arrival {
    hal::Nanoseconds at;
    std::vector<uint8_t> frame;
};

struct PeersFixture : ::testing::Test {
    hal::VirtualClock clock;
    Segment segment{clock};
    std::vector<Arrival> seen;
    // Has to come after the clock, the segment and seen: attaching needs the segment, and the
    // callback uses the other two.
    Segment::StationId watcher =
        segment.attach("watcher", [this](auto f) { seen.push_back({clock.now(), {f.begin(), f.end()}}); });

    void run() { while (clock.run_next()) {} }
    SourceConfig to_sink(uint64_t frames, FrameSizes sizes)
    {
        SourceConfig c;
        c.to = kSinkAddress;
        c.frames = frames;
        c.sizes = sizes;
        return c;
    }
};

TEST_F(PeersFixture, SourceBackToBackFillsTheLineAndTheSinkChecksEveryByte)
{
    TrafficSink sink(segment, {});
    TrafficSource source(clock, segment, to_sink(50, FrameSizes::of(60)));
    source.start();
    run();
    EXPECT_TRUE(source.finished());
    EXPECT_EQ(sink.stats().frames, 50u);
    EXPECT_EQ(sink.stats().to_us, 50u);
    EXPECT_EQ(sink.stats().verified, 50u);
    EXPECT_EQ(sink.stats().lost + sink.stats().corrupt + sink.stats().out_of_order, 0u);
    // Every frame follows the one before after exactly the gap.
    ASSERT_EQ(seen.size(), 50u);
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].at - seen[i - 1].at, wire_time(60) + kInterFrameGap);
    }
}

TEST_F(PeersFixture, SourceAtARateStartsFramesAtFixedInstants)
{
    TrafficSink sink(segment, {});
    SourceConfig c = to_sink(10, FrameSizes::of(100));
    c.frames_per_second = 3000;  // every 333.333 us, rounded per instant from the start
    TrafficSource source(clock, segment, c);
    source.start();
    run();
    ASSERT_EQ(seen.size(), 10u);
    for (size_t i = 0; i < seen.size(); i++) {
        // Adding half of 3000 before dividing rounds to the nearest nanosecond: i = 2 gives
        // 666,667. Counting from i keeps the error from growing; three steps of a rounded 333,333
        // would end at 999,999 instead of 1,000,000.
        hal::Nanoseconds start = hal::Nanoseconds((i * hal::kSecond + 1500) / 3000);
        EXPECT_EQ(seen[i].at, start + wire_time(100)) << i;
    }
    EXPECT_EQ(source.stats().behind, 0u);
}

TEST_F(PeersFixture, SourceAskedForMoreThanTheLineFallsBehindAndMakesUpBackToBack)
{
    SourceConfig c = to_sink(20, FrameSizes::of(1514));
    // Asks for a frame every 10 us, while 1514 bytes hold the line for 1526 * 0.8 = 1220.8 us. The
    // twentieth is due at 190 us, before even the first has ended, so the last pair must be back
    // to back.
    c.frames_per_second = 100000;
    TrafficSource source(clock, segment, c);
    source.start();
    run();
    EXPECT_TRUE(source.finished());
    EXPECT_GT(source.stats().behind, 0u);
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen[19].at - seen[18].at, wire_time(1514) + kInterFrameGap);
}

TEST_F(PeersFixture, SizesStayInsideTheirDistribution)
{
    struct Case {
        const char* name;
        FrameSizes sizes;
        std::set<size_t> allowed;  // empty: any length in [60, 70]
    };
    std::vector<Case> cases{
        {"fixed", FrameSizes::of(1514), {1514}},
        {"uniform", FrameSizes::uniform(60, 70), {}},
        {"weighted", FrameSizes::weighted({{60, 7}, {594, 4}, {1514, 1}, {999, 0}}), {60, 594, 1514}},
    };
    for (const Case& k : cases) {
        seen.clear();
        TrafficSource source(clock, segment, to_sink(300, k.sizes));
        source.start();
        run();
        ASSERT_EQ(seen.size(), 300u) << k.name;
        std::set<size_t> lengths;
        for (const Arrival& a : seen) {
            lengths.insert(a.frame.size());
        }
        if (k.allowed.empty()) {
            EXPECT_EQ(*lengths.begin(), 60u) << k.name;
            EXPECT_EQ(*lengths.rbegin(), 70u) << k.name;
        } else {
            // Equality works both ways: the length with weight 0 must not turn up in 300 frames,
            // and the three others must all turn up.
            EXPECT_EQ(lengths, k.allowed) << k.name;
        }
    }
}

TEST_F(PeersFixture, DestinationKindsReachTheSinkAsThemselves)
{
    TrafficSink sink(segment, {});
    SourceConfig broadcast = to_sink(3, FrameSizes::of(60));
    broadcast.destination = DestinationKind::Broadcast;
    broadcast.stream = 1;
    SourceConfig multicast = to_sink(4, FrameSizes::of(60));
    multicast.destination = DestinationKind::Multicast;
    multicast.groups = {{0x01, 0, 0x5E, 0, 0, 1}, {0x01, 0, 0x5E, 0, 0, 2}};
    multicast.stream = 2;
    TrafficSource a(clock, segment, broadcast);
    TrafficSource b(clock, segment, multicast);
    a.start();
    b.start();
    run();
    EXPECT_EQ(sink.stats().broadcast, 3u);
    EXPECT_EQ(sink.stats().multicast, 4u);
    EXPECT_EQ(sink.stats().to_us, 0u);
    EXPECT_EQ(sink.stats().verified, 7u);
    std::vector<uint8_t> groups;
    for (const Arrival& x : seen) {
        // Broadcast frames begin with 0xFF, so this keeps the multicast ones; byte 5 then shows
        // the two groups used in turn.
        if (x.frame[0] == 0x01) {
            groups.push_back(x.frame[5]);
        }
    }
    EXPECT_EQ(groups, (std::vector<uint8_t>{1, 2, 1, 2}));
}

TEST_F(PeersFixture, SinkCountsLossAndDamagePerStream)
{
    TrafficSink sink(segment, {});
    const MacAddress from{0x02, 0, 0, 0, 0, 9};
    Segment::StationId tx = segment.attach("tx", {});
    auto send = [&](uint32_t stream, uint32_t sequence, bool damage) {
        std::vector<uint8_t> f = build_traffic_frame(kSinkAddress, from, {stream, sequence}, 80);
        if (damage) {
            // Flips one payload bit and leaves the header whole, so the frame still counts as
            // traffic but fails the byte check.
            f[70] ^= 0x01;
        }
        segment.transmit(tx, f);
    };
    send(1, 0, false);
    send(1, 3, false);   // 1 and 2 lost
    send(2, 0, true);
    send(1, 2, false);   // late
    run();
    EXPECT_EQ(sink.stats().traffic, 4u);
    EXPECT_EQ(sink.stats().verified, 3u);
    EXPECT_EQ(sink.stats().corrupt, 1u);
    // The jump from 0 to 3 on stream 1 counts two as lost. When 2 arrives after all, it counts as
    // out of order and the loss stays at 2.
    EXPECT_EQ(sink.stats().lost, 2u);
    EXPECT_EQ(sink.stats().out_of_order, 1u);
}

TEST_F(PeersFixture, ReflectorSendsFramesForItBackToTheirSender)
{
    Reflector reflector(clock, segment, {});
    SourceConfig c = to_sink(5, FrameSizes::of(200));
    c.to = kReflectorAddress;
    TrafficSource source(clock, segment, c);
    TrafficSource other(clock, segment, to_sink(2, FrameSizes::of(60)));  // not for the reflector
    source.start();
    other.start();
    run();
    EXPECT_EQ(reflector.stats().received, 5u);
    EXPECT_EQ(reflector.stats().reflected, 5u);
    EXPECT_EQ(reflector.stats().ignored, 2u);
    std::vector<Arrival> back;
    for (const Arrival& a : seen) {
        // Bytes 6 to 11 hold the source address. The watcher also hears the seven frames of the
        // two sources, so this keeps only what the reflector sent.
        if (std::equal(a.frame.begin() + 6, a.frame.begin() + 12, kReflectorAddress.begin())) {
            back.push_back(a);
        }
    }
    ASSERT_EQ(back.size(), 5u);
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_TRUE(std::equal(c.address.begin(), c.address.end(), back[i].frame.begin()));
        std::optional<TrafficId> id = parse_traffic_id(back[i].frame);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->sequence, i);
        EXPECT_TRUE(traffic_bytes_match(*id, kTrafficHeader, std::span(back[i].frame).subspan(kTrafficHeader)));
    }
}

TEST_F(PeersFixture, ReflectorHoldsOnlyItsQueueAndDropsTheRest)
{
    ReflectorConfig rc;
    // Eight 60-byte frames take 460.8 us plus seven gaps, so no place in the queue frees up before
    // the last arrives: three are held, five dropped.
    rc.turnaround = 10 * hal::kMillisecond;  // longer than the whole burst
    rc.queue = 3;
    Reflector reflector(clock, segment, rc);
    SourceConfig c = to_sink(8, FrameSizes::of(60));
    c.to = kReflectorAddress;
    TrafficSource source(clock, segment, c);
    source.start();
    run();
    EXPECT_EQ(reflector.stats().received, 8u);
    EXPECT_EQ(reflector.stats().reflected, 3u);
    EXPECT_EQ(reflector.stats().dropped, 5u);
}

TEST_F(PeersFixture, APeerThatGoesWithAFrameOnTheLineLeavesNothingBehind)
{
    {
        TrafficSource source(clock, segment, to_sink(0, FrameSizes::of(1514)));
        source.start();
        // Stops at 610.4 us of 1220.8, so the frame is still on the line when the block ends and
        // the source is destroyed.
        clock.advance(wire_time(1514) / 2);
    }
    run();  // no completion may reach the source that went
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(segment.stats().aborted, 1u);
}

} // namespace
} // namespace vornix::net
