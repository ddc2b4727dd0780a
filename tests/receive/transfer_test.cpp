// NdisTransferData during an indication: what is copied for each offset,
// count and buffer shape, and the transmit work done after the copy.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

struct TransferCase {
    const char* name;
    UINT offset;
    UINT count;
    std::vector<size_t> buffers;  // empty: a packet with no buffer at all
    NDIS_STATUS status;
    size_t from;                  // first frame byte expected, and how many
    size_t bytes;
};

TEST(TransferData, OffsetsCountsAndBufferShapes)
{
    constexpr size_t kFrame = 300;  // 286 bytes after the Ethernet header
    const TransferCase cases[] = {
        {"whole frame, one buffer", 0, 286, {286}, NDIS_STATUS_SUCCESS, 14, 286},
        {"starting at the frame's end", 286, 10, {50}, NDIS_STATUS_SUCCESS, 300, 0},
        {"starting past the frame's end", 287, 1, {50}, NDIS_STATUS_FAILURE, 0, 0},
        {"running past the end is cut there", 100, 1000, {500}, NDIS_STATUS_SUCCESS, 114, 186},
        {"several buffers, one of them empty", 3, 283, {7, 0, 100, 176}, NDIS_STATUS_SUCCESS, 17, 283},
        {"buffers smaller than the count", 0, 286, {20, 30}, NDIS_STATUS_SUCCESS, 14, 50},
        {"a packet with no buffer", 0, 286, {}, NDIS_STATUS_SUCCESS, 14, 0},
        {"an offset that would wrap the sum", 0xFFFFFFF8u, 100, {50}, NDIS_STATUS_FAILURE, 0, 0},
        {"a count that would wrap the sum", 10, 0xFFFFFFFFu, {500}, NDIS_STATUS_SUCCESS, 24, 276},
    };
    for (bool byte_wide : {false, true}) {
        for (const TransferCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (byte_wide ? ", byte mode" : ", word mode"));
            Station s({.byte_wide = byte_wide});
            Bytes frame = s.incoming(kFrame, 21);
            ndis::TransferResult result;
            Bytes got;
            size_t trace_from = 0, trace_to = 0;
            s.protocol.on_receive = [&](ndis::Binding& b, Indication&) {
                PNDIS_PACKET p = c.buffers.empty() ? s.packet(std::vector<Bytes>{}) : s.receive_packet(c.buffers);
                trace_from = s.m.bus().trace().size();
                result = b.transfer_data(p, c.offset, c.count);
                trace_to = s.m.bus().trace().size();
                got = Station::contents(p);
            };
            s.board().receive_from_wire(frame);
            s.start_trace();
            ASSERT_TRUE(s.run_idle());

            ASSERT_EQ(s.protocol.indications.size(), 1u);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.bytes, c.bytes);
            ASSERT_GE(got.size(), c.bytes);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + long(c.bytes)),
                      Bytes(frame.begin() + long(c.from), frame.begin() + long(c.from + c.bytes)));
            EXPECT_EQ(Bytes(got.begin() + long(c.bytes), got.end()), Bytes(got.size() - c.bytes, 0xCC))
                << "nothing past what was transferred";
            // With the transmitter idle no status is read after the copy:
            // the only ISR reads are the copies' own completion polls.
            const auto& t = s.m.bus().trace();
            size_t polls = 0, copies = 0;
            for (size_t k = trace_from; k < trace_to; k++) {
                if (!t[k].write && t[k].offset == NIC_ISR) polls++;
                if (t[k].write && t[k].offset == NIC_CR && t[k].value == 0x0A) copies++;
            }
            EXPECT_LE(polls, copies);
            EXPECT_EQ(s.adapter().error_log().size(), 0u);
            EXPECT_EQ(s.problems(), "");
        }
    }
}

// Records the transmit state around every transfer of a long receive pass
// while a transmission ends on the wire.
struct Snapshot {
    uint32_t xmit_ok;
    LONG active;
    UCHAR pending;
    uint8_t card_isr;
    uint32_t send_slot;
    size_t txe_acks;  // ISR <- 0x08 writes made by this transfer
};

struct TransmitWork {
    Station s;
    std::vector<Snapshot> after;
    Bytes first = s.outgoing(1514, 1);
    Bytes second = s.outgoing(60, 2);

