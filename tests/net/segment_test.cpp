/*
 * Drives a shared Ethernet segment under a virtual clock and checks when each station hears which
 * frame, to the nanosecond. A transmit call puts the frame on the line or queues it; nothing
 * arrives until the clock is run, which fires the receivers and completion callbacks in time
 * order. Expected times are sums of wire time, propagation delay and inter-frame gap. The capture
 * tests hang a writer on the segment as a sink, read the file back, and play captures onto a fresh
 * segment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/net/pcap_capture.h"
#include "host/net/pcap_player.h"
#include "host/net/segment.h"

namespace vornix::net {
namespace {

// The first byte is the tag itself, which the tests use to tell frames apart. The rest count up
// from it, so a lost or moved byte shows in a comparison.
std::vector<uint8_t> frame_of(size_t n, uint8_t tag)
{
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; i++) {
        // The cast wraps modulo 256: with tag 5, offset 251 holds 0 again.
        f[i] = static_cast<uint8_t>(tag + i);
    }
    return f;
}

struct Arrival {
    hal::Nanoseconds at;
    std::vector<uint8_t> frame;
};

// Member order matters: the segment is built on the clock, and the station callbacks write to the
// arrival lists, so each is declared after what it uses. The callbacks copy the frame's bytes and
// stamp them with the clock's time at delivery.
struct SegmentFixture : ::testing::Test {
    hal::VirtualClock clock;
    Segment segment{clock};
    std::vector<Arrival> at_a, at_b, at_c;
    Segment::StationId a = segment.attach("a", [this](auto f) { at_a.push_back({clock.now(), {f.begin(), f.end()}}); });
    Segment::StationId b = segment.attach("b", [this](auto f) { at_b.push_back({clock.now(), {f.begin(), f.end()}}); });
    Segment::StationId c = segment.attach("c", [this](auto f) { at_c.push_back({clock.now(), {f.begin(), f.end()}}); });

    // Runs events until none is left, including those that the events themselves schedule, such as
    // a reply or a retry.
    void run() { while (clock.run_next()) {} }
};

TEST_F(SegmentFixture, FrameReachesEveryOtherStationAfterItsWireTime)
{
    auto f = frame_of(60, 1);
    bool done = false;
    hal::Nanoseconds done_at = 0;
    // The callback takes its own time, so the test can show that the sender's completion and the
    // delivery fall on the same instant.
    segment.transmit(a, f, [&] { done = true; done_at = clock.now(); });
    run();
    EXPECT_TRUE(at_a.empty());
    ASSERT_EQ(at_b.size(), 1u);
    ASSERT_EQ(at_c.size(), 1u);
    EXPECT_EQ(at_b[0].frame, f);
    // 8 preamble + 60 + 4 FCS bytes at 0.8 us each.
    EXPECT_EQ(at_b[0].at, 72u * 800u);
    EXPECT_TRUE(done);
    EXPECT_EQ(done_at, at_b[0].at);
    EXPECT_EQ(segment.stats().frames, 1u);
    EXPECT_EQ(segment.stats().bytes, 60u);
}

// A station that finds the line busy defers until it hears the carrier
// end, then waits out the gap.
TEST_F(SegmentFixture, BusyLineMakesAStationDeferUntilTheGapAfterTheCarrier)
{
    segment.transmit(a, frame_of(100, 1));
    // The 100-byte frame holds the line for 112 bytes at 0.8 us, 89.6 us in all, so at 10 us
    // station b is well inside it.
    clock.advance(10 * hal::kMicrosecond);
    segment.transmit(b, frame_of(1514, 2));
    run();
    ASSERT_EQ(at_c.size(), 2u);
    hal::Nanoseconds first_end = wire_time(100);
    EXPECT_EQ(at_c[0].at, first_end);
    EXPECT_EQ(at_c[1].frame, frame_of(1514, 2));
    // The deferring station hears the carrier end one propagation delay after the sender stops,
    // and counts its gap from there.
    EXPECT_EQ(at_c[1].at, first_end + kDefaultPropagation + kInterFrameGap + wire_time(1514));
    EXPECT_EQ(segment.stats().deferrals, 1u);
    EXPECT_EQ(segment.stats().collisions, 0u);
    // The sender of a frame does not hear itself; the others do.
    EXPECT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_a.size(), 1u);
}

// A station sending back to back counts its gap from its own end; one that
// waited for the same end counts from hearing it, so the first one's
// carrier reaches it late in its gap, unheeded: they collide, and the
// backoff lets both through. Nobody captures the line for good.
TEST_F(SegmentFixture, BackToBackSenderDoesNotCaptureTheLine)
{
    // Tags 0 to 19 stay clear of 0xB0, so the first byte is enough to find b's frame among the
    // arrivals.
    for (uint8_t i = 0; i < 20; i++) {
        segment.transmit(a, frame_of(60, i));
    }
    clock.advance(10 * hal::kMicrosecond);
    segment.transmit(b, frame_of(60, 0xB0));
    run();
    ASSERT_EQ(at_c.size(), 21u);
    // Each of the two parties counts a collision, so a single meeting on the line already gives 2.
    EXPECT_GE(segment.stats().collisions, 2u);
    auto b_at = std::find_if(at_c.begin(), at_c.end(), [](const Arrival& x) { return x.frame[0] == 0xB0; });
    ASSERT_NE(b_at, at_c.end());
    // Index 20 is the last of the 21 arrivals; anything below it means that at least one of a's
    // frames came after b's.
    EXPECT_LT(b_at - at_c.begin(), 20) << "b got the line before a had sent everything";
}

TEST_F(SegmentFixture, ReplyFromInsideAReceiverWaitsForTheGapOnce)
{
    // The lambda refers to the variable its own attach call initialises. That works because the
    // receiver first runs when the clock does, after the id has been assigned.
    Segment::StationId echo = segment.attach("echo", [&](auto f) {
        if (f[0] == 1) {
            segment.transmit(echo, frame_of(60, 9));
        }
    });
    segment.transmit(a, frame_of(60, 1));
    run();
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].frame, frame_of(60, 9));
    EXPECT_EQ(at_a[0].at, wire_time(60) + kDefaultPropagation + kInterFrameGap + wire_time(60));
    EXPECT_EQ(segment.stats().frames, 2u);
}

TEST(PcapCapture, RoundTripsFramesAndVirtualTimestamps)
{
    std::string path = ::testing::TempDir() + "vornix_capture_test.pcap";
    hal::VirtualClock clock;
    Segment segment(clock);
    auto a = segment.attach("a", {});
    segment.attach("b", {});
    {
        PcapWriter writer(path);
        ASSERT_TRUE(writer.ok()) << writer.error();
        // The segment outlives the writer, so the sink has to be removed before the inner scope
        // destroys it. The scope also ends the writer before the file is read back.
        segment.add_sink(&writer);
        segment.transmit(a, frame_of(60, 5));
        segment.transmit(a, frame_of(1514, 6));
        while (clock.run_next()) {}
        segment.remove_sink(&writer);
        EXPECT_EQ(writer.frames_written(), 2u);
    }
    std::vector<CapturedFrame> frames;
    std::string error;
    ASSERT_TRUE(read_pcap(path, frames, error)) << error;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, frame_of(60, 5));
    EXPECT_EQ(frames[1].bytes, frame_of(1514, 6));
    // Microsecond timestamps from the virtual clock.
    EXPECT_EQ(frames[0].time, wire_time(60) / 1000 * 1000);
    // Dividing and multiplying by 1000 drops what is below a microsecond: the first frame's 57600
    // ns reads back as 57000.
    EXPECT_EQ(frames[1].time, (wire_time(60) + kInterFrameGap + wire_time(1514)) / 1000 * 1000);

    // tcpdump reads the file and sees both frames.
    std::string cmd = "tcpdump -nn -tt -r " + path + " 2>/dev/null | grep -c '^[0-9]'";
    // With -tt each packet line begins with its timestamp, so counting the lines that start with a
    // digit counts packets.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    // The pipeline's status is that of grep, which is 0 when it matched at least one line.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::stoi(line), 2);
    std::remove(path.c_str());
}

TEST(PcapCapture, ReadReportsAMissingFile)
{
    std::vector<CapturedFrame> frames;
    std::string error;
    EXPECT_FALSE(read_pcap("/nonexistent/none.pcap", frames, error));
    EXPECT_FALSE(error.empty());
}

// The player reads as it plays: a burst goes out back to back, exactly as
// the whole capture queued at once would, a gap is kept.
TEST(PcapCapture, ThePlayerKeepsTheSpacingAndPlaysABurstBackToBack)
{
    std::string path = testing::TempDir() + "player.pcap";
    {
        PcapWriter writer(path);
        writer.frame(0, frame_of(60, 1));
        writer.frame(0, frame_of(1514, 2));
        writer.frame(1, frame_of(60, 3));  // behind the long one
        writer.frame(5 * hal::kMillisecond, frame_of(60, 4));
        ASSERT_TRUE(writer.finish()) << writer.error();
    }
    std::vector<hal::Nanoseconds> played, queued;
    // Both passes play the same file at the same start time, once through the player and once
    // through replay, and must give identical arrival times. Each pass has its own clock and
    // segment so that nothing carries over.
    for (bool streamed : {true, false}) {
        hal::VirtualClock clock;
        Segment segment(clock);
        auto player_station = segment.attach("player", {});
        std::vector<hal::Nanoseconds>& arrivals = streamed ? played : queued;
        segment.attach("rx", [&](auto) { arrivals.push_back(clock.now()); });
        PcapReader reader(path);
        PcapPlayer player(clock, segment, player_station, reader);
        std::vector<CapturedFrame> frames;
        std::string error;
        ASSERT_TRUE(read_pcap(path, frames, error)) << error;
        if (streamed) {
            player.start(10 * hal::kMicrosecond);
        } else {
            replay(clock, segment, player_station, frames, 10 * hal::kMicrosecond);
        }
        while (clock.run_next()) {}
        // In the second pass the player exists but is not started, so it must not report that it
        // is done.
        EXPECT_EQ(player.done(), streamed);
    }
    ASSERT_EQ(played.size(), 4u);
    EXPECT_EQ(played, queued);
    EXPECT_EQ(played[0], 10 * hal::kMicrosecond + wire_time(60));
    EXPECT_EQ(played[1], played[0] + kInterFrameGap + wire_time(1514));
    // By 5 ms the burst has long left the line, so the fourth frame goes out at its captured
    // offset without waiting.
    EXPECT_EQ(played[3], 10 * hal::kMicrosecond + 5 * hal::kMillisecond + wire_time(60));
    std::remove(path.c_str());
}

// The format's seconds are 32 bits: a later time would wrap to 1970.
TEST(PcapCapture, ATimePastTheFormatsLastSecondIsAnError)
{
    std::string path = testing::TempDir() + "late.pcap";
    PcapWriter writer(path);
    writer.frame(hal::Nanoseconds(UINT32_MAX) * hal::kSecond, frame_of(60, 1));
    EXPECT_TRUE(writer.ok());
    // The conversion comes before the addition, since UINT32_MAX + 1 in 32 bits would wrap to 0.
    // The refused frame is not counted, and the error stays: finish() fails as well.
    writer.frame((hal::Nanoseconds(UINT32_MAX) + 1) * hal::kSecond, frame_of(60, 2));
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(writer.frames_written(), 1u);
    EXPECT_FALSE(writer.finish());
    std::remove(path.c_str());
}

TEST(PcapCapture, ReplayKeepsTheCapturedSpacing)
{
    hal::VirtualClock clock;
    Segment segment(clock);
    auto player = segment.attach("player", {});
    std::vector<hal::Nanoseconds> arrivals;
    segment.attach("rx", [&](auto) { arrivals.push_back(clock.now()); });
    // The capture starts at 1000 s, yet the first frame is due at 10 us: replay keeps the
    // differences between times, not the times. The second, 500 us later, is due at 510 us, when
    // the first has left the line.
    std::vector<CapturedFrame> frames{{1000 * hal::kSecond, frame_of(60, 1)},
                                      {1000 * hal::kSecond + 500 * hal::kMicrosecond, frame_of(60, 2)}};
    replay(clock, segment, player, frames, 10 * hal::kMicrosecond);
    while (clock.run_next()) {}
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0], 10 * hal::kMicrosecond + wire_time(60));
    EXPECT_EQ(arrivals[1], 510 * hal::kMicrosecond + wire_time(60));
}

} // namespace
} // namespace vornix::net

namespace vornix::net {
namespace {

// Covers both states a frame can be in when its station aborts: partly sent and still queued.
// Neither runs to completion, and the line must become usable for the others.
TEST_F(SegmentFixture, AbortCutsTheFrameOnTheLineAndWithdrawsTheWaitingOnes)
{
    bool done_called = false;
    segment.transmit(a, frame_of(1514, 1), [&] { done_called = true; });
    segment.transmit(a, frame_of(60, 3));
    clock.advance(10 * hal::kMicrosecond);
    segment.transmit(b, frame_of(60, 2));  // defers behind a's frame
    // The clock now stands at 100 us, while the 1514-byte frame would need 1220.8 us, so the abort
    // lands in the middle of it.
    clock.advance(90 * hal::kMicrosecond);
    segment.abort(a);
    run();
    EXPECT_FALSE(done_called);
    // Only b's frame crossed, one gap after the cut was heard.
    ASSERT_EQ(at_c.size(), 1u);
    EXPECT_EQ(at_c[0].frame, frame_of(60, 2));
    EXPECT_EQ(at_c[0].at, 100 * hal::kMicrosecond + kDefaultPropagation + kInterFrameGap + wire_time(60));
    // One for the frame cut on the line and one for the frame that was still waiting.
    EXPECT_EQ(segment.stats().aborted, 2u);
    EXPECT_EQ(segment.stats().frames, 1u);
}

} // namespace
} // namespace vornix::net
