// Random traffic both ways under random faults. A few seeds on the plain
// boards of both widths, then runs whose every parameter is drawn from the
// seed: the boards (ISA of either width, Micro Channel, PC Card; memory to
// the top of the card space, ending at 0xFC00, 5 KB, 8 KB, an odd start),
// frame sizes (fixed 60, fixed 1514, mixed, a drawn range), send window and
// fault rate, and a few of those on the period processors. Whatever the
// faults do, every invariant of soak_verdict.h holds: losses are allowed,
// each with its named cause; a wrong length, a silent drop or a hang never
// is.
#include <cstdio>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/soak/ci_scale.h"
#include "tests/soak/soak_verdict.h"

namespace vornix::soak {
namespace {

constexpr uint64_t kFrames = scaled(3000, 600);
constexpr uint64_t kDrawnFrames = scaled(1500, 300);
constexpr uint32_t kDrawnRuns = uint32_t(scaled(24, 6));
constexpr uint32_t kPeriodRuns = uint32_t(scaled(6, 3));

void print_figures(SoakRun& run)
{
    SoakFigures f = figures_of(run, false);
    std::printf("[ soak     ] %s: %llu on the line, %llu delivered, %llu dropped, %llu missed, %llu faults "
                "(%llu resets), %.2f s virtual\n",
                run.describe().c_str(), (unsigned long long)f.fates.on_wire, (unsigned long long)f.delivered,
                (unsigned long long)f.fates.dropped(), (unsigned long long)f.fates.missed,
                (unsigned long long)run.injector().total(), (unsigned long long)f.resets,
                double(run.elapsed()) / double(hal::kSecond));
}

void soak(const SoakConfig& config)
{
    SoakRun run(config);
    SCOPED_TRACE(run.describe());
    ASSERT_TRUE(run.ready());
    bool finished = run.run();
    print_figures(run);
    EXPECT_EQ(check_run_text(run, finished), "");
}

struct PlainCase {
    bool byte_wide;
    uint32_t seed;
};

class ExchangeSoak : public testing::TestWithParam<PlainCase> {};

TEST_P(ExchangeSoak, SurvivesRandomFaultsWithEveryInvariantKept)
{
    SoakConfig config;
    config.seed = GetParam().seed;
    config.frames = kFrames;
    for (BoardFitting& b : config.boards) {
        b.slot_16bit = !GetParam().byte_wide;
    }
    soak(config);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExchangeSoak,
                         testing::Values(PlainCase{false, 1}, PlainCase{false, 2}, PlainCase{false, 3},
                                         PlainCase{false, 4}, PlainCase{true, 1}, PlainCase{true, 2},
                                         PlainCase{true, 3}, PlainCase{true, 4}),
                         [](const testing::TestParamInfo<PlainCase>& info) {
                             return std::string(info.param.byte_wide ? "ByteMode" : "WordMode") + "Seed" +
                                    std::to_string(info.param.seed);
                         });

class DrawnSoak : public testing::TestWithParam<uint32_t> {};

TEST_P(DrawnSoak, SurvivesWhateverTheSeedDraws) { soak(SoakConfig::drawn(GetParam(), kDrawnFrames)); }

INSTANTIATE_TEST_SUITE_P(Seeds, DrawnSoak, testing::Range<uint32_t>(1, kDrawnRuns + 1));

// The same on the period processors, one after the other, where code takes
// time, interrupts are taken where a charge ends and the deferred handlers
// run later: interleavings the ideal processor never reaches. On the
// 486DX-33 both boards are 8-bit, the slowest case.
class PeriodSoak : public testing::TestWithParam<uint32_t> {};

TEST_P(PeriodSoak, SurvivesWhateverTheSeedDraws)
{
    static const char* const kProfiles[] = {"486dx-33", "486dx2-66", "pentium-90"};
    const char* profile = kProfiles[GetParam() % std::size(kProfiles)];
    SoakConfig config = SoakConfig::drawn(GetParam(), kDrawnFrames);
    config.processor = cpu::find_profile(profile);
    if (std::string(profile) == "486dx-33") {
        config.boards = {*board_fitting("isa8", "16k"), *board_fitting("isa8", "16k")};
    }
    soak(config);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PeriodSoak, testing::Range<uint32_t>(1, kPeriodRuns + 1));

// Without faults, byte-wide boards beside an 8 KB ring overrun it again and
// again, and every frame a ring stored still goes up. In these two seeds a
// transfer's status read brings in the RXE of an overwrite's missed frames
// together with its OVW, in the middle of a pass: the receive error is the
// overwrite's, and the ring is left to its recovery.
TEST(OverrunWithoutFaults, EveryFrameTheRingStoredGoesUp)
{
    for (uint32_t seed : {90u, 226u}) {
        SoakConfig config = SoakConfig::drawn(seed, 3000);
        config.fault_rate = 0;
        SoakRun run(config);
        SCOPED_TRACE(run.describe());
        ASSERT_TRUE(run.ready());
        bool finished = run.run();
        EXPECT_EQ(check_run_text(run, finished), "");
        for (size_t i = 0; i < 2; i++) {
            const FrameFates& f = run.frames().fates(i);
            EXPECT_EQ(f.dropped(), 0u) << "adapter " << i;
            EXPECT_EQ(f.stored, f.indicated) << "adapter " << i;
        }
        EXPECT_GT(run.frames().fates(0).missed + run.frames().fates(1).missed, 0u) << "no ring overran";
    }
}

} // namespace
} // namespace vornix::soak