    explicit TransmitWork(bool second_packet, unsigned aborts = 0)
    {
        s.board().faults().abort_transmits(aborts);
        s.send(first);
        if (second_packet) s.send(second);
        for (uint32_t i = 0; i < 11; i++) s.board().receive_from_wire(s.incoming(1000, 10 + i));
        s.protocol.on_receive = [this](ndis::Binding& b, Indication& ind) {
            PNDIS_PACKET p = s.receive_packet({ind.packet_size});
            size_t from = s.m.bus().trace().size();
            EXPECT_EQ(b.transfer_data(p, 0, ind.packet_size).status, NDIS_STATUS_SUCCESS);
            const auto& t = s.m.bus().trace();
            size_t acks = size_t(std::count_if(t.begin() + long(from), t.end(),
                                               [](auto& r) { return is_write(r, NIC_ISR) && r.value == 0x08; }));
            after.push_back({s.a->XmitOk, s.a->ActiveSlot, s.a->PendingInterrupts,
                             s.board().peek_register(0, NIC_ISR), s.a->SendSlot, acks});
        };
        s.start_trace();
        EXPECT_TRUE(s.run_idle());
    }

    size_t writes(uint32_t offset, uint16_t value) const
    {
        std::vector<hal::TraceRecord> t = s.trace();
        return size_t(std::count_if(t.begin(), t.end(), [&](auto& r) { return is_write(r, offset) && r.value == value; }));
    }
};

TEST(TransferData, FinishedTransmissionWithTheNextSlotFullIsChainedHere)
{
    TransmitWork w(/*second_packet=*/true);
    // The transfer that saw PTX counted the first frame and started the
    // second from slot 6; the deferred handler never saw that PTX.
    auto chained = std::find_if(w.after.begin(), w.after.end(), [](auto& a) { return a.active == 6; });
    ASSERT_NE(chained, w.after.end());
    ASSERT_NE(chained, w.after.begin());
    EXPECT_EQ((chained - 1)->active, 0);
    EXPECT_EQ(chained->xmit_ok, 1u);
    EXPECT_EQ(chained->send_slot, 6u);
    EXPECT_EQ(chained->pending & ISR_PTX, 0);
    EXPECT_EQ(chained->card_isr & ISR_PTX, 0);
    EXPECT_EQ(w.s.wire.frames, (std::vector<Bytes>{w.first, w.second}));
    EXPECT_EQ(w.s.a->XmitOk, 2u);
    EXPECT_EQ(w.s.a->ActiveSlot, -1);
    EXPECT_EQ(w.s.problems(), "");
}

TEST(TransferData, FinishedTransmissionWithTheNextSlotEmptyIsLeftToTheDeferredHandler)
{
    TransmitWork w(/*second_packet=*/false);
    auto seen = std::find_if(w.after.begin(), w.after.end(), [](auto& a) { return (a.pending & ISR_PTX) != 0; });
    ASSERT_NE(seen, w.after.end());
    // Acknowledged on the card, pending in the driver, not completed yet.
    EXPECT_EQ(seen->card_isr & ISR_PTX, 0);
    EXPECT_EQ(seen->active, 0);
    EXPECT_EQ(seen->xmit_ok, 0u);
    EXPECT_EQ(w.s.wire.frames, std::vector<Bytes>{w.first});
    EXPECT_EQ(w.s.a->XmitOk, 1u);
    EXPECT_EQ(w.s.a->ActiveSlot, -1);
    EXPECT_EQ(w.s.problems(), "");
}

TEST(TransferData, TransmitAbortIsRecoveredHereOnce)
{
    TransmitWork w(/*second_packet=*/false, /*aborts=*/1);
    // Recovery acknowledges TXE, and the transfer acknowledges it again;
    // the deferred handler runs no second recovery.
    EXPECT_EQ(w.writes(NIC_ISR, 0x08), 2u);
    EXPECT_EQ(w.writes(NIC_CR, 0x21), 1u);
    auto recovered = std::find_if(w.after.begin(), w.after.end(), [](auto& a) { return a.txe_acks == 2; });
    ASSERT_NE(recovered, w.after.end());
    EXPECT_EQ(recovered->card_isr & ISR_TXE, 0);
    EXPECT_EQ(recovered->active, 0);
    for (const Snapshot& a : w.after) EXPECT_EQ(a.pending & ISR_TXE, 0);
    EXPECT_EQ(w.s.wire.frames, std::vector<Bytes>{w.first});
    EXPECT_EQ(w.s.a->XmitOk, 1u);
    EXPECT_EQ(w.s.a->XmitErrors, 0u);
    EXPECT_EQ(w.s.problems(), "");
}

} // namespace
} // namespace vornix::fixture
