// The soak at the ends of its fault rate. A rate so low that no fault comes
// in the run is a run without faults: it must end as one, not wait for a
// fault due long after the streams. A rate at which faults come faster
// than the recoveries they call for can end leaves no progress possible
// while they last: the faults stop, the run says so, and the clean tail
// must still carry traffic both ways. Both ran into the soak's hang
// verdict, the second through its watchdog.
#include <gtest/gtest.h>

#include "tests/soak/ci_scale.h"
#include "tests/soak/soak_verdict.h"

namespace vornix::soak {
namespace {

constexpr uint64_t kFrames = scaled(600, 200);

struct RateCase {
    const char* name;
    double rate;
    bool byte_wide;
    bool stalls;  // the faults stop for want of progress
};

class FaultRateEdges : public testing::TestWithParam<RateCase> {};

TEST_P(FaultRateEdges, EndsWithTheCleanTailComplete)
{
    SoakConfig config;
    config.seed = 519601;
    config.frames = kFrames;
    config.fault_rate = GetParam().rate;
    for (BoardFitting& b : config.boards) {
        b.slot_16bit = !GetParam().byte_wide;
    }
    SoakRun run(config);
    SCOPED_TRACE(run.describe());
    ASSERT_TRUE(run.ready());
    bool finished = run.run();
    EXPECT_EQ(check_run_text(run, finished), "");
    EXPECT_EQ(run.stalled(), GetParam().stalls) << run.stall_note();
    EXPECT_TRUE(run.settled());
    if (GetParam().stalls) {
        EXPECT_NE(run.stall_note().find("no frame delivered"), std::string::npos) << run.stall_note();
    } else {
        EXPECT_EQ(run.injector().total(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FaultRateEdges,
                         testing::Values(RateCase{"NoFaultInTheRun", 1e-9, false, false},
                                         RateCase{"NoFaultInTheRunByteWide", 1e-9, true, false},
                                         RateCase{"FaultsOutrunRecoveries", 1000, false, true},
                                         RateCase{"FaultsOutrunRecoveriesByteWide", 500, true, true}),
                         [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

} // namespace
} // namespace vornix::soak
