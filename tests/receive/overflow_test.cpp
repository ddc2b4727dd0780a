// Ring-overwrite recovery: the controller is stopped and the ring drained
// in loopback, then put back on the wire; a transmission the stop dropped
// before it reached the line is issued again, and only then.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

std::vector<hal::TraceRecord>::const_iterator find_write(const std::vector<hal::TraceRecord>& t, uint32_t offset,
                                                          uint16_t value,
                                                          std::vector<hal::TraceRecord>::const_iterator from)
{
    return std::find_if(from, t.end(), [&](auto& r) { return is_write(r, offset) && r.value == value; });
}

TEST(OverwriteRecovery, FloodIsDrainedWholeThoughThePassStopsAtItsFrameLimit)
{
    Station s;
    // One-page frames until the ring is full; the rest are missed.
    for (uint32_t i = 0; i < 60; i++) s.board().receive_from_wire(s.incoming(60, i));
    ASSERT_EQ(s.board().counters().frames_received, 51u);
    s.start_trace();
    ASSERT_TRUE(s.run_idle());

    // The first pass is the recovery and stops at its frame limit. The
    // receive error the missed frames raised belongs to the overwrite and
    // ends with its recovery: the passes after it take the good frames
    // still in the ring instead of discarding them.
    ASSERT_EQ(s.protocol.indications.size(), 51u);
    for (uint32_t i = 0; i < 51; i++) {
        Bytes sent = s.incoming(60, i);
        EXPECT_EQ(s.protocol.indications[i].header, Bytes(sent.begin(), sent.begin() + 14)) << i;
    }
    EXPECT_EQ(s.a->MissedFrames, 9u);
    EXPECT_EQ(s.a->RcvOk, 51u);
    EXPECT_EQ(s.a->ReadPage, s.board().peek_register(1, NIC_CURR));
    EXPECT_FALSE(s.board().stopped());
    EXPECT_FALSE(s.board().loopback());

    // Stop, settle, no transmission to look for, clear the remote count,
    // loopback, start; the drain; then back onto the wire.
    std::vector<hal::TraceRecord> t = s.trace();
    auto stop = find_write(t, NIC_CR, 0x21, t.begin());
    ASSERT_NE(stop, t.end());
    auto next = stop + 1;
    EXPECT_GE(next->time - stop->time, 2000 * hal::kMicrosecond);
    EXPECT_FALSE(next->write);
    EXPECT_EQ(next->offset, uint32_t(NIC_ISR));
    const std::pair<uint32_t, uint16_t> setup[] = {{NIC_RBCR1, 0}, {NIC_RBCR0, 0}, {NIC_TCR, 0x02}, {NIC_CR, 0x22}};
    for (size_t i = 0; i < std::size(setup); i++) {
        EXPECT_TRUE(is_write(next[1 + i], setup[i].first)) << i;
        EXPECT_EQ(next[1 + i].value, setup[i].second) << i;
    }
    auto wire = find_write(t, NIC_TCR, 0x00, next);
    ASSERT_NE(wire, t.end());
    EXPECT_EQ(std::count_if(next, wire, [](auto& r) { return is_write(r, NIC_BNRY); }), 11);

    // Reception goes on normally.
    Bytes later = s.incoming(300, 99);
    s.board().receive_from_wire(later);
    ASSERT_TRUE(s.run_idle());
    ASSERT_EQ(s.protocol.indications.size(), 52u);
    EXPECT_EQ(s.protocol.indications.back().header, Bytes(later.begin(), later.begin() + 14));
    EXPECT_EQ(s.problems(), "");
}

