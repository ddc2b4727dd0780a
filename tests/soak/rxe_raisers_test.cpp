// What a batch of drops spends of the RXE raisers. A batch is seen only at
// the next indication and may be the work of several discards; a raiser
// whose RXE outlived the discard of the batch's last frame must stay, for
// the drop it causes next. Each case is a ring the long soak saw on the
// period processors, by arrival number: the frames with errors, the
// batch's last frame, the frame whose indication showed the batch, and the
// raisers left.
#include <gtest/gtest.h>

#include "tests/soak/frame_fates.h"

namespace vornix::soak {
namespace {

struct SpendCase {
    const char* name;
    std::deque<uint64_t> errored;
    uint64_t last;
    uint64_t before;
    std::deque<uint64_t> left;
};

class SpendRaisers : public testing::TestWithParam<SpendCase> {};

TEST_P(SpendRaisers, LeavesWhatALaterDiscardCanStillServe)
{
    RxeRaisers raisers{GetParam().errored, {}};
    spend_raisers(raisers, GetParam().last, GetParam().before);
    EXPECT_EQ(raisers.errored, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Rings, SpendRaisers,
    testing::Values(
        // Frame 10 discarded for the RXE of 11; 12 and 13 raised theirs
        // after that discard, 14 was taken, and their RXE discarded 15.
        SpendCase{"ErrorsAfterTheBatchOnlyItsFirstRaiserSpent", {11, 12, 13}, 10, 14, {12, 13}},
        // The same with raisers before the batch's last frame: they are
        // the discard's, and the one after it stays.
        SpendCase{"RaisersBeforeTheLastFrameAreTheDiscards", {38, 39, 41, 43}, 42, 44, {43}},
        // Nothing raised after the batch's last frame: all are spent.
        SpendCase{"AllBeforeTheLastFrame", {3, 5, 8}, 9, 12, {}}),
    [](const testing::TestParamInfo<SpendCase>& info) { return info.param.name; });

} // namespace
} // namespace vornix::soak
