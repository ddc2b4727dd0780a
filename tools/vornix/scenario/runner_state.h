// What one scenario run is made of while it runs: the adapters with their
// bindings, the peers, the timed actions, and the state that the building,
// the running and the reporting of a run share. Private to the runner.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>

#include "driver/lifecycle/adapter.h"
#include "host/machine/machine.h"
#include "host/net/pcap_capture.h"
#include "host/net/peers.h"
#include "protocols/lwip/clients.h"
#include "protocols/lwip/lwip_host.h"
#include "protocols/lwip/services.h"
#include "protocols/lwip/status_page.h"
#include "protocols/recording_protocol.h"
#include "protocols/traffic_endpoint.h"
#include "tools/vornix/perfetto/machine_recorder.h"
#include "tools/vornix/report/time_base.h"
#include "tools/vornix/scenario/scenario_runner.h"

namespace vornix::scenario {

inline constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr size_t kKeptIndications = 256;
inline constexpr hal::Nanoseconds kProgressEvery = hal::kMillisecond;

inline FrameKind kind_of(const uint8_t* destination)
{
    if (std::equal(kBroadcast.begin(), kBroadcast.end(), destination)) {
        return FrameKind::Broadcast;
    }
    return (destination[0] & 1) ? FrameKind::Multicast : FrameKind::Directed;
}

inline MacAddress mac_at(const uint8_t* p)
{
    MacAddress m{};
    std::memcpy(m.data(), p, 6);
    return m;
}

inline const char* form_name(BoardForm f)
{
    switch (f) {
    case BoardForm::Isa: return "ISA";
    case BoardForm::MicroChannel: return "Micro Channel";
    case BoardForm::PcCard: return "PC Card";
    }
    return "?";
}

// A binding made only to ask the driver for its figures at the end.
class QueryProtocol : public ndis::Protocol {
public:
    NDIS_STATUS receive(ndis::Binding&, std::span<const uint8_t>, std::span<const uint8_t>, UINT) override
    {
        return NDIS_STATUS_SUCCESS;
    }
};

// ---- the run's parts ----------------------------------------------------------

struct BindingRun {
    const BindingSpec* declared = nullptr;
    std::unique_ptr<protocols::TrafficEndpoint> traffic;
    std::unique_ptr<protocols::RecordingProtocol> recording;
    // The lwIP host; its services and client go before it.
    std::unique_ptr<lwip::Host> host;
    std::unique_ptr<lwip::Services> services;
    std::unique_ptr<lwip::PingClient> ping;
    std::string problem;
    bool bound = false;
    // Recording bindings: counted as they come.
    uint64_t delivered = 0, directed = 0, multicast = 0, broadcast = 0, corrupt = 0, foreign = 0;

    uint64_t delivered_now() const
    {
        return traffic ? traffic->stats().verified : host ? host->counters().frames_in : delivered;
    }
    uint64_t completed_ok() const
    {
        return traffic ? traffic->stats().completed_ok : host ? host->counters().sent_ok : 0;
    }
};

struct AdapterRun {
    const AdapterSpec* declared = nullptr;
    size_t index = 0;
    size_t lane = 0;
    uint32_t io_base = 0x300;
    unsigned irq = 3;
    NDIS_STATUS initialize_status = NDIS_STATUS_FAILURE;
    bool running = false;
    bool halted = false;
    MacAddress address{};
    std::vector<std::unique_ptr<BindingRun>> bindings;
    uint64_t overwrites = 0;
    uint64_t delivered_at_overwrite = 0;
    uint64_t resets = 0;
    bool overflowed = false;
    uint64_t losses_seen = 0;   // board missed + lost + runt + errored, at the last frame on the wire
    // Sends the driver completed at once, then dropped from its transmit
    // slots unsent by a reset or halt: the completions counted when the
    // handler began, against the board's frames out when it ended.
    uint64_t completed_at_handler = 0;
    uint64_t dropped_by_reset = 0;
    uint64_t dropped_by_halt = 0;
    std::vector<hal::Nanoseconds> handler_starts;

