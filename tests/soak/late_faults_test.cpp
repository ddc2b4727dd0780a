// The clean tail starts only once the faults have stopped: a transmission
// that began before the plans were cleared still carries what it took from
// them (collisions backing off for up to 26 ms, then the OVW planned for
// its first attempt). Counted from the clearing, that OVW fell into the
// tail (long soak seeds 61804 and 62361), and the frames it made the
// receiver miss were taken for ring space lost on a ring of eight frames.
// These two seeds bring such a transmission about, beside small rings.
#include <gtest/gtest.h>

#include "tests/soak/soak_verdict.h"

namespace vornix::soak {
namespace {

class LateFaults : public testing::TestWithParam<uint32_t> {};

TEST_P(LateFaults, TheTailStartsAfterTheTransmissionsThatTookThem)
{
    SoakRun run(SoakConfig::drawn(GetParam(), 3000));
    SCOPED_TRACE(run.describe());
    ASSERT_TRUE(run.ready());
    bool finished = run.run();
    EXPECT_EQ(check_run_text(run, finished), "");
    EXPECT_GT(run.injector().stopped_at(), run.injector().cleared_at() + 10 * hal::kMillisecond)
        << "the case did not come about: no transmission carried a fault long after the clearing";
}

INSTANTIATE_TEST_SUITE_P(Seeds, LateFaults, testing::Values(62154u, 62170u));

} // namespace
} // namespace vornix::soak
