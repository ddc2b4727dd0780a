// The soak on a period processor, where code takes time: the run's time
// limit, which stands for a hang, must count the processor's code as well
// as the copies and the wire. On the 486DX-33, 60-byte frames one at a
// time cost the interrupt path, the handlers and the protocols some
// 500 us a pair, four times what their copies and the wire take, and a
// long run without a fault used to reach the limit the copies alone gave.
#include <gtest/gtest.h>

#include "tests/soak/ci_scale.h"
#include "tests/soak/soak_verdict.h"

namespace vornix::soak {
namespace {

TEST(PeriodProcessorLimit, ACleanRunOnTheSlowestTakesAtMostHalfItsLimit)
{
    SoakConfig config;
    config.seed = 5;
    config.frames = scaled(30000, 3000);
    config.sizes = FrameSizes::Shortest;
    config.window = 1;
    config.fault_rate = 0;
    config.processor = cpu::find_profile("486dx-33");
    SoakRun run(config);
    SCOPED_TRACE(run.describe());
    ASSERT_TRUE(run.ready());
    bool finished = run.run();
    EXPECT_EQ(check_run_text(run, finished), "");
    EXPECT_LE(run.elapsed(), run.limit() / 2) << "elapsed " << run.elapsed() << " ns of a limit of " << run.limit();
}

} // namespace
} // namespace vornix::soak
