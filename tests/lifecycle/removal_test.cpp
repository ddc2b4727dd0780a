// A card that goes away under a running adapter: every port of its window
// floats to 0xFF. The deferred handler must not take that for a status with
// every event set and serve it for ever; a reset must fail with its log
// entry; the halt must give everything back and leave no packet unfinished;
// and once the card is back, a new initialize must carry traffic again.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "host/board/dp8390.h"
#include "protocols/exchange.h"
#include "tests/transmit/station_fixture.h"

namespace vornix {
namespace {

using fixture::Bytes;
using fixture::Station;

// A handler that never returned would spin inside the machine's event
// loop; its port accesses still move the clock, so this ends such a run.
class HangWatch {
public:
    HangWatch(machine::Machine& m, hal::Nanoseconds limit, const char* what) : m_(m)
    {
        event_ = m.clock().schedule_after(limit, [what] {
            std::fprintf(stderr, "hang: %s\n", what);
            std::abort();
        });
    }
    ~HangWatch() { m_.clock().cancel(event_); }

private:
    machine::Machine& m_;
    hal::VirtualClock::EventId event_;
};

TEST(CardRemoval, DeferredHandlerStopsAtAStatusOfAllOnes)
{
    Station s;
    Bytes frame = s.incoming(100, 1);
    s.board().receive_from_wire(frame);
    s.board().faults().remove_card();
    // Were the handler to serve all ones, the card coming back a second
    // later is what would end it.
    bool back = false;
    hal::VirtualClock::EventId rescue = s.m.clock().schedule_after(hal::kSecond, [&] {
        back = true;
        s.board().faults().remove_card(false);
    });
    s.start_trace();
    hal::Nanoseconds before = s.m.clock().now();
    s.m.wrapper().dispatcher().handle_interrupt(s.adapter());
    hal::Nanoseconds took = s.m.clock().now() - before;
    s.m.clock().cancel(rescue);

    EXPECT_FALSE(back) << "the handler ran " << took / hal::kMicrosecond << " us, until the card came back";
    std::vector<hal::TraceRecord> t = s.trace();
    ASSERT_EQ(t.size(), 1u) << "one status read, nothing acknowledged";
    EXPECT_FALSE(t[0].write);
    EXPECT_EQ(t[0].offset, uint32_t(NIC_ISR));
    EXPECT_EQ(s.a->PendingInterrupts, 0);

    // Back in its slot, the card interrupts for the frame it holds, and
    // nothing of the floating status is left to serve.
    s.board().faults().remove_card(false);
    ASSERT_TRUE(s.run_idle());
    ASSERT_EQ(s.protocol.indications.size(), 1u);
    EXPECT_EQ(s.protocol.indications[0].header, Bytes(frame.begin(), frame.begin() + 14));
    EXPECT_EQ(s.problems(), "");
}

// A PC Card (adapter 0) and an ISA board exchanging traffic both ways.
protocols::ExchangeConfig pc_card_beside_isa(uint64_t frames, uint32_t seed)
{
    protocols::ExchangeConfig config;
    config.frames = frames;
    config.window = 8;
    config.seed = seed;
    config.fit = [](size_t i, machine::AdapterSpec& s) {
        if (i == 0) {
            s.board.form = board::BoardForm::PcCard;
        }
    };
    config.configure = [](size_t i, ndis::ConfigStore& keywords) {
        if (i == 0) {
            keywords.set_hex("CardType", 1);
        }
    };
    return config;
}

// A stream through one adapter, bound after it came up.
struct Stream {
    static protocols::TrafficConfig config(protocols::Exchange& x, size_t i, uint32_t stream, uint64_t frames)
    {
        protocols::TrafficConfig c;
        c.stream = stream;
        c.destination = x.machine().board(1 - i).config().station_address;
        c.frames = frames;
        c.seed = stream;
        c.random_chains = true;
        return c;
    }
    Stream(protocols::Exchange& x, size_t i, uint32_t stream, uint64_t frames)
        : endpoint(config(x, i, stream, frames))
    {
        binding = x.machine().wrapper().bind(x.machine().adapter(i), endpoint);
        ok = binding != nullptr &&
             binding->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST) ==
                 NDIS_STATUS_SUCCESS;
        if (ok) {
            endpoint.attach(*binding);
        }
    }
    protocols::TrafficEndpoint endpoint;
    ndis::Binding* binding = nullptr;
    bool ok = false;
};

// Pull moments that, with today's bus costs, fall inside a packet copy of
// the send handler, inside the deferred handler, inside a transfer from
// within an indication, and between two handlers; the test holds wherever
// they fall.
class PulledDuringTraffic : public testing::TestWithParam<hal::Nanoseconds> {};

TEST_P(PulledDuringTraffic, IsHaltedReinsertedAndCarriesTrafficAgain)
{
    constexpr uint64_t kFrames = 3000;
    constexpr uint64_t kAfter = 500;
    // Declared before the exchange: the machine unbinds them when it halts.
    std::unique_ptr<Stream> again[2];
    protocols::Exchange x(pc_card_beside_isa(kFrames, 17));
    ASSERT_TRUE(x.ready());
    machine::Machine& m = x.machine();
    ndis::MiniportAdapter& card = m.adapter(0);
    size_t records = m.wrapper().memory().live().size();

    bool pulled = false;
    std::string inside;
    m.clock().schedule_after(GetParam(), [&] {
        std::optional<ndis::Handler> running = m.wrapper().dispatcher().running();
        inside = running ? ndis::handler_name(*running) : "no handler";
        m.pull_card(0);
        pulled = true;
    });
    {
        HangWatch watch(m, 30 * hal::kSecond, "a handler did not return after the card was pulled");
        x.endpoint(0).start();
        x.endpoint(1).start();
        // The other adapter sends its whole stream into the void; the
        // pulled one stops once its slots are full of frames that never go.
        ASSERT_TRUE(m.run_until([&] { return x.endpoint(1).done_sending(); }, 20 * hal::kSecond));
    }
    ASSERT_TRUE(m.run_until_idle(hal::kSecond));
    ASSERT_TRUE(pulled);
    SCOPED_TRACE("pulled inside " + inside);
    const protocols::TrafficStats& before = x.endpoint(0).stats();
    EXPECT_GT(before.sent, 0u);
    EXPECT_LT(before.sent, kFrames) << "the card was pulled after the stream had gone";
    EXPECT_LT(x.endpoint(1).stats().verified, kFrames);

    // A reset with the card gone fails, with the entry of a setup that
    // found no controller.
    EXPECT_EQ(m.reset(0), NDIS_STATUS_FAILURE);
    ASSERT_EQ(card.error_log().size(), 1u);
    EXPECT_EQ(card.error_log().entries()[0].code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    EXPECT_EQ(card.error_log().entries()[0].values, (std::vector<ULONG>{0, 1}));
    card.error_log().clear();

    // The halt gives everything back; every packet handed over was
    // completed once, by the driver or aborted by the wrapper.
    ASSERT_TRUE(m.halt(0));
    const protocols::TrafficStats& sender = x.endpoint(0).stats();
    EXPECT_EQ(sender.completed_ok + sender.completed_failed, sender.sent);
    EXPECT_EQ(m.wrapper().sends().outstanding(card), 0u);
    EXPECT_TRUE(m.wrapper().ports().held_by(&card).empty());
    EXPECT_FALSE(m.wrapper().interrupts().connected(card));
    EXPECT_TRUE(m.wrapper().mappings().held_by(&card).empty());
    EXPECT_EQ(m.wrapper().memory().live().size(), records - 1) << "the pulled adapter's record is still allocated";
    EXPECT_EQ(VornixMiniportBlock.AdapterList, m.context(1));

    // Put back: a fresh initialize finds the card, configures it, and
    // traffic flows both ways with nothing lost.
    m.insert_card(0);
    ASSERT_EQ(m.initialize(0), NDIS_STATUS_SUCCESS);
    m.wrapper().unbind(*m.adapter(1).filter().open_bindings().front());
    again[0] = std::make_unique<Stream>(x, 0, 21, kAfter);
    again[1] = std::make_unique<Stream>(x, 1, 22, kAfter);
    ASSERT_TRUE(again[0]->ok && again[1]->ok);
    again[0]->endpoint.start();
    again[1]->endpoint.start();
    ASSERT_TRUE(m.run_until([&] { return again[0]->endpoint.done_sending() && again[1]->endpoint.done_sending(); },
                            20 * hal::kSecond));
    ASSERT_TRUE(m.run_until_idle(hal::kSecond));
    for (size_t r = 0; r < 2; r++) {
        SCOPED_TRACE(r == 0 ? "the card receives" : "the card sends");
        const protocols::TrafficStats& got = again[r]->endpoint.stats();
        EXPECT_EQ(got.verified, kAfter);
        EXPECT_EQ(got.corrupt + got.lost, 0u);
        EXPECT_EQ(again[1 - r]->endpoint.stats().completed_ok, kAfter);
    }
    EXPECT_EQ(m.problems(), "");
    EXPECT_TRUE(card.error_log().empty()) << card.error_log().format();
}

INSTANTIATE_TEST_SUITE_P(Moments, PulledDuringTraffic,
                         testing::Values(30000 * hal::kMicrosecond, 30500 * hal::kMicrosecond,
                                         31000 * hal::kMicrosecond, 31600 * hal::kMicrosecond),
                         [](const auto& info) { return std::to_string(info.param / hal::kMicrosecond) + "us"; });

} // namespace
} // namespace vornix
