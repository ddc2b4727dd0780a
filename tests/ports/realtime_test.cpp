// The real-time loop: the virtual clock follows the wall clock, input from
// outside enters at the current time and queues for the wire.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>

#include "host/machine/machine.h"
#include "host/machine/realtime.h"
#include "tests/ports/fake_port.h"

namespace vornix::ports_test {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

hal::Nanoseconds wall_since(WallClock::time_point start)
{
    return hal::Nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - start).count());
}

TEST(RealTime, EventsNeverRunBeforeTheirWallTime)
{
    machine::Machine m;
    machine::RealTimeLoop loop(m);
    struct Sample {
        hal::Nanoseconds virtual_ns, wall_ns;
    };
    std::vector<Sample> samples;
    hal::Nanoseconds start = m.clock().now();
    WallClock::time_point wall_start = WallClock::now();
    std::function<void()> tick = [&] {
        samples.push_back({m.clock().now() - start, wall_since(wall_start)});
        if (samples.size() < 60) {
            m.clock().schedule_after(hal::kMillisecond, tick);
        }
    };
    m.clock().schedule_after(hal::kMillisecond, tick);
    ASSERT_TRUE(loop.run_until([&] { return samples.size() == 60; }, 10s));
    for (const Sample& s : samples) {
        EXPECT_LE(s.virtual_ns, s.wall_ns) << "an event ran ahead of the wall clock";
    }
    EXPECT_EQ(samples.back().virtual_ns, 60 * hal::kMillisecond);
    EXPECT_GE(wall_since(wall_start), 60 * hal::kMillisecond);
}

// A handler that works for 30 ms of virtual time (port accesses, stalls)
// takes that long on the wall too: the clock never gets more than
// kMostAhead ahead of the wall.
TEST(RealTime, TheMachinesOwnWorkIsHeldToTheWallClock)
{
    machine::Machine m;
    machine::RealTimeLoop loop(m);
    constexpr hal::Nanoseconds kStep = 300 * hal::kMicrosecond;
    hal::Nanoseconds start = m.clock().now();
    WallClock::time_point wall_start;
    hal::Nanoseconds worst_ahead = 0;
    bool worked = false;
    m.clock().schedule_after(hal::kMillisecond, [&] {
        for (int i = 0; i < 100; i++) {
            m.clock().advance(kStep);
            hal::Nanoseconds virtual_ns = m.clock().now() - start, wall_ns = wall_since(wall_start);
            worst_ahead = std::max(worst_ahead, virtual_ns > wall_ns ? virtual_ns - wall_ns : 0);
        }
        worked = true;
    });
    wall_start = WallClock::now();
    ASSERT_TRUE(loop.run_until([&] { return worked; }, 10s));
    EXPECT_LE(worst_ahead, machine::RealTimeLoop::kMostAhead);
    EXPECT_GE(wall_since(wall_start), 31 * hal::kMillisecond - machine::RealTimeLoop::kMostAhead);
    EXPECT_GT(loop.stats().held, 0u);
    EXPECT_LE(loop.stats().max_ahead_ns, machine::RealTimeLoop::kMostAhead + kStep);
}

TEST(RealTime, InputQueuesForTheWireAndKeepsItsTiming)
{
    machine::Machine m;
    machine::RealTimeLoop loop(m);
    FakePort port(m.segment());
    loop.watch(port);
    struct Arrival {
        hal::Nanoseconds at;
        std::vector<uint8_t> frame;
    };
    std::vector<Arrival> arrivals;
    m.segment().attach("listener", [&](std::span<const uint8_t> f) {
        arrivals.push_back({m.clock().now(), {f.begin(), f.end()}});
    });
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 5; i++) {
        sent.push_back(test_frame(1514, uint8_t(i)));
        ASSERT_TRUE(port.inject(sent.back()));
    }
    ASSERT_TRUE(loop.run_until([&] { return arrivals.size() == 5; }, 10s));
    for (size_t i = 0; i < arrivals.size(); i++) {
        EXPECT_EQ(arrivals[i].frame, sent[i]);
        if (i > 0) {
            // Back to back: each frame's wire time plus the gap, not faster.
            EXPECT_GE(arrivals[i].at - arrivals[i - 1].at, net::wire_time(1514) + net::kInterFrameGap);
        }
    }
    EXPECT_EQ(port.counters().frames_in, 5u);
}

// The outside sends far more than the wire carries: the machine's own
// events still come on time, the port's queue stays bounded, and the excess
// is dropped and counted.
TEST(RealTime, AFloodFromOutsideNeitherStallsTheMachineNorGrowsTheQueue)
{
    machine::Machine m;
    machine::RealTimeLoop loop(m);
    FakePort port(m.segment());
    loop.watch(port);
    hal::Nanoseconds start = m.clock().now();
    auto flood = [&] {
        while (port.inject(test_frame(1514, 9))) {
        }
    };
    int ticks = 0;
    size_t most_queued = 0;
    std::function<void()> tick = [&] {
        ticks++;
        most_queued = std::max(most_queued, port.queued());
        flood();
        if (ticks < 50) {
            m.clock().schedule_after(hal::kMillisecond, tick);
        }
    };
    flood();
    m.clock().schedule_after(hal::kMillisecond, tick);
    ASSERT_TRUE(loop.run_until([&] { return ticks == 50; }, 10s));
    EXPECT_LE(most_queued, net::PortLimits{}.queue_frames);
    EXPECT_GT(port.counters().dropped_queue_full, 0u);
    // One full frame per wire time gets onto the wire, no more.
    EXPECT_LE(m.segment().stats().frames, (m.clock().now() - start) / net::wire_time(1514) + 1);
}

TEST(RealTime, AHandlerThatGivesUpIsNoLongerWatched)
{
    machine::Machine m;
    machine::RealTimeLoop loop(m);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int calls = 0;
    loop.watch(fds[0], [&] {
        calls++;
        return false;
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(loop.run_until([&] { return loop.watched() == 0; }, 10s));
    EXPECT_EQ(calls, 1);
    close(fds[0]);
    close(fds[1]);
}

std::atomic<bool> stop_requested{false};

TEST(RealTime, AFlagSetBySignalHandlerStopsTheRun)
{
    machine::Machine m;
    machine::RealTimeLoop loop(m);
    stop_requested = false;
    struct sigaction action {};
    action.sa_handler = [](int) { stop_requested = true; };
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 50000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    // An idle machine: nothing but the signal ends the wait.
    bool stopped = loop.run_until([] { return stop_requested.load(); }, 10s);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_GE(m.clock().now(), 50 * hal::kMillisecond - 2 * hal::kMillisecond);
}

} // namespace
} // namespace vornix::ports_test
