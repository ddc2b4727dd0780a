#include "tests/soak/removal_run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "driver/lifecycle/adapter.h"
#include "protocols/exchange.h"
#include "tests/soak/delivery_audit.h"
#include "tests/soak/frame_fates.h"

namespace vornix::soak {

namespace {

constexpr hal::Nanoseconds kHangLimit = 30 * hal::kSecond;
constexpr hal::Nanoseconds kStreamLimit = 20 * hal::kSecond;
constexpr uint32_t kStreamsAfter = 21;  // streams 21 and 22 once the card is back
constexpr uint32_t kPageBytes = 256;
constexpr uint32_t kTransmitPages = 12;
constexpr uint32_t kSmallRing = 48;     // pages: fewer than eight maximum frames

// A handler that never returned would spin inside the machine's event
// loop; its port accesses still move the clock, so this ends such a run.
class HangWatch {
public:
    HangWatch(machine::Machine& m, hal::Nanoseconds limit) : m_(m)
    {
        event_ = m.clock().schedule_after(limit, [] {
            std::fprintf(stderr, "hang: a handler did not return after the card was pulled\n");
            std::abort();
        });
    }
    ~HangWatch() { m_.clock().cancel(event_); }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

private:
    machine::Machine& m_;
    hal::VirtualClock::EventId event_;
};

// A stream through one adapter, bound after it came up again.
struct Stream {
    static protocols::TrafficConfig config(machine::Machine& m, size_t i, uint32_t stream, uint64_t frames,
                                           size_t window)
    {
        protocols::TrafficConfig c;
        c.stream = stream;
        c.destination = m.board(1 - i).config().station_address;
        c.frames = frames;
        c.seed = stream;
        c.window = window;
        c.random_chains = true;
        return c;
    }
    Stream(machine::Machine& m, size_t i, uint32_t stream, uint64_t frames, size_t window)
        : endpoint(config(m, i, stream, frames, window))
    {
        binding = m.wrapper().bind(m.adapter(i), endpoint);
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

protocols::ExchangeConfig exchange_config(const RemovalConfig& c)
{
    protocols::ExchangeConfig x;
    x.frames = c.frames;
    x.window = c.window;
    x.seed = c.seed;
    x.processor = c.processor;
    BoardFitting card = *board_fitting("pccard", "16k");
    BoardFitting other = c.other;
    x.fit = [card, other](size_t i, machine::AdapterSpec& s) { (i == 0 ? card : other).fit(i, s); };
    x.configure = [card, other](size_t i, ndis::ConfigStore& k) { (i == 0 ? card : other).configure(i, k); };
    return x;
}

class Check {
public:
    explicit Check(std::vector<std::string>& out) : out_(out) {}
    bool operator()(bool ok, const std::string& what)
    {
        if (!ok) {
            out_.push_back(what);
        }
        return ok;
    }

private:
    std::vector<std::string>& out_;
};

// With the card gone: a reset fails with the entry of a setup that found no
// controller, and the halt gives back everything, every packet completed
// once by the driver or aborted by the wrapper.
void reset_and_halt(protocols::Exchange& x, size_t records, Check& check)
{
    machine::Machine& m = x.machine();
    ndis::MiniportAdapter& card = m.adapter(0);
    check(m.reset(0) == NDIS_STATUS_FAILURE, "a reset with the card gone did not fail");
    const ndis::ErrorLog& log = card.error_log();
    check(log.size() == 1 && log.entries()[0].code == NDIS_ERROR_CODE_HARDWARE_FAILURE &&
              log.entries()[0].values == std::vector<ULONG>{0, 1},
          "the failed reset's log: " + log.format());
    card.error_log().clear();
    check(m.halt(0), "the halt was refused");
    const protocols::TrafficStats& sender = x.endpoint(0).stats();
    check(sender.completed_ok + sender.completed_failed == sender.sent, "packets of the card not completed once");
    check(m.wrapper().sends().outstanding(card) == 0, "packets still with the halted miniport");
    check(m.wrapper().ports().held_by(&card).empty(), "ports still claimed after the halt");
    check(!m.wrapper().interrupts().connected(card), "interrupt still connected after the halt");
    check(m.wrapper().mappings().held_by(&card).empty(), "mapping still held after the halt");
    check(m.wrapper().memory().live().size() == records - 1, "the card's record is still allocated");
    check(VornixMiniportBlock.AdapterList == m.context(1), "the driver's list still holds the card");
}

// Closes the audits' bindings before the ledgers they report to go.
class AuditsBound {
public:
    AuditsBound(machine::Machine& m, std::unique_ptr<DeliveryAudit> (&audits)[2]) : m_(m), audits_(audits) {}
    ~AuditsBound()
    {
        for (size_t i = 0; i < 2; i++) {
            for (ndis::Binding* b : m_.adapter(i).filter().open_bindings()) {
                if (audits_[i] && &b->protocol() == audits_[i].get()) {
                    m_.wrapper().unbind(*b);
                }
            }
        }
    }
    AuditsBound(const AuditsBound&) = delete;
    AuditsBound& operator=(const AuditsBound&) = delete;

private:
    machine::Machine& m_;
    std::unique_ptr<DeliveryAudit> (&audits_)[2];
};

// Put back: a fresh initialize, and traffic both ways with nothing lost.
// Every frame is followed from the line to the protocol: a small ring beside
// the card may miss frames for want of room, lose those that come while its
// recovery holds it in loopback, and drop the frames it stored after a
// missed one when the driver discards the ring for that frame's RXE; each of
// these is capacity lost and counted by its cause, anything else fails.
void traffic_again(protocols::Exchange& x, const RemovalConfig& c, std::unique_ptr<Stream> (&again)[2],
                   std::unique_ptr<DeliveryAudit> (&audits)[2], RemovalOutcome& out, Check& check)
{
    machine::Machine& m = x.machine();
    m.insert_card(0);
    if (!check(m.initialize(0) == NDIS_STATUS_SUCCESS, "the card did not come up again")) {
        return;
    }
    m.wrapper().unbind(*m.adapter(1).filter().open_bindings().front());
    for (size_t i = 0; i < 2; i++) {
        again[i] = std::make_unique<Stream>(m, i, kStreamsAfter + uint32_t(i), c.frames_after, c.window);
    }
    if (!check(again[0]->ok && again[1]->ok, "the bindings after the reinsertion were refused")) {
        return;
    }
    // No faults are injected and no reset is asked for once the card is back.
    WireLedger wire(m.segment());
    FrameLedger frames(m, [](size_t) { return uint64_t(0); });
    AuditsBound bound(m, audits);
    for (size_t i = 0; i < 2; i++) {
        audits[i] = std::make_unique<DeliveryAudit>(wire);
        audits[i]->report_to(&frames);
        if (!check(audits[i]->attach(m, i), "the audit's binding after the reinsertion was refused")) {
            return;
        }
    }
    again[0]->endpoint.start();
    again[1]->endpoint.start();
    bool sent = m.run_until([&] { return again[0]->endpoint.done_sending() && again[1]->endpoint.done_sending(); },
                            kStreamLimit);
    check(sent && m.run_until_idle(hal::kSecond), "the traffic after the reinsertion did not finish");
    frames.finish();
    check(frames.first_problem().empty(), "after the reinsertion: " + frames.first_problem());
    for (size_t i = 0; i < 2; i++) {
        const AuditFindings& a = audits[i]->findings();
        check(a.wrong_length == 0 && a.never_sent == 0, "after the reinsertion: " + a.first);
    }
    for (size_t r = 0; r < 2; r++) {
        const protocols::TrafficStats& got = again[r]->endpoint.stats();
        out.offered += again[1 - r]->endpoint.stats().sent;
        out.delivered += got.verified;
        std::string d = r == 0 ? "to the card after it came back: " : "from the card after it came back: ";
        const FrameFates& f = frames.fates(r);
        uint64_t capacity = f.missed + f.held_off + f.dropped_overwrite;
        out.missed_after += f.missed;
        out.discarded_after_missed += f.dropped_overwrite;
        bool small = (r == 0 ? BoardFitting{} : c.other).memory.region.size / kPageBytes - kTransmitPages < kSmallRing;
        check(got.corrupt == 0, d + "frames corrupt");
        check(f.errored + f.unclassified + f.dropped() - f.dropped_overwrite == 0,
              d + "frames lost other than for want of ring space");
        check(got.verified + capacity == c.frames_after,
              d + std::to_string(got.verified) + " verified, " + std::to_string(f.missed) + " missed, " +
                  std::to_string(f.held_off) + " held off and " + std::to_string(f.dropped_overwrite) +
                  " stored and discarded after a missed one, of " + std::to_string(c.frames_after));
        check(small || capacity == 0, d + std::to_string(capacity) + " frames missed on a ring of eight frames");
        check(again[1 - r]->endpoint.stats().completed_ok == c.frames_after, d + "sends not completed");
    }
}

} // namespace

RemovalConfig RemovalConfig::drawn(uint32_t seed)
{
    std::mt19937 rng(seed ^ 0x9E11u);
    RemovalConfig c;
    c.seed = seed;
    c.pull_at = std::uniform_int_distribution<hal::Nanoseconds>(hal::kMillisecond, 200 * hal::kMillisecond)(rng);
    c.window = std::uniform_int_distribution<size_t>(1, 12)(rng);
    c.other = draw_fitting(rng);
    return c;
}

RemovalOutcome run_removal(const RemovalConfig& c)
{
    RemovalOutcome out;
    Check check(out.failures);
    // Declared before the exchange: the machine unbinds them when it halts.
    std::unique_ptr<Stream> again[2];
    std::unique_ptr<DeliveryAudit> audits[2];
    protocols::Exchange x(exchange_config(c));
    if (!check(x.ready(), "the adapters did not come up")) {
        return out;
    }
    machine::Machine& m = x.machine();
    hal::Nanoseconds begin = m.clock().now();
    size_t records = m.wrapper().memory().live().size();
    bool pulled = false;
    m.clock().schedule_after(c.pull_at, [&] {
        std::optional<ndis::Handler> running = m.wrapper().dispatcher().running();
        out.pulled_inside = running ? ndis::handler_name(*running) : "no handler";
        m.pull_card(0);
        pulled = true;
    });
    {
        HangWatch watch(m, kHangLimit);
        x.endpoint(0).start();
        x.endpoint(1).start();
        // The other board sends its whole stream into the void; the card's
        // side stops once its slots are full of frames that never go.
        check(m.run_until([&] { return x.endpoint(1).done_sending(); }, kStreamLimit),
              "the other board's stream did not finish with the card gone");
    }
    check(m.run_until_idle(hal::kSecond), "the machine did not go quiet with the card gone");
    out.offered = x.endpoint(0).stats().sent + x.endpoint(1).stats().sent;
    out.delivered = x.endpoint(0).stats().verified + x.endpoint(1).stats().verified;
    if (check(pulled, "the card was never pulled: the traffic ended first")) {
        reset_and_halt(x, records, check);
        traffic_again(x, c, again, audits, out, check);
    }
    check(m.problems().empty(), "problems: " + m.problems());
    check(m.adapter(0).error_log().empty(), "error log: " + m.adapter(0).error_log().format());
    out.virtual_time = m.clock().now() - begin;
    return out;
}

} // namespace vornix::soak
