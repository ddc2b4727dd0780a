// Two byte-wide adapters exchanging frames of one size, each protocol
// sending again from every send completion: copying a frame into card
// memory takes longer than the frame before it takes on the wire, so the
// sender's deferred handler finds a finished transmission at every status
// read. It must still give way, or the other adapter's deferred handler
// never runs: its ring overflows and stays so, and nearly nothing arrives.
#include <gtest/gtest.h>

#include "host/board/dp8390.h"
#include "protocols/exchange.h"

namespace vornix::soak {
namespace {

struct StarvingCase {
    const char* name;
    size_t length;
    size_t window;
};

class Starvation : public testing::TestWithParam<StarvingCase> {};

TEST_P(Starvation, EachAdapterIsServedWhileTheOtherSendsFromItsCompletions)
{
    constexpr uint64_t kFrames = 320;
    protocols::ExchangeConfig config;
    config.frames = kFrames;
    config.byte_wide = true;
    config.min_length = config.max_length = GetParam().length;
    config.window = GetParam().window;
    config.random_chains = false;
    protocols::Exchange x(config);
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(x.run(60 * hal::kSecond));
    for (size_t r = 0; r < 2; r++) {
        SCOPED_TRACE(r == 0 ? "left receives" : "right receives");
        const protocols::TrafficStats& got = x.endpoint(r).stats();
        const board::Board::Counters& board = x.machine().board(r).counters();
        EXPECT_EQ(got.corrupt, 0u);
        // A byte-wide board may miss a frame now and then while its own
        // copies run; it must not miss most of them.
        EXPECT_GE(got.verified, kFrames * 9 / 10);
        EXPECT_EQ(got.verified + got.lost, kFrames);
        // Every missed frame is in the counter: it was read before it stuck.
        uint64_t missed = x.query(r, OID_GEN_RCV_NO_BUFFER) + x.machine().board(r).peek_register(0, board::reg::CNTR2);
        EXPECT_EQ(missed, board.frames_missed);
    }
    EXPECT_EQ(x.machine().problems(), "");
}

INSTANTIATE_TEST_SUITE_P(FixedSizes, Starvation,
                         testing::Values(StarvingCase{"Shortest", 60, 4}, StarvingCase{"Longest", 1514, 4},
                                         StarvingCase{"ShortestWindowTwelve", 60, 12},
                                         StarvingCase{"LongestWindowTwo", 1514, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vornix::soak
