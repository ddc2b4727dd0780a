// Interrupts as they really arrive, with the real driver and board: a frame
// that lands while a long send copies through the data port interrupts the
// send handler between two of its port accesses; its deferred handler runs
// once the send handler has returned, and the frame still comes up.
#include <gtest/gtest.h>

#include "host/machine/machine.h"
#include "protocols/recording_protocol.h"

namespace vornix {
namespace {

TEST(InterruptDelivery, FrameArrivingDuringASendPreemptsTheSendHandler)
{
    machine::Machine m;
    size_t i = m.add_adapter();
    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
    ASSERT_EQ(m.initialize(i), NDIS_STATUS_SUCCESS);
    protocols::RecordingProtocol protocol;
    ASSERT_TRUE(protocol.bind(m, i));
    net::Segment::StationId peer = m.segment().attach("peer", [](std::span<const uint8_t>) {});
    m.run_for(hal::kMillisecond);

    std::vector<uint8_t> incoming(100, 0x42);
    const board::MacAddress station = m.board(i).config().station_address;
    std::copy(station.begin(), station.end(), incoming.begin());
    std::vector<uint8_t> outgoing(1514, 0x17);
    // The incoming frame ends about 90 us from now; the 1514-byte copy,
    // started at 50 us, takes far longer than that.
    m.segment().transmit(peer, incoming);
    m.clock().schedule_after(50 * hal::kMicrosecond, [&] { protocol.send(outgoing); });

    ASSERT_TRUE(m.run_until([&] { return protocol.indications().size() == 1; }, 10 * hal::kMillisecond));

    const ndis::Dispatcher& d = m.wrapper().dispatcher();
    EXPECT_EQ(d.nested(ndis::Handler::Send, ndis::Handler::Isr), 1u);
    EXPECT_EQ(d.nested(ndis::Handler::Send, ndis::Handler::HandleInterrupt), 0u);
    EXPECT_EQ(protocol.indications()[0].header, std::vector<uint8_t>(incoming.begin(), incoming.begin() + 14));
    EXPECT_EQ(protocol.count(NDIS_STATUS_SUCCESS), 1u);
    EXPECT_EQ(m.problems(), "");
}

} // namespace
} // namespace vornix
