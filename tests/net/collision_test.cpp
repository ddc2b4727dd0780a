// The shared medium: stations that start within the propagation delay of
// each other collide, send their jam and back off; sixteen attempts give a
// frame up; a segment longer than the rules shows late collisions. A
// sender that supplies its bytes at the end sees each attempt start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/net/segment.h"

namespace vornix::net {
namespace {

std::vector<uint8_t> frame_of(size_t n, uint8_t tag)
{
    std::vector<uint8_t> f(n, tag);
    return f;
}

// A controller-like sender: counts attempts and keeps what the segment said.
struct RecordingSender : wire::Frame {
    std::vector<uint8_t> payload;
    std::vector<hal::Nanoseconds> attempts;
    unsigned collided_count = 0;
    bool done = false;
    wire::Outcome outcome;
    size_t length() const override { return payload.size(); }
    void attempt(hal::Nanoseconds data_at) override { attempts.push_back(data_at); }
    void collided() override { collided_count++; }
    std::span<const uint8_t> bytes() override { return payload; }
    void finished(const wire::Outcome& o) override
    {
        done = true;
        outcome = o;
    }
};

struct Medium {
    explicit Medium(SegmentConfig config = {}) : segment(clock, config) {}
    hal::VirtualClock clock;
    Segment segment{clock};
    std::vector<std::vector<uint8_t>> heard;
    std::vector<hal::Nanoseconds> carriers;
    Segment::StationId a = segment.attach("a", {});
    Segment::StationId b = segment.attach("b", {});
    Segment::StationId listener = segment.attach(
        "listener", [this](auto f) { heard.emplace_back(f.begin(), f.end()); },
        [this](hal::Nanoseconds ends) { carriers.push_back(ends); });
    void run()
    {
        while (clock.run_next()) {
        }
    }
};

TEST(Collisions, StationsStartingTogetherCollideBackOffAndBothFramesGetThrough)
{
    Medium m;
    RecordingSender sa, sb;
    sa.payload = frame_of(300, 0xA);
    sb.payload = frame_of(300, 0xB);
    m.segment.transmit(m.a, sa);
    m.segment.transmit(m.b, sb);
    m.run();
    ASSERT_TRUE(sa.done && sb.done);
    EXPECT_TRUE(sa.outcome.sent && sb.outcome.sent);
    EXPECT_GE(sa.outcome.collisions, 1u);
    EXPECT_GE(sb.outcome.collisions, 1u);
    EXPECT_EQ(sa.collided_count, sa.outcome.collisions);
    EXPECT_EQ(sa.attempts.size(), sa.outcome.collisions + 1u) << "every attempt reads the frame anew";
    EXPECT_EQ(sa.attempts[0], kPreambleTime);
    EXPECT_FALSE(sa.outcome.late_collision);
    // The fragments reach nobody; each frame arrives once, whole.
    ASSERT_EQ(m.heard.size(), 2u);
    EXPECT_NE(m.heard[0], m.heard[1]);
    EXPECT_EQ(m.segment.stats().frames, 2u);
    EXPECT_EQ(m.segment.stats().collisions, sa.outcome.collisions + sb.outcome.collisions);
    EXPECT_GT(m.carriers.size(), 2u) << "the listener heard every attempt begin";
}

TEST(Collisions, TheBackoffIsSeededSoRunsRepeat)
{
    auto run_once = [](uint64_t seed) {
        Medium m(SegmentConfig{.seed = seed});
        RecordingSender sa, sb;
        sa.payload = frame_of(100, 1);
        sb.payload = frame_of(100, 2);
        m.segment.transmit(m.a, sa);
        m.segment.transmit(m.b, sb);
        m.run();
        return std::vector<hal::Nanoseconds>{sa.attempts.back(), sb.attempts.back(), m.clock.now()};
    };
    EXPECT_EQ(run_once(7), run_once(7));
    bool any_differs = false;
    for (uint64_t seed = 1; seed < 8; seed++) {
        any_differs = any_differs || run_once(seed) != run_once(seed + 100);
    }
    EXPECT_TRUE(any_differs);
}

// The jam: each party stops after its preamble and 32 bits of jam once the
// other's signal has reached it; the line is free a propagation delay later.
TEST(Collisions, AColliderJamsThenLeavesTheLine)
{
    Medium m(SegmentConfig{.backoff = [n = 0u](unsigned) mutable { return n++ % 2; }});
    RecordingSender sa, sb;
    sa.payload = frame_of(1000, 1);
    sb.payload = frame_of(1000, 2);
    m.segment.transmit(m.a, sa);
    m.clock.advance(1 * hal::kMicrosecond);
    m.segment.transmit(m.b, sb);
    // a hears b at 1 + 2 us: inside its preamble, so it jams after it.
    m.clock.advance(kPreambleTime + kJamTime - 1);
    EXPECT_TRUE(m.segment.busy());
    m.clock.advance(kPreambleTime);
    EXPECT_EQ(sa.collided_count, 1u);
    EXPECT_EQ(sb.collided_count, 1u);
    EXPECT_FALSE(m.segment.busy());
    m.run();
    EXPECT_EQ(m.heard.size(), 2u);
}

TEST(Collisions, SixteenAttemptsGiveTheFrameUp)
{
    // Backoff draws that always coincide: the two stations meet every time.
    Medium m(SegmentConfig{.backoff = [](unsigned) { return 0u; }});
    RecordingSender sa;
    sa.payload = frame_of(200, 1);
    bool peer_done = false;
    m.segment.transmit(m.a, sa);
    m.segment.transmit(m.b, frame_of(200, 2), [&] { peer_done = true; });
    m.run();
    ASSERT_TRUE(sa.done);
    EXPECT_FALSE(sa.outcome.sent);
    EXPECT_EQ(sa.outcome.collisions, kAttemptLimit);
    EXPECT_EQ(sa.attempts.size(), kAttemptLimit);
    EXPECT_TRUE(peer_done) << "a copied frame's done runs when it is given up too";
    EXPECT_TRUE(m.heard.empty());
    EXPECT_EQ(m.segment.stats().excessive, 2u);
    EXPECT_EQ(m.segment.queued(), 0u);
}

// Sinks are told of each attempt that collided, as its station saw it:
// both stations' sixteen, numbered, the last given up.
struct AttemptSink : FrameSink {
    std::vector<CollidedAttempt> seen;
    std::vector<std::string> stations;
    size_t frames = 0;
    void frame(hal::Nanoseconds, std::span<const uint8_t>) override { frames++; }
    void collided(const CollidedAttempt& a) override
    {
        seen.push_back(a);
        stations.emplace_back(a.station);
    }
};

TEST(Collisions, ASinkSeesEveryCollidedAttempt)
{
    Medium m(SegmentConfig{.backoff = [](unsigned) { return 0u; }});
    AttemptSink sink;
    m.segment.add_sink(&sink);
    m.segment.transmit(m.a, frame_of(200, 1));
    m.segment.transmit(m.b, frame_of(200, 2));
    m.run();
    m.segment.remove_sink(&sink);
    ASSERT_EQ(sink.seen.size(), 2 * kAttemptLimit);
    EXPECT_EQ(sink.seen.size(), m.segment.stats().collisions);
    EXPECT_EQ(sink.frames, 0u);
    std::map<std::string, unsigned> last;
    for (size_t i = 0; i < sink.seen.size(); i++) {
        const CollidedAttempt& a = sink.seen[i];
        const std::string& station = sink.stations[i];
        EXPECT_TRUE(station == "a" || station == "b") << station;
        EXPECT_LE(a.start, a.heard);
        EXPECT_LT(a.heard, a.stop);
        EXPECT_GE(a.stop - a.start, kPreambleTime + kJamTime) << "the jam follows the preamble at least";
        EXPECT_EQ(a.attempts, last[station] + 1) << station;
        last[station] = a.attempts;
        EXPECT_EQ(a.given_up, a.attempts == kAttemptLimit);
        EXPECT_FALSE(a.late);
    }
}

// On a segment longer than the rules the first station hears the second
// only after the slot time: a late collision for it, an early one for the
// second, which started into a carrier it could not hear yet.
TEST(Collisions, ASegmentLongerThanTheRulesShowsLateCollisions)
{
    Medium m(SegmentConfig{.propagation = 40 * hal::kMicrosecond});
    RecordingSender sa, sb;
    sa.payload = frame_of(1514, 1);
    sb.payload = frame_of(1514, 2);
    m.segment.transmit(m.a, sa);
    m.clock.advance(30 * hal::kMicrosecond);
    m.segment.transmit(m.b, sb);
    m.run();
    ASSERT_TRUE(sa.done && sb.done);
    EXPECT_TRUE(sa.outcome.late_collision);
    EXPECT_FALSE(sb.outcome.late_collision);
    EXPECT_GE(sa.outcome.collisions, 1u);
    EXPECT_GE(m.segment.stats().late_collisions, 1u);
    EXPECT_EQ(m.heard.size(), 2u);
}

// A station sending back to back and one that deferred to it collide at
// the gap's end; the back-to-back one started first, so its jam ends first
// and, at equal backoff draws, its next attempt reaches the other just as
// the other's wait ends. Not yet heard, it does not stop the other: they
// collide again, and the draws after that decide. (A station that heard a
// signal at the moment it arrived would always lose this tie.)
TEST(Collisions, EqualBackoffDrawsCollideAgainWhoeverJammedFirst)
{
    std::vector<unsigned> draws{1, 1, 0, 3};  // a then b, after each collision
    size_t drawn = 0;
    Medium m(SegmentConfig{.backoff = [&](unsigned) { return draws.at(drawn++); }});
    RecordingSender a1, a2, b1;
    a1.payload = frame_of(500, 1);
    a2.payload = frame_of(500, 2);
    b1.payload = frame_of(100, 3);
    m.segment.transmit(m.a, a1);
    m.segment.transmit(m.a, a2);
    m.clock.advance(100 * hal::kMicrosecond);
    m.segment.transmit(m.b, b1);
    m.run();
    ASSERT_TRUE(a1.done && a2.done && b1.done);
    EXPECT_EQ(a1.outcome.collisions, 0u);
    EXPECT_TRUE(b1.outcome.deferred);
    EXPECT_EQ(a2.outcome.collisions, 2u);
    EXPECT_EQ(b1.outcome.collisions, 2u);
    EXPECT_EQ(drawn, draws.size());
    // a2's first attempt follows a1 by a gap, its second one comes a slot
    // after its jam; b's start as a's signal reaches b.
    hal::Nanoseconds a1_end = wire_time(500);
    ASSERT_EQ(a2.attempts.size(), 3u);
    ASSERT_EQ(b1.attempts.size(), 3u);
    hal::Nanoseconds a2_first = a1_end + kInterFrameGap;
    hal::Nanoseconds a2_second = a2_first + kPreambleTime + kJamTime + kSlotTime;  // b heard inside the preamble
    EXPECT_EQ(a2.attempts[0], a2_first + kPreambleTime);
    EXPECT_EQ(b1.attempts[0], a2_first + kDefaultPropagation + kPreambleTime);
    EXPECT_EQ(a2.attempts[1], a2_second + kPreambleTime);
    EXPECT_EQ(b1.attempts[1], a2_second + kDefaultPropagation + kPreambleTime);
    ASSERT_EQ(m.heard.size(), 3u);
    EXPECT_EQ(m.heard[1], a2.payload) << "a drew 0 after the second collision and goes first";
    EXPECT_EQ(m.heard[2], b1.payload);
}

TEST(Collisions, ADeferringSenderIsToldItDeferred)
{
    Medium m;
    m.segment.transmit(m.b, frame_of(500, 2));
    m.clock.advance(50 * hal::kMicrosecond);
    RecordingSender sa;
    sa.payload = frame_of(100, 1);
    m.segment.transmit(m.a, sa);
    m.run();
    ASSERT_TRUE(sa.done);
    EXPECT_TRUE(sa.outcome.deferred);
    EXPECT_EQ(sa.outcome.collisions, 0u);
    EXPECT_EQ(sa.attempts[0], wire_time(500) + kDefaultPropagation + kInterFrameGap + kPreambleTime);
}

} // namespace
} // namespace vornix::net