    // Sends of every binding completed with success.
    uint64_t completed_ok() const
    {
        uint64_t n = 0;
        for (const auto& b : bindings) {
            n += b->completed_ok();
        }
        return n;
    }
    uint64_t delivered() const
    {
        uint64_t n = 0;
        for (const auto& b : bindings) {
            n += b->delivered_now();
        }
        return n;
    }
};

struct PeerRun {
    const PeerSpec* declared = nullptr;
    size_t lane = 0;
    MacAddress address{};
    std::unique_ptr<net::TrafficSource> source;
    std::unique_ptr<net::TrafficSink> sink;
    std::unique_ptr<net::Reflector> reflector;
    std::vector<net::CapturedFrame> replay;
    net::Segment::StationId replay_station = 0;
};

struct TimedAction {
    hal::Nanoseconds at;
    std::function<void()> act;
    // A start that can also be made in steps (one packet each): starts due
    // at the same time take turns, so each begins then, whatever its place
    // in the file. A start due alone runs whole (act).
    std::function<bool()> step = nullptr;
};

struct ScenarioRunner::State : net::FrameSink {
    State(const Scenario& s, RunOptions o) : scenario(s), options(std::move(o)) {}
    ~State() override
    {
        if (machine) {
            machine->segment().remove_sink(this);
            perfetto.reset();
            machine->wrapper().dispatcher().observe_handlers(nullptr);
            for (auto id : clock_events) {
                machine->clock().cancel(id);
            }
            // Halting moves the clock (the driver waits): whatever a peer
            // still has due then finds it alive.
            machine->wrapper().halt_all();
        }
        // Peers go before the segment and the clock they use.
        peers.clear();
    }

    const Scenario& scenario;
    RunOptions options;
    // The protocols outlive the machine, which unbinds them when it goes.
    std::vector<std::unique_ptr<AdapterRun>> adapters;
    std::unique_ptr<machine::Machine> machine;
    // Fed from the handler observer below and the segment's sinks.
    std::unique_ptr<perfetto::MachineRecorder> perfetto;
    std::vector<std::unique_ptr<PeerRun>> peers;
    std::vector<TimedAction> actions;         // at top level, between events
    std::vector<TimedAction> clock_actions;   // on the clock, wherever it is then
    std::vector<hal::VirtualClock::EventId> clock_events;
    std::map<const ndis::MiniportAdapter*, AdapterRun*> by_adapter;
    std::map<MacAddress, size_t> lane_of_address;
    Timeline timeline;
    std::optional<TimelineFrame> last_frame;
    uint64_t wire_frames = 0;
    uint64_t ticks = 0;
    // Scenario times count from the moment every adapter is up and bound.
    hal::Nanoseconds origin = 0;
    report::TimeBase time_base;
    bool started = false;   // origin known: the timeline records from here on
    bool ended = false;     // the run's time is over: what the halts do after it is not the run's
    bool recording() const { return started && !ended; }
    hal::Nanoseconds busy_at_origin = 0;
    cpu::Load load_at_origin;
    cpu::LatencyHistogram latency_at_origin;
    hal::Nanoseconds since_origin() const
    {
        hal::Nanoseconds now = machine->clock().now();
        return now > origin ? now - origin : 0;
    }
    double real_seconds = 0;

    // ---- building ----
    void build_adapter(const AdapterSpec& declared);
    void configure_keywords(AdapterRun& a);
    void bring_up();
    void bind(AdapterRun& a);
    void bind_lwip(AdapterRun& a, BindingRun& run);
    bool build_peer(const PeerSpec& declared, std::string& error);
    std::optional<MacAddress> resolve(const std::string& destination) const;
    void schedule();
    void apply_fault(const FaultSpec& f);
    void count_dropped_sends(AdapterRun& a, ndis::Handler h, bool entering);
    void act(const EventSpec& e);
    // The actions due at one time, in their order; the stepped starts among
    // them take turns, one packet each, until each has filled its window.
    void act_together(std::span<const TimedAction> due);

    // ---- running ----
    // False when options.stop ended it first.
    bool run_to(hal::Nanoseconds t);
    void tick();
    void progress_event();
    void flush_trace();
    void on_handler(ndis::MiniportAdapter& a, ndis::Handler h, bool entering);
    void sample(AdapterRun& a, bool record_may_be_read);
    void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) override;
    void close_frame();
    void mark(AdapterRun& a, const std::string& text);
    size_t lane_for(const MacAddress& source);

    // ---- reporting ----
    AdapterSummary summarise(AdapterRun& a);
    void check(RunSummary& out, const std::string& scope, const Expectations& e, const Figures& figures,
               const std::vector<ndis::ErrorLogEntry>* log, const AdapterSummary* adapter);
};

} // namespace vornix::scenario
