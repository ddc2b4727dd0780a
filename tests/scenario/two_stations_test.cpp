// Two adapters on one machine, cabled to one segment, each bound to a
// traffic endpoint, exchanging frames in both directions at once at full
// wire rate. Every frame a board stored must reach its binding byte-exact,
// and the counters must add up with what the segment carried.
#include <gtest/gtest.h>

#include "host/machine/machine.h"
#include "protocols/exchange.h"

namespace vornix {
namespace {

using protocols::Exchange;
using protocols::ExchangeConfig;

// `overrun`: the receiver may fall behind and the ring overflow. The
// driver then loses frames by design (the missed ones, and those that
// arrive while it holds the controller stopped or in loopback), but every
// frame the ring stored goes up, and it never delivers a wrong byte.
void expect_consistent(Exchange& x, uint64_t frames, bool overrun)
{
    for (int i = 0; i < 2; i++) {
        const auto& sent = x.endpoint(i).stats();
        const auto& got = x.endpoint(1 - i).stats();
        const auto& board = x.machine().board(1 - i).counters();
        SCOPED_TRACE(i == 0 ? "left to right" : "right to left");
        EXPECT_EQ(sent.sent, frames);
        EXPECT_EQ(sent.completed_ok, frames);
        EXPECT_EQ(x.query(i, OID_GEN_XMIT_OK), frames);
        EXPECT_EQ(got.corrupt, 0u);
        EXPECT_EQ(got.out_of_order, 0u);
        EXPECT_EQ(got.foreign, 0u);
        EXPECT_EQ(got.received, got.verified);
        // Gaps count as lost only before a frame that came; with overruns
        // the last frames too may be missed.
        if (overrun) {
            EXPECT_LE(got.received + got.lost, frames);
        } else {
            EXPECT_EQ(got.received + got.lost, frames);
        }
        EXPECT_EQ(x.query(1 - i, OID_GEN_RCV_OK), got.verified);
        // Every frame on the line was stored, missed for want of ring space,
        // or lost while the receiver was stopped or in loopback.
        EXPECT_EQ(board.frames_received + board.frames_missed + board.frames_lost, frames);
        EXPECT_EQ(x.query(1 - i, OID_GEN_RCV_NO_BUFFER), board.frames_missed);
        // Every frame the ring stored reaches the protocol, overruns or not.
        EXPECT_EQ(got.verified, board.frames_received);
        if (overrun) {
            EXPECT_GT(board.frames_missed, 0u) << "the ring never overflowed";
        } else {
            EXPECT_EQ(board.frames_missed + board.frames_lost, 0u);
        }
    }
    EXPECT_EQ(x.machine().segment().stats().frames, 2 * frames);
    EXPECT_EQ(x.machine().problems(), "");
}

TEST(TwoStations, ExchangeTenThousandFramesBothWaysWordMode)
{
    Exchange x(ExchangeConfig{.frames = 10000});
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(x.run(60 * hal::kSecond));
    expect_consistent(x, 10000, /*overrun=*/false);
}

// Byte-wide copies are slower than the wire, so each sender's deferred
// handler finds its next completion at every status read; it gives way
// after a few, and the other adapter keeps its ring drained.
TEST(TwoStations, ExchangeBothWaysByteModeWithChainedTransfers)
{
    Exchange x(ExchangeConfig{.frames = 1500, .byte_wide = true, .transfer_shape = {7, 0, 100, 1}});
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(x.run(60 * hal::kSecond));
    expect_consistent(x, 1500, /*overrun=*/false);
}

// An 8 KB board holds three maximum frames in its ring: under byte-wide
// load it overflows, and the recovery runs many times during the exchange.
TEST(TwoStations, ExchangeBothWaysByteModeThroughOverflowsOnSmallRings)
{
    ExchangeConfig config{.frames = 1500, .byte_wide = true, .transfer_shape = {7, 0, 100, 1}};
    config.fit = [](size_t, machine::AdapterSpec& s) { s.board.ram = {{0x4000, 0x2000}}; };
    Exchange x(config);
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(x.run(60 * hal::kSecond));
    expect_consistent(x, 1500, /*overrun=*/true);
}

} // namespace
} // namespace vornix
