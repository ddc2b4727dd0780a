// A thousand packets of random sizes and buffer shapes, sent in random
// bursts: every one reaches the wire in order, byte for byte, short ones
// padded with spaces, and each is completed once with success.
#include <random>

#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

std::vector<size_t> random_cuts(std::mt19937& rng, size_t length)
{
    std::vector<size_t> cuts;
    size_t left = length;
    while (left > 0 && rng() % 3 != 0) {
        size_t cut = rng() % (left + 1);  // 0 makes an empty buffer
        cuts.push_back(cut);
        left -= cut;
    }
    return cuts;
}

TEST(TransmitTraffic, ThousandRandomPacketsReachTheWireInOrder)
{
    for (bool byte_wide : {false, true}) {
        SCOPED_TRACE(byte_wide ? "byte mode" : "word mode");
        Station s({.byte_wide = byte_wide});
        std::mt19937 rng(byte_wide ? 8 : 16);
        std::vector<Bytes> expected;
        std::vector<PNDIS_PACKET> packets;
        while (packets.size() < 1000) {
            for (unsigned burst = 1 + rng() % 14; burst > 0 && packets.size() < 1000; burst--) {
                size_t length = 1 + rng() % 1514;
                Bytes bytes = s.outgoing(length, uint32_t(packets.size()));
                packets.push_back(s.packet(bytes, random_cuts(rng, length)));
                EXPECT_EQ(s.send(packets.back()), NDIS_STATUS_PENDING);
                if (bytes.size() < 60) bytes.resize(60, 0x20);
                expected.push_back(bytes);
            }
            s.m.run_for((rng() % 3000) * hal::kMicrosecond);
        }
        ASSERT_TRUE(s.run_idle());

        ASSERT_EQ(s.wire.frames.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            ASSERT_EQ(s.wire.frames[i], expected[i]) << "frame " << i;
        }
        ASSERT_EQ(s.protocol.completions.size(), packets.size());
        for (size_t i = 0; i < packets.size(); i++) {
            ASSERT_EQ(s.protocol.completions[i].packet, packets[i]) << i;
            ASSERT_EQ(s.protocol.completions[i].status, NDIS_STATUS_SUCCESS) << i;
        }
        EXPECT_EQ(s.a->XmitOk, 1000u);
        EXPECT_EQ(s.a->XmitErrors, 0u);
        EXPECT_EQ(s.a->ActiveSlot, -1);
        EXPECT_EQ(s.a->PendingHead, nullptr);
        EXPECT_EQ(s.problems(), "");
    }
}

} // namespace
} // namespace vornix::fixture
