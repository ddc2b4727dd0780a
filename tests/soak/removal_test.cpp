// A PC Card pulled out in the middle of traffic both ways, the adapter
// halted, the card put back and initialized again (removal_run.h): no
// hang, a reset with the card gone fails with its log entry, every packet
// handed over is completed exactly once, nothing is left allocated, and
// traffic flows again.
#include <gtest/gtest.h>

#include "tests/soak/ci_scale.h"
#include "tests/soak/removal_run.h"

namespace vornix::soak {
namespace {

// Enough frames that the streams outlast the latest pull moment.
void expect_removal_holds(RemovalConfig config)
{
    config.frames = scaled(config.frames, 600);
    config.frames_after = scaled(config.frames_after, 150);
    RemovalOutcome out = run_removal(config);
    SCOPED_TRACE("pulled inside " + out.pulled_inside);
    std::string failures;
    for (const std::string& f : out.failures) {
        failures += f + "\n";
    }
    EXPECT_EQ(failures, "");
    EXPECT_GT(out.delivered, 0u);
}

// Moments that, with today's bus costs, fall inside a packet copy of the
// send handler, inside the deferred handler, inside a transfer from within
// an indication, and between two handlers; the runs hold wherever they fall.
class PulledDuringTraffic : public testing::TestWithParam<hal::Nanoseconds> {};

TEST_P(PulledDuringTraffic, IsHaltedReinsertedAndCarriesTrafficAgain)
{
    RemovalConfig config;
    config.pull_at = GetParam();
    expect_removal_holds(config);
}

INSTANTIATE_TEST_SUITE_P(Moments, PulledDuringTraffic,
                         testing::Values(30000 * hal::kMicrosecond, 30500 * hal::kMicrosecond,
                                         31000 * hal::kMicrosecond, 31600 * hal::kMicrosecond),
                         [](const auto& info) { return std::to_string(info.param / hal::kMicrosecond) + "us"; });

// The moment, the window and the board beside the card drawn from a seed.
class DrawnRemoval : public testing::TestWithParam<uint32_t> {};

TEST_P(DrawnRemoval, Holds) { expect_removal_holds(RemovalConfig::drawn(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Seeds, DrawnRemoval, testing::Range<uint32_t>(1, uint32_t(scaled(9, 3))));

// Beside a 5 KB ring the card's frames overrun it once it is back; the
// frames missed there raise RXE during the overwrite's recovery, which
// answers for them: they are capacity lost, counted as such, and the frames
// the ring stored with them still go up.
TEST(RemovalBesideSmallRing, CountsFramesMissedAndKeepsTheRingStoredWithThem)
{
    RemovalOutcome out = run_removal(RemovalConfig::drawn(20246));
    std::string failures;
    for (const std::string& f : out.failures) {
        failures += f + "\n";
    }
    EXPECT_EQ(failures, "");
    EXPECT_GT(out.missed_after, 0u) << "the case did not come about";
    EXPECT_EQ(out.discarded_after_missed, 0u);
}

} // namespace
} // namespace vornix::soak
