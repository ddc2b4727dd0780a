// The soak on a period processor, where code takes time and the deferred
// handlers run later. The run's time limit, which stands for a hang, must
// count the processor's code as well as the copies and the wire: on the
// 486DX-33, 60-byte frames one at a time cost the interrupt path, the
// handlers and the protocols some 500 us a pair, four times what their
// copies and the wire take, and a long run without a fault used to reach
// the limit the copies alone gave. And the frame ledger must name the
// cause of every loss in interleavings the ideal processor never reached.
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

struct LedgerCase {
    const char* name;
    uint32_t seed;
    const char* processor;
};

class PeriodProcessorLedger : public testing::TestWithParam<LedgerCase> {};

// Seeds drawn by the long soak on 8-bit boards, where the handlers' calls
// are long. 203 and 3769: a discard of the ring's first frames, frames
// with errors after it, a frame taken, and the last one discarded for their
// RXE (kept by the overwrite recovery, which saw CNTR0 pushed to its top
// bit), all seen at one indication: the ledger spent every raiser on the
// first discard and found no cause for the second. 2604: a forced overwrite
// just before the faults stopped, whose recovery waited 30 ms behind the
// other adapter's deferred handler; the frame it missed after the mark was
// counted as the clean tail's capacity loss on a ring of eight frames.
TEST_P(PeriodProcessorLedger, EveryLossHasItsCause)
{
    // The driver's code is charged by its basic blocks, which the
    // sanitizers' unoptimised build counts otherwise: there these seeds
    // reach other interleavings, at thirty times the cost.
    if (kSanitized) {
        GTEST_SKIP() << "the interleavings of these seeds are those of the optimised build";
    }
    SoakConfig config = SoakConfig::drawn(GetParam().seed, 3000);
    config.boards = {*board_fitting("isa8", "16k"), *board_fitting("isa8", "16k")};
    config.processor = cpu::find_profile(GetParam().processor);
    SoakRun run(config);
    SCOPED_TRACE(run.describe());
    ASSERT_TRUE(run.ready());
    bool finished = run.run();
    EXPECT_EQ(check_run_text(run, finished), "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, PeriodProcessorLedger,
                         testing::Values(LedgerCase{"DiscardsSeenAtOneIndicationPentium90", 203, "pentium-90"},
                                         LedgerCase{"DiscardsSeenAtOneIndicationDx2", 3769, "486dx2-66"},
                                         LedgerCase{"OverwriteAcrossTheMarkDx2", 2604, "486dx2-66"}),
                         [](const testing::TestParamInfo<LedgerCase>& info) { return info.param.name; });

} // namespace
} // namespace vornix::soak
