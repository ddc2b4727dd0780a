// Two adapters on one machine, cabled to one segment, each bound to a
// traffic endpoint, exchanging frames in both directions at once at full
// wire rate. Every frame a board stored must reach its binding byte-exact,
// and the counters must add up with what the segment carried.
#include <gtest/gtest.h>

#include <memory>

#include "host/machine/machine.h"
#include "protocols/traffic_endpoint.h"

namespace vornix {
namespace {

using protocols::TrafficConfig;
using protocols::TrafficEndpoint;

struct Exchange {
    // The endpoints outlive the machine, which unbinds them when it halts.
    std::unique_ptr<TrafficEndpoint> end[2];
    machine::Machine m;

    explicit Exchange(uint64_t frames, bool byte_wide = false, std::vector<UINT> transfer_shape = {})
    {
        for (int i = 0; i < 2; i++) {
            machine::AdapterSpec spec;
            spec.board.io_base = i == 0 ? 0x300 : 0x320;
            spec.board.station_address = {0x02, 0x00, 0x00, 0x00, 0x00, uint8_t(0x10 + i)};
            spec.board.slot_16bit = !byte_wide;
            spec.irq = i == 0 ? 3 : 5;
            spec.setup.name = i == 0 ? "left" : "right";
            size_t index = m.add_adapter(spec);
            m.adapter(index).config().set_hex("IoBaseAddress", spec.board.io_base);
            m.adapter(index).config().set_hex("InterruptNumber", spec.irq);
        }
        EXPECT_EQ(m.load_driver(), STATUS_SUCCESS);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(m.initialize(i), NDIS_STATUS_SUCCESS);
        }
        for (int i = 0; i < 2; i++) {
            TrafficConfig c;
            c.stream = uint32_t(i + 1);
            c.destination = m.board(1 - i).config().station_address;
            c.frames = frames;
            c.seed = uint32_t(100 + i);
            c.window = 8;
            c.random_chains = true;
            c.transfer_shape = transfer_shape;
            end[i] = std::make_unique<TrafficEndpoint>(c);
            ndis::Binding* b = m.wrapper().bind(m.adapter(i), *end[i]);
            EXPECT_NE(b, nullptr);
            end[i]->attach(*b);
            EXPECT_EQ(b->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST),
                      NDIS_STATUS_SUCCESS);
        }
    }

    bool run(hal::Nanoseconds limit)
    {
        end[0]->start();
        end[1]->start();
        return m.run_until([this] { return end[0]->done_sending() && end[1]->done_sending(); }, limit) &&
               m.run_until_idle(hal::kSecond);
    }

    ULONG query(size_t i, NDIS_OID oid)
    {
        ULONG value = 0;
        ndis::Binding* b = m.adapter(i).filter().open_bindings().front();
        b->query(oid, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value));
        return value;
    }
};

// `overrun`: the receiver may fall behind and the ring overflow. The
// driver then loses frames by design (the missed ones, those that arrive
// while it holds the controller in loopback, and a ring it discards under a
// pending receive error), but it never delivers a wrong byte.
void expect_consistent(Exchange& x, uint64_t frames, bool overrun)
{
    for (int i = 0; i < 2; i++) {
        const auto& sent = x.end[i]->stats();
        const auto& got = x.end[1 - i]->stats();
        const auto& board = x.m.board(1 - i).counters();
        SCOPED_TRACE(i == 0 ? "left to right" : "right to left");
        EXPECT_EQ(sent.sent, frames);
        EXPECT_EQ(sent.completed_ok, frames);
        EXPECT_EQ(x.query(i, OID_GEN_XMIT_OK), frames);
        EXPECT_EQ(got.corrupt, 0u);
        EXPECT_EQ(got.out_of_order, 0u);
        EXPECT_EQ(got.foreign, 0u);
        EXPECT_EQ(got.received, got.verified);
        EXPECT_EQ(got.received + got.lost, frames);
        EXPECT_EQ(x.query(1 - i, OID_GEN_RCV_OK), got.verified);
        // Every frame on the line was stored, missed for want of ring space,
        // or lost while the receiver was stopped or in loopback.
        EXPECT_EQ(board.frames_received + board.frames_missed + board.frames_lost, frames);
        EXPECT_EQ(x.query(1 - i, OID_GEN_RCV_NO_BUFFER), board.frames_missed);
        if (overrun) {
            EXPECT_GT(board.frames_missed, 0u) << "the ring never overflowed";
            EXPECT_LE(got.verified, board.frames_received);
        } else {
            EXPECT_EQ(board.frames_missed + board.frames_lost, 0u);
            EXPECT_EQ(got.verified, board.frames_received);
        }
    }
    EXPECT_EQ(x.m.segment().stats().frames, 2 * frames);
    EXPECT_EQ(x.m.problems(), "");
}

TEST(TwoStations, ExchangeTenThousandFramesBothWaysWordMode)
{
    Exchange x(10000);
    ASSERT_TRUE(x.run(60 * hal::kSecond));
    expect_consistent(x, 10000, /*overrun=*/false);
}

// Byte-wide copies are slower than the wire: the ring overflows and the
// overwrite recovery runs many times during the exchange.
TEST(TwoStations, ExchangeBothWaysByteModeThroughOverflowsWithChainedTransfers)
{
    Exchange x(1500, /*byte_wide=*/true, {7, 0, 100, 1});
    ASSERT_TRUE(x.run(60 * hal::kSecond));
    expect_consistent(x, 1500, /*overrun=*/true);
}

} // namespace
} // namespace vornix
