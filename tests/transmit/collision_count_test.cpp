// The collision counters: a frame sent after exactly one collision counts
// in OID_802_3_XMIT_ONE_COLLISION, one sent after several in
// OID_802_3_XMIT_MORE_COLLISIONS. NCR is read only after a completion whose
// TSR shows COL, so a transmission that met none keeps its register sequence.
#include <deque>

#include "protocols/exchange.h"
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

ULONG query(ndis::Binding& b, NDIS_OID oid)
{
    ULONG value = 0;
    EXPECT_EQ(b.query(oid, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value)).status,
              NDIS_STATUS_SUCCESS);
    return value;
}

bool is_read(const hal::TraceRecord& r, uint32_t offset) { return !r.write && r.offset == offset && r.page == 0; }

TEST(CollisionCount, EachFrameSentCountsByTheCollisionsItMet)
{
    struct Case {
        unsigned collisions;
        ULONG one;
        ULONG more;
    };
    // Sixteen are excessive: the transmission is aborted and sent again,
    // and the frame that goes out met none.
    for (Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{2, 0, 1}, Case{15, 0, 1}, Case{16, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.collisions << " collisions");
        Station s;
        s.board().faults().collide_transmits(1, c.collisions);
        s.start_trace();
        s.send(s.outgoing(100, 1));
        ASSERT_TRUE(s.run_idle());

        EXPECT_EQ(s.wire.frames.size(), 1u);
        EXPECT_EQ(s.a->XmitOk, 1u);
        EXPECT_EQ(query(*s.binding, OID_802_3_XMIT_ONE_COLLISION), c.one);
        EXPECT_EQ(query(*s.binding, OID_802_3_XMIT_MORE_COLLISIONS), c.more);
        // The one NCR read comes straight after the completion's TSR read.
        std::vector<hal::TraceRecord> t = s.trace();
        size_t ncr_reads = 0;
        for (size_t i = 0; i < t.size(); i++) {
            if (is_read(t[i], NIC_NCR)) {
                ncr_reads++;
                ASSERT_GT(i, 0u);
                EXPECT_TRUE(is_read(t[i - 1], NIC_TSR));
                EXPECT_NE(t[i - 1].value & TSR_COL, 0);
            }
        }
        EXPECT_EQ(ncr_reads, c.one + c.more);
        EXPECT_EQ(s.problems(), "");
    }
}

// Between a board and its line: what the line made of each frame the board
// sent, counted as the driver should count it.
class OutcomeTap : public wire::Port {
public:
    explicit OutcomeTap(wire::Port& line) : line_(line) {}
    void transmit(wire::Frame& frame) override
    {
        tapped_.emplace_back(*this, frame);
        line_.transmit(tapped_.back());
    }
    void abort() override { line_.abort(); }

    uint64_t one = 0;   // sent after exactly one collision
    uint64_t more = 0;  // sent after two to fifteen

private:
    class Tapped : public wire::Frame {
    public:
        Tapped(OutcomeTap& tap, wire::Frame& inner) : tap_(tap), inner_(inner) {}
        size_t length() const override { return inner_.length(); }
        void attempt(hal::Nanoseconds data_at) override { inner_.attempt(data_at); }
        void collided() override { inner_.collided(); }
        std::span<const uint8_t> bytes() override { return inner_.bytes(); }
        void finished(const wire::Outcome& o) override
        {
            if (o.sent && o.collisions == 1) {
                tap_.one++;
            } else if (o.sent && o.collisions > 1) {
                tap_.more++;
            }
            inner_.finished(o);
        }

    private:
        OutcomeTap& tap_;
        wire::Frame& inner_;
    };
    wire::Port& line_;
    std::deque<Tapped> tapped_;
};

// Two adapters sending to each other back to back collide on the line;
// each driver's counters are what the line did to its frames.
TEST(CollisionCount, TheCountersAgreeWithTheLineInABothWaysExchange)
{
    protocols::ExchangeConfig config;
    config.frames = 3000;
    config.max_length = 300;
    protocols::Exchange x(config);
    ASSERT_TRUE(x.ready());
    machine::Machine& m = x.machine();
    // The two boards are the segment's first stations, in order.
    auto line_of = [&m](size_t i) -> wire::Port& { return m.segment().port(net::Segment::StationId(i + 1)); };
    std::deque<OutcomeTap> taps;
    for (size_t i = 0; i < 2; i++) {
        taps.emplace_back(line_of(i));
        m.board(i).attach_wire(&taps.back());
    }
    ASSERT_TRUE(x.run(60 * hal::kSecond));
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(testing::Message() << "adapter " << i);
        EXPECT_GT(taps[i].one, 0u) << "no frame met one collision";
        EXPECT_GT(taps[i].more, 0u) << "no frame met several";
        EXPECT_EQ(x.query(i, OID_802_3_XMIT_ONE_COLLISION), taps[i].one);
        EXPECT_EQ(x.query(i, OID_802_3_XMIT_MORE_COLLISIONS), taps[i].more);
    }
    EXPECT_GT(m.segment().stats().collisions, 0u);
    EXPECT_EQ(m.problems(), "");
    for (size_t i = 0; i < 2; i++) {
        m.board(i).attach_wire(&line_of(i));
    }
}

} // namespace
} // namespace vornix::fixture
