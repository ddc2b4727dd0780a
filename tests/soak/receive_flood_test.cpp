// A byte-wide adapter flooded back to back at line rate, beside a second
// adapter on a LAN of its own that receives a steady stream. The flooded
// board's copies are slower than its wire, so every status read of its
// deferred handler finds a fresh reception: the handler must still give
// way, or the other adapter's deferred handler never runs (its ring
// overflows) and the wrapper never regains control (a protocol's timers
// wait for it); and work the clock queues for the wrapper's level takes
// its turn between the flooded adapter's calls. The flooded adapter delivers what its ring holds and loses
// the rest to the ring's capacity, every loss counted.
#include <gtest/gtest.h>

#include <memory>

#include "host/board/dp8390.h"
#include "host/machine/machine.h"
#include "host/net/peers.h"
#include "protocols/traffic_endpoint.h"
#include "tests/soak/delivery_audit.h"
#include "tests/soak/frame_fates.h"

namespace vornix::soak {
namespace {

const net::MacAddress kFloodedStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const net::MacAddress kQuietStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
constexpr hal::Nanoseconds kFlood = 400 * hal::kMillisecond;
constexpr uint64_t kQuietFrames = 100;
constexpr double kQuietRate = 250;  // frames per second: a quarter of the line at 1514 bytes

struct FloodCase {
    const char* name;
    size_t flood_length;
    size_t quiet_length;
};

// Two adapters: 0, byte-wide, on the machine's segment with the flood;
// 1, word-wide, on a segment of its own with the steady stream.
class ReceiveFlood : public testing::TestWithParam<FloodCase> {
protected:
    void SetUp() override
    {
        machine::AdapterSpec flooded;
        flooded.board.slot_16bit = false;
        flooded.board.station_address = kFloodedStation;
        machine::AdapterSpec quiet;
        quiet.board.io_base = 0x320;
        quiet.board.station_address = kQuietStation;
        quiet.irq = 5;
        quiet.cabled = false;
        for (const machine::AdapterSpec& s : {flooded, quiet}) {
            size_t i = machine_.add_adapter(s);
            machine_.adapter(i).config().set_hex("IoBaseAddress", s.board.io_base);
            machine_.adapter(i).config().set_hex("InterruptNumber", s.irq);
        }
        board::Board& quiet_board = machine_.board(1);
        lan_.attach("quiet board", [&quiet_board](std::span<const uint8_t> f) { quiet_board.receive_from_wire(f); },
                    [&quiet_board](hal::Nanoseconds ends_at) { quiet_board.carrier_from_wire(ends_at); });

        ASSERT_EQ(machine_.load_driver(), STATUS_SUCCESS);
        for (size_t i = 0; i < 2; i++) {
            ASSERT_EQ(machine_.initialize(i), NDIS_STATUS_SUCCESS) << machine_.adapter(i).error_log().format();
            protocols::TrafficConfig c;
            c.stream = uint32_t(10 + i);
            endpoints_[i] = std::make_unique<protocols::TrafficEndpoint>(c);
            ndis::Binding* binding = machine_.wrapper().bind(machine_.adapter(i), *endpoints_[i]);
            ASSERT_NE(binding, nullptr);
            endpoints_[i]->attach(*binding);
            ASSERT_EQ(binding->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
        }
        ASSERT_TRUE(audit_.attach(machine_, 0));
        audit_.report_to(&ledger_);

        net::SourceConfig flood;
        flood.to = kFloodedStation;
        flood.sizes = net::FrameSizes::of(GetParam().flood_length);
        flood.stream = 1;
        flood_ = std::make_unique<net::TrafficSource>(machine_.clock(), machine_.segment(), flood);
        net::SourceConfig steady;
        steady.to = kQuietStation;
        steady.sizes = net::FrameSizes::of(GetParam().quiet_length);
        steady.frames = kQuietFrames;
        steady.frames_per_second = kQuietRate;
        steady.stream = 2;
        steady_ = std::make_unique<net::TrafficSource>(machine_.clock(), lan_, steady);
    }

    // The audit goes before the machine: the adapters are halted while it
    // is still there to be unbound.
    void TearDown() override
    {
        for (size_t i = 0; i < machine_.adapter_count(); i++) {
            if (machine_.context(i) != nullptr) {
                machine_.halt(i);
            }
        }
    }

    // The flood ends on the clock. While it lasts the flooded adapter is
    // queued again at every unmask and the wrapper's deferred queue never
    // runs dry (the ring never empties, and each overwrite recovery leaves
    // what it could not drain for the next call): the machine's own loop
    // gets control back only once it is over.
    void start_flood()
    {
        flood_->start();
        machine_.clock().schedule_at(machine_.clock().now() + kFlood, [this] { flood_->stop(); });
    }

    // Times every call of the flooded adapter's deferred handler (and the
    // longest of the other's).
    void time_the_flooded_handler()
    {
        ndis::MiniportAdapter* flooded = &machine_.adapter(0);
        machine_.wrapper().dispatcher().observe_handlers(
            [this, flooded](ndis::MiniportAdapter& a, ndis::Handler h, bool entering) {
                if (h != ndis::Handler::HandleInterrupt) {
                    return;
                }
                if (&a != flooded) {
                    if (entering) {
                        quiet_began_ = machine_.clock().now();
                    } else {
                        longest_quiet_call_ = std::max(longest_quiet_call_, machine_.clock().now() - quiet_began_);
                    }
                    return;
                }
                if (entering) {
                    call_began_ = machine_.clock().now();
                    calls_++;
                } else {
                    longest_call_ = std::max(longest_call_, machine_.clock().now() - call_began_);
                }
            });
    }

    // The endpoints outlive the machine, which unbinds them when it halts;
    // the peers go before the segments, the second segment before the clock.
    std::array<std::unique_ptr<protocols::TrafficEndpoint>, 2> endpoints_;
    machine::Machine machine_;
    net::Segment lan_{machine_.clock()};
    WireLedger wire_{machine_.segment()};
    FrameLedger ledger_{machine_, [](size_t) { return uint64_t(0); }};
    DeliveryAudit audit_{wire_};
    std::unique_ptr<net::TrafficSource> flood_;
    std::unique_ptr<net::TrafficSource> steady_;
    hal::Nanoseconds call_began_ = 0;
    hal::Nanoseconds longest_call_ = 0;
    hal::Nanoseconds quiet_began_ = 0;
    hal::Nanoseconds longest_quiet_call_ = 0;
    uint64_t calls_ = 0;
};

// Work a clock event starts that must run with no handler running, as a
// protocol's timer does: at once when the event finds the wrapper in
// control, else queued for the wrapper's level. Each run is timed against its due time and notes whether the flooded
// adapter's deferred handler was called after it.
class PeriodicWork {
public:
    // Due every `period` from now, the last time `last` from now.
    PeriodicWork(machine::Machine& m, hal::Nanoseconds period, hal::Nanoseconds last, const uint64_t& calls)
        : machine_(m), period_(period), last_(m.clock().now() + last), calls_(calls)
    {
        arm(m.clock().now() + period);
    }
    ~PeriodicWork() { machine_.clock().cancel(event_); }

