// The processor: charges turned into time at each profile's clock, the
// load accounted by kind on the virtual clock, and the latency histogram.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/cpu/processor.h"

namespace vornix::cpu {
namespace {

const Profile& profile(const char* name)
{
    const Profile* p = find_profile(name);
    EXPECT_NE(p, nullptr) << name;
    return p != nullptr ? *p : ideal_profile();
}

TEST(ProfileTest, EveryPeriodProfileCostsSomethingEverywhereAndTheDefaultIsOne)
{
    std::set<std::string> names;
    for (const Profile& p : profiles()) {
        EXPECT_TRUE(names.insert(p.name).second) << p.name;
        if (p.ideal()) {
            continue;
        }
        SCOPED_TRACE(p.name);
        for (Centicycles c : {p.interrupt_entry, p.interrupt_exit, p.deferred_dispatch, p.handler_call, p.driver_block,
                              p.port_read, p.port_write, p.string_call, p.string_element, p.stall_call, p.copy_byte,
                              p.checksum_byte}) {
            EXPECT_GT(c, 0u);
        }
        for (Centicycles c : p.ndis_call) {
            EXPECT_GT(c, 0u);
        }
        for (Centicycles c : p.protocol_frame) {
            EXPECT_GT(c, 0u);
        }
    }
    EXPECT_EQ(ideal_profile().name, "ideal");
    EXPECT_FALSE(default_profile().ideal());
    EXPECT_EQ(find_profile("486sx-16"), nullptr);
    EXPECT_EQ(profile_names(), "ideal, 486dx-33, 486dx2-66, pentium-90");
}

// The DX2 runs its core at twice the bus: the same instructions take the
// same cycles in half the time, a copy bound by the bus twice the cycles in
// the same time; the Pentium takes the interrupt path in less time still.
TEST(ProfileTest, ClockRatesAndBusBoundCopiesFollowTheProcessors)
{
    const Profile& dx = profile("486dx-33");
    const Profile& dx2 = profile("486dx2-66");
    const Profile& p5 = profile("pentium-90");
    EXPECT_EQ(dx.period_fs, 30'000'000u);
    EXPECT_EQ(dx2.period_fs, 15'000'000u);
    EXPECT_EQ(p5.period_fs, 11'111'111u);
    EXPECT_EQ(dx2.interrupt_entry, dx.interrupt_entry);
    auto time_fs = [](const Profile& p, Centicycles c) { return double(c * p.period_fs / 100); };
    EXPECT_NEAR(time_fs(dx2, dx2.copy_byte), time_fs(dx, dx.copy_byte), 0.01 * time_fs(dx, dx.copy_byte));
    EXPECT_LT(time_fs(p5, p5.interrupt_entry), time_fs(dx2, dx2.interrupt_entry));
    EXPECT_LT(time_fs(p5, p5.driver_block), time_fs(dx2, dx2.driver_block));
}

struct ProcessorTest : ::testing::Test {
    hal::VirtualClock clock;
};

// 1 cycle at 90 MHz is 11.111 ns: the fraction is carried, so that a
// thousand single cycles come to what a thousand at once do.
TEST_F(ProcessorTest, ChargesBecomeTimeAtTheProfilesClockWithFractionsCarried)
{
    struct Case {
        const char* profile;
        Centicycles each;
        int times;
        uint32_t io;
        hal::Nanoseconds expected;
    };
    const std::vector<Case> cases = {
        {"486dx-33", cycles(44), 1, 0, 1320},
        {"486dx2-66", cycles(44), 1, 0, 660},
        {"pentium-90", cycles(9), 1, 0, 99},  // 99.999999 ns, the rest carried
        {"pentium-90", cycles(1), 1000, 0, 11111},
        {"pentium-90", cycles(0.45), 1514, 0, 7569},
        {"486dx-33", cycles(11), 1, 1, 330 + 750},
        {"ideal", cycles(1000), 10, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " x" + std::to_string(c.times));
        hal::VirtualClock fresh;
        Processor cpu(fresh, profile(c.profile));
        int sink_calls = 0;
        cpu.set_time_sink([&](hal::Nanoseconds ns) {
            sink_calls++;
            fresh.advance(ns);
        });
        for (int i = 0; i < c.times; i++) {
            cpu.charge(c.each, c.io);
        }
        EXPECT_EQ(fresh.now(), c.expected);
        EXPECT_EQ(cpu.code_ns(), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(sink_calls, 0);  // the ideal processor never makes the machine look
        }
    }
}

// An event due while code runs fires during the charge, at its own time.
TEST_F(ProcessorTest, AnEventDueDuringAChargeFiresInsideItAtItsTime)
{
    Processor cpu(clock, profile("486dx-33"));
    hal::Nanoseconds fired_at = 0;
    size_t depth_then = 9;
    clock.schedule_at(500, [&] {
        fired_at = clock.now();
        depth_then = cpu.depth();
    });
    {
        Processor::Busy b(cpu, Kind::Deferred);
        cpu.charge(cycles(100));  // 3000 ns
    }
    EXPECT_EQ(fired_at, 500u);
    EXPECT_EQ(depth_then, 1u);
    EXPECT_EQ(clock.now(), 3000u);
}

// Every nanosecond goes to the innermost kind running; idle takes the rest;
// a window is the difference of two loads.
TEST_F(ProcessorTest, TimeIsAccountedToTheInnermostKindAndIdleTakesTheRest)
{
    Processor cpu(clock, profile("486dx-33"));
    clock.advance(1000);  // idle
    std::vector<std::pair<Kind, bool>> told;  // the observer sees the nesting as it goes
    cpu.observe_kinds([&](Kind k, bool entering) { told.push_back({k, entering}); });
    cpu.enter(Kind::Deferred);
    cpu.charge(cycles(10));  // 300
    cpu.enter(Kind::Interrupt);
    cpu.charge(cycles(20));  // 600
    cpu.leave();
    cpu.enter(Kind::Protocol);
    clock.advance(50);  // a port access inside the protocol's send is its time too
    cpu.leave();
    Load mid = cpu.load();  // read while deferred still runs
    cpu.charge(cycles(1));  // 30
    cpu.leave();
    clock.advance(2000);
    Load all = cpu.load();
    EXPECT_EQ(mid.of(Kind::Deferred), 300u);
    EXPECT_EQ(all.of(Kind::Idle), 3000u);
    EXPECT_EQ(all.of(Kind::Deferred), 330u);
    EXPECT_EQ(all.of(Kind::Interrupt), 600u);
    EXPECT_EQ(all.of(Kind::Protocol), 50u);
    EXPECT_EQ(all.of(Kind::Handlers), 0u);
    EXPECT_EQ(all.total(), clock.now());
    EXPECT_DOUBLE_EQ(all.busy_share(), 980.0 / 3980.0);
    Load window = all - mid;
    EXPECT_EQ(window.of(Kind::Deferred), 30u);
    EXPECT_EQ(window.of(Kind::Idle), 2000u);
    EXPECT_EQ(window.total(), clock.now() - mid.total());
    EXPECT_EQ(cpu.running(), Kind::Idle);
    std::vector<std::pair<Kind, bool>> nesting{{Kind::Deferred, true},  {Kind::Interrupt, true},
                                               {Kind::Interrupt, false}, {Kind::Protocol, true},
                                               {Kind::Protocol, false},  {Kind::Deferred, false}};
    EXPECT_EQ(told, nesting);
    cpu.leave();  // one too many: nothing is told
    EXPECT_EQ(told.size(), nesting.size());
}

TEST_F(ProcessorTest, DriverBlocksAreChargedOnceAtTheirSettle)
{
    Processor cpu(clock, profile("486dx-33"));
    detail::g_driver_blocks += 10;
    cpu.settle_driver();
    hal::Nanoseconds once = clock.now();
    cpu.settle_driver();
    EXPECT_EQ(once, 10 * profile("486dx-33").driver_block * 30 / 100);
    EXPECT_EQ(clock.now(), once);
    EXPECT_EQ(cpu.driver_blocks(), 10u);
    // A processor made later does not pay for blocks run before it.
    Processor later(clock, profile("486dx-33"));
    later.settle_driver();
    EXPECT_EQ(later.driver_blocks(), 0u);
}

TEST_F(ProcessorTest, IsrEntrySamplesTheLatencySinceTheLineRose)
{
    Processor cpu(clock, profile("486dx-33"));
    clock.advance(400);
    cpu.isr_entered(100);
    cpu.isr_entered(400);
    EXPECT_EQ(cpu.latency().count(), 2u);
    EXPECT_EQ(cpu.latency().max(), 300u);
    EXPECT_EQ(cpu.latency().median(), 0u);
}

TEST(LatencyHistogramTest, PercentilesAreExactBelow64nsAndWithinAThirtySecondAbove)
{
    LatencyHistogram h;
    for (hal::Nanoseconds v = 1; v <= 50; v++) {
        h.add(v);
    }
    EXPECT_EQ(h.median(), 25u);
    EXPECT_EQ(h.percentile(0.99), 50u);
    EXPECT_EQ(h.percentile(1.0), 50u);

    LatencyHistogram big;
    for (hal::Nanoseconds v : {9'400u, 9'400u, 9'500u, 12'000u, 31'000u, 1'000'000u}) {
        big.add(v);
    }
    for (auto [p, exact] : std::vector<std::pair<double, hal::Nanoseconds>>{{0.5, 9'500}, {0.8, 31'000}, {1.0, 1'000'000}}) {
        hal::Nanoseconds got = big.percentile(p);
        EXPECT_LE(got, exact);
        EXPECT_GE(double(got), (1 - 1.0 / 32) * double(exact)) << p;
    }
    EXPECT_EQ(big.max(), 1'000'000u);
    EXPECT_EQ(LatencyHistogram{}.median(), 0u);
}

TEST(LatencyHistogramTest, AWindowHoldsOnlyTheSamplesTakenInIt)
{
    LatencyHistogram h;
    h.add(5'000'000);
    h.add(10);
    LatencyHistogram before = h;
    h.add(20);
    h.add(30);
    h.add(40);
    LatencyHistogram w = h.since(before);
    EXPECT_EQ(w.count(), 3u);
    EXPECT_EQ(w.median(), 30u);
    EXPECT_EQ(w.max(), 40u);
}

TEST(LoadFormatTest, TheSummaryLineGivesEachKindAndTheLatency)
{
    Load l;
    l.ns = {10, 200, 90, 100, 600};
    LatencyHistogram h;
    h.add(9'400);
    std::string line = format_load("486dx2-66", l, h);
    EXPECT_EQ(line, "CPU 486dx2-66: busy 40.0% (interrupt 1.0%, deferred 20.0%, handlers 9.0%, protocols 10.0%), "
                    "idle 60.0%; interrupt latency median 9.22 us, p99 9.22 us, max 9.40 us (1 interrupts)");
}

} // namespace
} // namespace vornix::cpu
