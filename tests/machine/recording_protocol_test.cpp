// The recording protocol against the real driver and board: frames sent in
// odd buffer splits leave the board byte for byte, and frames arriving from
// the wire are indicated and fetched whole through transfers into buffers
// of a chosen shape.
#include <gtest/gtest.h>

#include "host/machine/machine.h"
#include "protocols/recording_protocol.h"

namespace vornix {
namespace {

using protocols::kRest;
using protocols::RecordingProtocol;
using Bytes = std::vector<uint8_t>;

// Byte i is seed + 13 * i modulo 256, so a shifted or swapped piece shows up in a comparison; with
// seed 1, byte 6 is 79. The destination overwrites the first six bytes, so length must be at least
// 6.
Bytes frame(const board::MacAddress& to, size_t length, uint8_t seed)
{
    Bytes f(length);
    for (size_t i = 0; i < length; i++) {
        f[i] = static_cast<uint8_t>(seed + i * 13);
    }
    std::copy(to.begin(), to.end(), f.begin());
    return f;
}

TEST(CutShape, FollowsTheShapeAndWhereTheBytesRunOut)
{
    EXPECT_EQ(protocols::cut_shape({}, 50, false), (std::vector<UINT>{50}));
    // kRest takes what the earlier pieces leave: 300 - 107 = 193. When the bytes run out sooner,
    // as with 50 below, the piece reached is shortened to 43 and the rest become 0.
    EXPECT_EQ(protocols::cut_shape({7, 0, 100, kRest}, 300, false), (std::vector<UINT>{7, 0, 100, 193}));
    EXPECT_EQ(protocols::cut_shape({7, 0, 100, kRest}, 50, false), (std::vector<UINT>{7, 0, 43, 0}));
    EXPECT_EQ(protocols::cut_shape({3, 1}, 10, false), (std::vector<UINT>{3, 1}));
    // The last argument decides about bytes the shape doesn't cover: true adds a piece for the
    // remaining 6, false leaves them out.
    EXPECT_EQ(protocols::cut_shape({3, 1}, 10, true), (std::vector<UINT>{3, 1, 6}));
}

class Recording : public ::testing::Test {
protected:
    Recording()
    {
        index = m.add_adapter();
        peer = m.segment().attach("peer", [this](std::span<const uint8_t> f) { heard.emplace_back(f.begin(), f.end()); });
        EXPECT_EQ(m.load_driver(), STATUS_SUCCESS);
        EXPECT_EQ(m.initialize(index), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(protocol.bind(m, index));
        station = m.board(index).config().station_address;
    }

    // Members are destroyed in reverse order, so protocol goes while m still exists;
    // RecordingLifetime tests the opposite order.
    machine::Machine m;
    RecordingProtocol protocol;
    size_t index = 0;
    net::Segment::StationId peer = 0;
    std::vector<Bytes> heard;
    board::MacAddress station{};
};

TEST_F(Recording, SentFramesLeaveTheBoardAsTheyWereGiven)
{
    const board::MacAddress to{0x02, 0, 0, 0, 0, 0x77};
    const Bytes a = frame(to, 100, 1);
    const Bytes b = frame(to, 1514, 2);
    const Bytes c = frame(to, 61, 3);
    EXPECT_EQ(protocol.send(a, {3, 1, 2, kRest}), NDIS_STATUS_PENDING);
    // These pieces cover 713 of the 1514 bytes, and the comparison with heard requires the other
    // 801 to be sent as well. Empty pieces must not disturb the data around them.
    EXPECT_EQ(protocol.send(b, {0, 13, 0, 700}), NDIS_STATUS_PENDING);
    EXPECT_EQ(protocol.send(c, {1, 1, 1, 1, 1, 1, 1}), NDIS_STATUS_PENDING);

    ASSERT_TRUE(m.run_until([&] { return heard.size() == 3; }, 100 * hal::kMillisecond));

    EXPECT_EQ(heard, (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(protocol.count(NDIS_STATUS_SUCCESS), 3u);
    EXPECT_EQ(protocol.with_miniport(), 0u);
    EXPECT_EQ(m.problems(), "");
}

TEST_F(Recording, ArrivingFramesAreFetchedWholeIntoTheChosenShape)
{
    // After the 14-byte header 286 bytes remain, so the pieces come to 7, 0, 100 and 179.
    protocol.transfer_frames({7, 0, 100, kRest});
    const Bytes directed = frame(station, 300, 9);
    m.segment().transmit(peer, directed);

    ASSERT_TRUE(m.run_until([&] { return protocol.indications().size() == 1; }, 10 * hal::kMillisecond));

    const protocols::Indication& ind = protocol.indications()[0];
    EXPECT_EQ(ind.header, Bytes(directed.begin(), directed.begin() + 14));
    // The lookahead holds just the first 238 of those 286 bytes; the transfer has to fetch the
    // rest.
    EXPECT_EQ(ind.lookahead, Bytes(directed.begin() + 14, directed.begin() + 14 + 238));
    EXPECT_EQ(ind.packet_size, 286u);
    EXPECT_EQ(ind.transfer_status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ind.transfer_bytes, 286u);
    EXPECT_EQ(ind.frame, directed);
    EXPECT_EQ(protocol.receive_completes(), 1);
    EXPECT_EQ(m.problems(), "");
}

TEST_F(Recording, ShapeTooSmallGivesAShortTransfer)
{
    // The transfer starts 5 bytes past the header and has room for 7 + 0 + 10 = 17, so the frame
    // ends after 14 + 5 + 17 = 36 of its 200 bytes. Such a short transfer still counts as a
    // success.
    protocol.transfer_frames({7, 0, 10}, 5);
    const Bytes directed = frame(station, 200, 4);
    m.segment().transmit(peer, directed);

    ASSERT_TRUE(m.run_until([&] { return protocol.indications().size() == 1; }, 10 * hal::kMillisecond));

    const protocols::Indication& ind = protocol.indications()[0];
    EXPECT_EQ(ind.transfer_status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ind.transfer_bytes, 17u);
    EXPECT_EQ(ind.frame, Bytes(directed.begin(), directed.begin() + 14 + 5 + 17));
}

TEST(RecordingLifetime, ProtocolOutlivingTheMachineIsUnboundByIt)
{
    // Declared outside the block so that the machine is destroyed first. That must unbind the
    // protocol exactly once and clear its binding, after which a send fails instead of reaching a
    // destroyed adapter.
    RecordingProtocol protocol;
    {
        machine::Machine m;
        m.add_adapter();
        m.load_driver();
        ASSERT_EQ(m.initialize(0), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(protocol.bind(m, 0));
    }
    EXPECT_EQ(protocol.binding(), nullptr);
    EXPECT_EQ(protocol.unbinds(), 1);
    EXPECT_EQ(protocol.send(Bytes(60, 1)), NDIS_STATUS_FAILURE);
}

} // namespace
} // namespace vornix