    uint64_t runs = 0;
    uint64_t runs_inside_a_handler = 0;
    hal::Nanoseconds latest = 0;           // the longest a run waited past its due time
    uint64_t calls_at_last_run = 0;

private:
    void arm(hal::Nanoseconds at)
    {
        due_ = at;
        event_ = machine_.clock().schedule_at(at, [this] {
            event_ = 0;
            if (machine_.wrapper().dispatcher().depth() != 0) {
                machine_.wrapper().queue_work(work_);
            } else {
                run();
            }
        });
    }
    void run()
    {
        runs++;
        runs_inside_a_handler += machine_.wrapper().dispatcher().depth() != 0 ? 1 : 0;
        latest = std::max(latest, machine_.clock().now() - due_);
        calls_at_last_run = calls_;
        // Periods that went by meanwhile are not made up, as a periodic
        // timer whose work is still queued is not queued twice.
        hal::Nanoseconds next = due_ + period_;
        while (next <= machine_.clock().now()) {
            next += period_;
        }
        if (next <= last_) {
            arm(next);
        }
    }
    machine::Machine& machine_;
    hal::Nanoseconds period_;
    hal::Nanoseconds last_;
    const uint64_t& calls_;
    hal::Nanoseconds due_ = 0;
    hal::VirtualClock::EventId event_ = 0;
    ndis::WorkItem work_{[this] { run(); }};
};

// The flooded adapter is queued again at every unmask, so the wrapper
// never finds its queue empty while the flood lasts; work queued by the
// clock still runs in turn between two of its deferred calls, not when the
// flood ends.
TEST_P(ReceiveFlood, ClockWorkRunsInTurnBetweenTheFloodedAdaptersCalls)
{
    start_flood();
    steady_->start();
    time_the_flooded_handler();
    constexpr hal::Nanoseconds kPeriod = 10 * hal::kMillisecond;
    PeriodicWork work(machine_, kPeriod, kFlood - kPeriod, calls_);
    machine_.run_for(kFlood);
    machine_.wrapper().dispatcher().observe_handlers(nullptr);

    // Each run waits at worst for the rest of the flooded adapter's call,
    // then the other's; so one comes at least every period and that.
    hal::Nanoseconds turn = longest_call_ + longest_quiet_call_;
    EXPECT_LE(work.latest, turn);
    EXPECT_GE(work.runs, uint64_t(kFlood / (kPeriod + turn)) - 1);
    EXPECT_EQ(work.runs_inside_a_handler, 0u);
    EXPECT_LT(work.calls_at_last_run, calls_) << "the last run came after the flood";
    EXPECT_EQ(machine_.problems(), "");
}

TEST_P(ReceiveFlood, TheOtherAdapterIsServedAndTheFloodLosesOnlyWhatItsRingCannotHold)
{
    start_flood();
    steady_->start();
    time_the_flooded_handler();
    machine_.run_for(kFlood);
    ASSERT_TRUE(machine_.run_until([&] { return steady_->finished(); }, 2 * hal::kSecond));
    machine_.run_for(50 * hal::kMillisecond);
    machine_.wrapper().dispatcher().observe_handlers(nullptr);
    ledger_.finish();

    // The flooded adapter's handler returns after two passes' worth of
    // frames (22 maximum frames copied byte-wide take about 26 ms) and is
    // called again: it never runs on for the flood.
    EXPECT_LT(longest_call_, 32 * hal::kMillisecond) << calls_ << " calls";
    EXPECT_GT(calls_, 10u);

    {
        SCOPED_TRACE("the adapter beside the flood");
        const protocols::TrafficStats& got = endpoints_[1]->stats();
        EXPECT_EQ(got.verified, kQuietFrames);
        EXPECT_EQ(got.lost + got.corrupt + got.out_of_order, 0u);
        EXPECT_EQ(machine_.board(1).counters().frames_missed, 0u);
        EXPECT_EQ(machine_.board(1).counters().ring_overwrites, 0u);
    }
    {
        SCOPED_TRACE("the flooded adapter");
        const protocols::TrafficStats& got = endpoints_[0]->stats();
        const FrameFates& f = ledger_.fates(0);
        EXPECT_EQ(f.on_wire, flood_->stats().completed);
        EXPECT_EQ(f.stored + f.missed + f.held_off + f.errored + f.unclassified, f.on_wire);
        EXPECT_EQ(f.unclassified + f.errored, 0u);
        EXPECT_EQ(f.dropped_unexplained, 0u) << ledger_.first_problem();
        // No frame came with an error: the overwrites' receive errors are
        // the recoveries' own and discard nothing, every stored frame goes up.
        EXPECT_EQ(f.dropped(), 0u);
        EXPECT_EQ(f.indicated_unstored, 0u);
        EXPECT_EQ(f.stored, f.indicated);
        EXPECT_EQ(got.verified, f.indicated);
        EXPECT_EQ(got.corrupt + got.out_of_order, 0u);
        // It still delivers a good share of what it can copy.
        EXPECT_GT(got.verified, f.on_wire / 10);
        // Every frame the full ring missed is in the adapter's counter.
        const board::Board::Counters& board = machine_.board(0).counters();
        ULONG counted = 0;
        machine_.adapter(0).filter().open_bindings().front()->query(
            OID_GEN_RCV_NO_BUFFER, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&counted), sizeof counted));
        uint64_t missed = counted + machine_.board(0).peek_register(0, board::reg::CNTR2);
        EXPECT_EQ(missed, board.frames_missed);
    }
    EXPECT_EQ(machine_.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReceiveFlood,
                         testing::Values(FloodCase{"Longest", 1514, 1514}, FloodCase{"Shortest", 60, 1514},
                                         FloodCase{"ShortestBesideShortest", 60, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vornix::soak
