// The deferred handler's selection: which service steps run, in which order,
// for the events the board has raised when the interrupt is taken. Steps are
// read off the bus trace: S a status read that acknowledged something, C
// counters read, G CURR read (a receive pass), T TSR read (a transmit step),
// X controller stopped, N transmitter back on the wire; repeats of one step
// in a row count once.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

std::string steps(const std::vector<hal::TraceRecord>& trace)
{
    std::string out;
    for (size_t k = 0; k < trace.size(); k++) {
        const hal::TraceRecord& r = trace[k];
        char step = 0;
        // The copies' completion polls read ISR too, but never write it back.
        if (!r.write && r.offset == NIC_ISR && k + 1 < trace.size() && is_write(trace[k + 1], NIC_ISR) &&
            trace[k + 1].value == r.value) {
            step = 'S';
        }
        if (!r.write && r.page == 0 && r.offset == NIC_CNTR0) step = 'C';
        if (is_write(r, NIC_CR) && r.value == 0x62) step = 'G';
        if (!r.write && r.page == 0 && r.offset == NIC_TSR) step = 'T';
        if (is_write(r, NIC_CR) && r.value == 0x21) step = 'X';
        if (is_write(r, NIC_TCR) && r.value == 0x00) step = 'N';
        if (step != 0 && (out.empty() || out.back() != step)) out.push_back(step);
    }
    return out;
}

// A transmission that has ended on the card without the interrupt taken.
void finished_transmission(Station& s, size_t length)
{
    s.send(s.outgoing(length, 5));
    s.m.clock().advance(2 * hal::kMillisecond);
}

struct SelectionCase {
    const char* name;
    std::function<void(Station&)> arrange;
    const char* expected;
    size_t indications;
};

TEST(InterruptDispatch, StepsFollowThePriorityOrder)
{
    const SelectionCase cases[] = {
        {"PRX alone: one receive pass", [](Station& s) { s.board().receive_from_wire(s.incoming(100, 1)); }, "SGS", 1},
        {"CNT with PRX: counters first, then the pass",
         [](Station& s) {
             s.board().receive_from_wire(s.incoming(100, 1));
             s.board().faults().overflow_tally(board::Tally::Crc);
         },
         "SCGS", 1},
        {"PTX with PRX: the transmit step outranks reception",
         [](Station& s) {
             finished_transmission(s, 100);
             s.board().receive_from_wire(s.incoming(100, 1));
         },
         "STGS", 1},
        {"RXE alone, which never interrupts: counters, then a pass that discards the ring",
         [](Station& s) {
             s.board().faults().crc_errors(1);
             s.board().receive_from_wire(s.incoming(100, 1));
             VornixHandleInterrupt(s.a);
         },
         "SCG", 0},
        {"PRX with RXE: no counter read first, the ring is discarded",
         [](Station& s) {
             s.board().receive_from_wire(s.incoming(100, 1));
             s.board().faults().crc_errors(1);
             s.board().receive_from_wire(s.incoming(100, 2));
         },
         "SG", 0},
        {"OVW: counters, pass, stop, drain, counters for the pending RXE, back on the wire",
         [](Station& s) {
             s.board().receive_from_wire(s.incoming(100, 1));
             s.board().faults().force_overwrite();
             s.board().receive_from_wire(s.incoming(100, 2));
         },
         "SCGXGCNS", 1},
        {"OVW with PTX pending: the transmit step follows the pass in the same step",
         [](Station& s) {
             finished_transmission(s, 100);
             s.board().receive_from_wire(s.incoming(100, 1));
             s.board().faults().force_overwrite();
             s.board().receive_from_wire(s.incoming(100, 2));
         },
         "SCGXGCNTS", 1},
        {"TXE: recovery, then the resent frame's completion",
         [](Station& s) {
             s.board().faults().abort_transmits(1);
             finished_transmission(s, 100);
         },
         "STXNST", 0},
        {"pass at its frame limit while a transmission ends: transmit step, then reception again",
         [](Station& s) {
             for (uint32_t i = 0; i < 15; i++) s.board().receive_from_wire(s.incoming(60, i));
             s.send(s.outgoing(60, 99)); // the interrupt is taken inside the send
         },
         "SGSTGS", 15},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        s.start_trace();
        c.arrange(s);
        ASSERT_TRUE(s.run_idle());
        EXPECT_EQ(steps(s.trace()), c.expected);
        EXPECT_EQ(s.protocol.indications.size(), c.indications);
        // Nothing served is left behind.
        EXPECT_EQ(s.a->PendingInterrupts & 0x3F, 0);
        EXPECT_EQ(s.a->OverflowInProgress, FALSE);
        EXPECT_EQ(s.problems(), "");
    }
}

