// The transmitter's recoveries: a transmit abort resends the same slot, a
// send made during a ring-overwrite recovery waits for the recovery's end,
// and a reset forgets the slots and the queue.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

std::vector<hal::TraceRecord> writes(const std::vector<hal::TraceRecord>& t)
{
    std::vector<hal::TraceRecord> out;
    std::copy_if(t.begin(), t.end(), std::back_inserter(out), [](auto& r) { return r.write && r.offset != NIC_DATA_PORT; });
    return out;
}

TEST(TransmitRecovery, AbortResendsTheSameSlotUntilItGoesOut)
{
    for (unsigned aborts : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << aborts << " aborts");
        Station s;
        s.send(s.outgoing(100, 1)); // leaves slot 0 behind, so the resent slot is 1
        ASSERT_TRUE(s.run_idle());
        s.board().faults().abort_transmits(aborts);
        Bytes frame = s.outgoing(700, 2);
        s.start_trace();
        s.send(frame);
        ASSERT_TRUE(s.run_idle());

        EXPECT_EQ(transmit_pages(s.trace()), std::vector<uint16_t>(aborts + 1, uint16_t(s.a->TransmitPage + 1)));
        // Acknowledge TXE, stop, settle, loopback, start, back on the wire,
        // then the same transmission again.
        std::vector<hal::TraceRecord> w = writes(s.trace());
        auto ack = std::find_if(w.begin(), w.end(), [](auto& r) { return is_write(r, NIC_ISR) && r.value == 0x08; });
        ASSERT_GE(std::distance(ack, w.end()), 9);
        const std::pair<uint32_t, uint16_t> expected[] = {{NIC_ISR, 0x08}, {NIC_CR, 0x21}, {NIC_TCR, 0x02},
                                                          {NIC_CR, 0x22},  {NIC_TCR, 0x00}, {NIC_TPSR, 0x41},
                                                          {NIC_TBCR1, 2},  {NIC_TBCR0, 0xBC}, {NIC_CR, 0x26}};
        for (size_t i = 0; i < std::size(expected); i++) {
            EXPECT_EQ(ack[i].offset, expected[i].first) << i;
            EXPECT_EQ(ack[i].value, expected[i].second) << i;
        }
        ASSERT_EQ(s.wire.frames.size(), 2u);
        EXPECT_EQ(s.wire.frames[1], frame);
        EXPECT_EQ(s.a->XmitOk, 2u);
        EXPECT_EQ(s.a->XmitErrors, 0u);
        EXPECT_EQ(s.a->ActiveSlot, -1);
        EXPECT_EQ(s.problems(), "");
    }
}

TEST(TransmitRecovery, TransmissionWithoutPtxInTsrCountsAsErrorAndIsNotResent)
{
    Station s;
    s.board().faults().clear_tsr_ptx(1);
    s.send(s.outgoing(100, 1));
    s.send(s.outgoing(100, 2));
    ASSERT_TRUE(s.run_idle());
    EXPECT_EQ(s.wire.frames.size(), 2u);
    EXPECT_EQ(s.a->XmitErrors, 1u);
    EXPECT_EQ(s.a->XmitOk, 1u);
    EXPECT_EQ(s.problems(), "");
}

