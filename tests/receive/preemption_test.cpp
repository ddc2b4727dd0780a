// The interrupt as it really arrives: a frame that comes in while the send
// handler is copying a packet makes the ISR run between two of the copy's
// port accesses. Its one IMR write must leave the copy untouched.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

TEST(Preemption, InterruptDuringThePacketCopyChangesNothingInCardMemory)
{
    for (bool byte_wide : {false, true}) {
        SCOPED_TRACE(byte_wide ? "byte mode" : "word mode");
        Station s({.byte_wide = byte_wide});
        Bytes packet = s.outgoing(1514, 5);
        Bytes arriving = s.incoming(200, 6);
        s.m.clock().schedule_after(300 * hal::kMicrosecond, [&] { s.board().receive_from_wire(arriving); });
        s.start_trace();
        s.send(packet, {333, 1, 0, 600});

        EXPECT_EQ(s.card_memory(s.a->TransmitAreaAddress, packet.size()), packet);
        EXPECT_GE(s.m.wrapper().dispatcher().nested(ndis::Handler::Send, ndis::Handler::Isr), 1u);
        // The ISR's IMR write fell inside the remote write of the packet.
        std::vector<hal::TraceRecord> t = s.trace();
        auto start = std::find_if(t.begin(), t.end(), [](auto& r) { return is_write(r, NIC_CR) && r.value == 0x12; });
        auto imr = std::find_if(start, t.end(), [](auto& r) { return is_write(r, NIC_IMR); });
        auto last_data = std::find_if(t.rbegin(), t.rend(), [](auto& r) { return r.write && r.offset == NIC_DATA_PORT; });
        ASSERT_NE(start, t.end());
        ASSERT_NE(imr, t.end());
        ASSERT_NE(last_data, t.rend());
        EXPECT_LT(imr->time, last_data->time);
        EXPECT_EQ(imr->value, 0);
        EXPECT_EQ(imr->page, 0);

        ASSERT_TRUE(s.run_idle());
        EXPECT_EQ(s.wire.frames, std::vector<Bytes>{packet});
        ASSERT_EQ(s.protocol.indications.size(), 1u);
        EXPECT_EQ(s.protocol.indications[0].header, Bytes(arriving.begin(), arriving.begin() + 14));
        EXPECT_EQ(s.problems(), "");
    }
}

} // namespace
} // namespace vornix::fixture