TEST(InterruptDispatch, NothingPendingReadsIsrOnceAndWritesNothing)
{
    Station s;
    s.start_trace();
    VornixHandleInterrupt(s.a);
    std::vector<hal::TraceRecord> t = s.trace();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].write);
    EXPECT_EQ(t[0].offset, uint32_t(NIC_ISR));
}

TEST(InterruptDispatch, StatusReadAcknowledgesExactlyTheBitsRead)
{
    Station s;
    s.board().receive_from_wire(s.incoming(100, 1));
    s.board().faults().overflow_tally(board::Tally::Alignment);
    s.start_trace();
    ASSERT_TRUE(s.run_idle());
    std::vector<hal::TraceRecord> t = s.trace();
    // The ISR's one write, then the first status read and its write-back.
    ASSERT_GE(t.size(), 3u);
    EXPECT_TRUE(is_write(t[0], NIC_IMR));
    EXPECT_EQ(t[0].value, 0);
    EXPECT_FALSE(t[1].write);
    EXPECT_EQ(t[1].offset, uint32_t(NIC_ISR));
    EXPECT_TRUE(is_write(t[2], NIC_ISR));
    EXPECT_EQ(t[2].value, t[1].value);
    EXPECT_EQ(t[1].value & 0x21, 0x21);
    EXPECT_GE(s.a->AlignmentErrors, 128u);
    // The wrapper unmasks the card afterwards with the driver's mask.
    EXPECT_TRUE(is_write(t.back(), NIC_IMR));
    EXPECT_EQ(t.back().value, 0x1B);
    EXPECT_EQ(s.problems(), "");
}

// Thirty frames wait in the ring when the interrupt is taken; one more
// comes in while the protocol takes one of them. If it comes during the
// second pass that stops at its frame limit, the call ends there: the new
// frame's PRX stays on the card, unacknowledged, and brings the handler
// back once the wrapper unmasks the card. During the first pass it does
// not: the call goes on and takes all.
TEST(InterruptDispatch, ReceptionGivesWayAfterTwoFullPassesWhileFramesKeepComing)
{
    struct CallEnd {
        size_t indications;
        bool prx_on_card;
        UCHAR pending;
    };
    struct GiveWayCase {
        const char* name;
        size_t arrives_at_indication;
        std::vector<size_t> indications_per_call;
    };
    const GiveWayCase cases[] = {
        {"a frame arrives during the second full pass: two calls", 15, {22, 31}},
        {"a frame arrives during the first pass only: one call takes all", 5, {31}},
    };
    for (const GiveWayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        std::vector<Bytes> sent;
        for (uint32_t i = 0; i < 31; i++) {
            sent.push_back(s.incoming(60, i));
        }
        for (size_t i = 0; i < 30; i++) {
            s.board().receive_from_wire(sent[i]);
        }
        s.protocol.on_receive = [&](ndis::Binding&, Indication&) {
            if (s.protocol.indications.size() == c.arrives_at_indication) {
                s.board().receive_from_wire(sent.back());
            }
        };
        std::vector<CallEnd> ends;
        s.m.wrapper().dispatcher().observe_handlers([&](ndis::MiniportAdapter&, ndis::Handler h, bool entering) {
            if (h == ndis::Handler::HandleInterrupt && !entering) {
                ends.push_back({s.protocol.indications.size(),
                                (s.board().peek_register(0, board::reg::ISR) & ISR_PRX) != 0,
                                UCHAR(s.a->PendingInterrupts & 0x3F)});
            }
        });
        ASSERT_TRUE(s.run_idle());
        s.m.wrapper().dispatcher().observe_handlers(nullptr);
        ASSERT_EQ(ends.size(), c.indications_per_call.size());
        for (size_t k = 0; k < ends.size(); k++) {
            SCOPED_TRACE("call " + std::to_string(k + 1));
            EXPECT_EQ(ends[k].indications, c.indications_per_call[k]);
            // Only the last call finds the card with nothing left to report.
            EXPECT_EQ(ends[k].prx_on_card, k + 1 < ends.size());
            EXPECT_EQ(ends[k].pending, 0);
        }
        ASSERT_EQ(s.protocol.indications.size(), sent.size());
        for (size_t k = 0; k < sent.size(); k++) {
            EXPECT_TRUE(std::equal(s.protocol.indications[k].header.begin(), s.protocol.indications[k].header.end(),
                                   sent[k].begin()))
                << "frame " << k;
        }
        EXPECT_EQ(s.problems(), "");
    }
}

} // namespace
} // namespace vornix::fixture