TEST(TransmitRecovery, SendDuringOverwriteRecoveryIsCompletedButStartedOnlyAfterIt)
{
    Station s;
    Bytes sent = s.outgoing(80, 9);
    bool sent_in_recovery = false;
    s.protocol.on_receive = [&](ndis::Binding&, Indication&) {
        if (sent_in_recovery || !s.a->OverflowInProgress) return;
        sent_in_recovery = true;
        s.send(sent);
        // Copied and completed at once, but the controller is left alone.
        EXPECT_EQ(s.protocol.completions.size(), 1u);
        EXPECT_EQ(s.card_memory(s.a->TransmitAreaAddress, sent.size()), sent);
        EXPECT_EQ(s.a->RestartAfterOverflow, TRUE);
        EXPECT_EQ(s.a->ActiveSlot, 0);
        EXPECT_TRUE(transmit_pages(s.trace()).empty());
    };
    s.board().receive_from_wire(s.incoming(200, 1));
    s.board().receive_from_wire(s.incoming(300, 2));
    s.board().faults().force_overwrite();
    s.board().receive_from_wire(s.incoming(400, 3));
    s.start_trace();
    ASSERT_TRUE(s.run_idle());

    ASSERT_TRUE(sent_in_recovery);
    ASSERT_EQ(s.protocol.completions.size(), 1u);
    EXPECT_EQ(s.protocol.completions[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.protocol.indications.size(), 2u);
    // The start follows the write that takes the controller out of loopback.
    std::vector<hal::TraceRecord> w = writes(s.trace());
    auto back_on_wire = std::find_if(w.begin(), w.end(), [](auto& r) { return is_write(r, NIC_TCR) && r.value == 0; });
    auto start = std::find_if(w.begin(), w.end(), [](auto& r) { return is_write(r, NIC_CR) && r.value == 0x26; });
    ASSERT_NE(start, w.end());
    EXPECT_LT(back_on_wire, start);
    EXPECT_EQ(s.wire.frames, std::vector<Bytes>{sent});
    EXPECT_EQ(s.a->RestartAfterOverflow, FALSE);
    EXPECT_EQ(s.a->XmitOk, 1u);
    EXPECT_EQ(s.problems(), "");
}

TEST(TransmitRecovery, CompletionWithNothingOnTheWireIsLoggedAndChangesNothing)
{
    Station s;
    s.start_trace();
    VornixXmitDpc(s.a);
    EXPECT_TRUE(s.trace().empty());
    const auto& log = s.adapter().error_log().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, NDIS_ERROR_CODE_DRIVER_FAILURE);
    EXPECT_EQ(log[0].values, std::vector<ULONG>{4});
    EXPECT_EQ(s.a->ActiveSlot, -1);
    EXPECT_EQ(s.a->SendSlot, 0u);
    EXPECT_EQ(s.a->XmitOk + s.a->XmitErrors, 0u);
}

TEST(TransmitRecovery, ResetDropsTheSlotsAndTheQueueAndSendingGoesOn)
{
    Station s;
    std::vector<PNDIS_PACKET> packets;
    for (uint32_t i = 0; i < 4; i++) {
        packets.push_back(s.packet(s.outgoing(1514, i)));
        s.send(packets.back());
    }
    ASSERT_EQ(s.protocol.completions.size(), 2u);
    s.m.run_for(100 * hal::kMicrosecond); // the first frame is on the wire
    ASSERT_EQ(s.m.reset(0), NDIS_STATUS_SUCCESS);
    // The reset's stop let that frame finish; its end fell to the reset,
    // which counts nothing.
    ASSERT_EQ(s.wire.frames.size(), 1u);
    EXPECT_EQ(s.a->XmitOk, 0u);

    // The queued packets go back to the protocol; none is completed twice.
    ASSERT_EQ(s.protocol.completions.size(), 4u);
    EXPECT_EQ(s.protocol.completions[2].packet, packets[2]);
    EXPECT_EQ(s.protocol.completions[3].packet, packets[3]);
    EXPECT_EQ(s.protocol.completions[2].status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(s.a->ActiveSlot, -1);
    EXPECT_EQ(s.a->FillSlot, 0u);
    EXPECT_EQ(s.a->SendSlot, 0u);
    EXPECT_EQ(s.a->PendingHead, nullptr);
    for (UINT slot = 0; slot < 12; slot++) EXPECT_EQ(s.a->SlotState[slot], SLOT_EMPTY);

    Bytes after = s.outgoing(500, 77);
    s.send(after);
    ASSERT_TRUE(s.run_idle());
    ASSERT_FALSE(s.wire.frames.empty());
    EXPECT_EQ(s.wire.frames.back(), after);
    EXPECT_EQ(s.a->XmitOk, uint32_t(s.wire.frames.size()) - 1);
    EXPECT_EQ(s.problems(), "");
}

} // namespace
} // namespace vornix::fixture