// A frame on the line when the recovery stops the controller is taken
// while it is stopped, with the ring still in its overwrite: it is missed
// and raises RXE on the card after the deferred handler read ISR. That RXE
// is the recovery's own and leaves the ring alone; a frame with a CRC
// error instead is a receive error like any other, and the ring the
// recovery pass left is discarded once the recovery is over.
TEST(OverwriteRecovery, ReceiveErrorOfTheRecoveryKeepsTheRingAndAnotherDiscardsIt)
{
    struct Case {
        const char* name;
        bool crc_error;
        size_t indicated;
    };
    for (Case c : {Case{"missed while stopped: every stored frame taken", false, 51},
                   Case{"CRC error while stopped: the rest discarded", true, 11}}) {
        SCOPED_TRACE(c.name);
        Station s;
        for (uint32_t i = 0; i < 60; i++) s.board().receive_from_wire(s.incoming(60, i));
        ASSERT_EQ(s.board().counters().frames_received, 51u);
        if (c.crc_error) s.board().faults().crc_errors(1);
        net::Segment::StationId peer = s.m.segment().attach("peer", {});
        s.m.segment().transmit(peer, s.incoming(1514, 77));
        ASSERT_TRUE(s.run_idle());

        EXPECT_EQ(s.board().counters().frames_missed + s.board().counters().frames_errored, 10u);
        ASSERT_EQ(s.protocol.indications.size(), c.indicated);
        for (size_t i = 0; i < c.indicated; i++) {
            Bytes sent = s.incoming(60, uint32_t(i));
            EXPECT_EQ(s.protocol.indications[i].header, Bytes(sent.begin(), sent.begin() + 14)) << i;
        }
        EXPECT_EQ(s.a->MissedFrames, c.crc_error ? 9u : 10u);
        EXPECT_EQ(s.a->CrcErrors, c.crc_error ? 1u : 0u);
        EXPECT_EQ(s.a->ReadPage, s.board().peek_register(1, NIC_CURR));
        EXPECT_EQ(s.board().peek_register(0, NIC_ISR) & ISR_RXE, 0);
        EXPECT_EQ(s.problems(), "");
    }
}

// The stop lets a frame on the line finish (PTX comes during the wait),
// but drops one still waiting for the line: only that one is owed.
TEST(OverwriteRecovery, TransmissionIsReissuedOnlyWhenTheStopDroppedIt)
{
    enum class At { Ended, OnTheLine, WaitingForTheLine };
    for (At at : {At::Ended, At::OnTheLine, At::WaitingForTheLine}) {
        SCOPED_TRACE(at == At::Ended ? "PTX pending: nothing reissued"
                     : at == At::OnTheLine ? "on the line: finished after the stop, nothing reissued"
                                           : "waiting for the line: dropped by the stop, reissued");
        Station s;
        Bytes frame = s.outgoing(1514, 1);
        Bytes other = s.outgoing(1514, 7);
        other[0] = 0x02;  // for some other station
        if (at == At::WaitingForTheLine) {
            net::Segment::StationId peer = s.m.segment().attach("peer", {});
            s.m.segment().transmit(peer, other);
        }
        s.send(frame);
        if (at == At::Ended) s.m.clock().advance(2 * hal::kMillisecond);
        s.board().receive_from_wire(s.incoming(100, 2));
        s.board().faults().force_overwrite();
        s.board().receive_from_wire(s.incoming(100, 3));
        s.start_trace();
        ASSERT_TRUE(s.run_idle());

        std::vector<hal::TraceRecord> t = s.trace();
        auto stop = find_write(t, NIC_CR, 0x21, t.begin());
        ASSERT_NE(stop, t.end());
        // ISR is read for a cut transmission only when none is pending.
        EXPECT_EQ(!(stop + 1)->write && (stop + 1)->offset == NIC_ISR, at != At::Ended);
        auto wire = find_write(t, NIC_TCR, 0x00, stop);
        ASSERT_NE(wire, t.end());
        std::vector<hal::TraceRecord> after(wire, t.cend());
        EXPECT_EQ(transmit_pages(after), at == At::WaitingForTheLine ? std::vector<uint16_t>{s.a->TransmitPage}
                                                                     : std::vector<uint16_t>{});
        std::vector<Bytes> on_wire{frame};
        if (at == At::WaitingForTheLine) on_wire.insert(on_wire.begin(), other);
        EXPECT_EQ(s.wire.frames, on_wire);
        EXPECT_EQ(s.a->XmitOk, 1u);
        EXPECT_EQ(s.a->RestartAfterOverflow, FALSE);
        EXPECT_EQ(s.protocol.indications.size(), 1u);
        EXPECT_EQ(s.problems(), "");
    }
}

} // namespace
} // namespace vornix::fixture
