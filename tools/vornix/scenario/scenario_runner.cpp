#include "tools/vornix/scenario/scenario_runner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>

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

namespace vornix::scenario {

namespace {

constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t kKeptIndications = 256;
constexpr hal::Nanoseconds kProgressEvery = hal::kMillisecond;

FrameKind kind_of(const uint8_t* destination)
{
    if (std::equal(kBroadcast.begin(), kBroadcast.end(), destination)) {
        return FrameKind::Broadcast;
    }
    return (destination[0] & 1) ? FrameKind::Multicast : FrameKind::Directed;
}

MacAddress mac_at(const uint8_t* p)
{
    MacAddress m{};
    std::memcpy(m.data(), p, 6);
    return m;
}

const char* form_name(BoardForm f)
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

struct DriverFigure {
    const char* name;
    NDIS_OID oid;
    const char* metric;
};
constexpr DriverFigure kDriverFigures[] = {
    {"XmitOk", OID_GEN_XMIT_OK, "xmit_ok"},
    {"RcvOk", OID_GEN_RCV_OK, "rcv_ok"},
    {"XmitError", OID_GEN_XMIT_ERROR, "xmit_error"},
    {"RcvError", OID_GEN_RCV_ERROR, "rcv_error"},
    {"RcvNoBuffer", OID_GEN_RCV_NO_BUFFER, "rcv_no_buffer"},
    {"RcvErrorAlignment", OID_802_3_RCV_ERROR_ALIGNMENT, "rcv_error_alignment"},
    {"XmitOneCollision", OID_802_3_XMIT_ONE_COLLISION, "xmit_one_collision"},
    {"XmitMoreCollisions", OID_802_3_XMIT_MORE_COLLISIONS, "xmit_more_collisions"},
};

} // namespace

// ---- the run's parts ----------------------------------------------------------

struct BindingRun {
    const BindingSpec* spec = nullptr;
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
};

struct AdapterRun {
    const AdapterSpec* spec = nullptr;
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
    uint64_t losses_seen = 0;   // board missed + lost, at the last frame on the wire
    std::vector<hal::Nanoseconds> handler_starts;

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
    const PeerSpec* spec = nullptr;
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
};

struct ScenarioRunner::State : net::FrameSink {
    State(const Scenario& s, RunOptions o) : scenario(s), options(std::move(o)) {}
    ~State() override
    {
        if (machine) {
            machine->segment().remove_sink(this);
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
    bool started = false;   // origin known: the timeline records from here on
    hal::Nanoseconds busy_at_origin = 0;
    hal::Nanoseconds since_origin() const
    {
        hal::Nanoseconds now = machine->clock().now();
        return now > origin ? now - origin : 0;
    }
    double real_seconds = 0;

    // ---- building ----
    void build_adapter(const AdapterSpec& spec);
    void configure_keywords(AdapterRun& a);
    void bring_up();
    void bind(AdapterRun& a);
    void bind_lwip(AdapterRun& a, BindingRun& run);
    bool build_peer(const PeerSpec& spec, std::string& error);
    std::optional<MacAddress> resolve(const std::string& destination) const;
    void schedule();
    void apply_fault(const FaultSpec& f);
    void act(const EventSpec& e);

    // ---- running ----
    void run_to(hal::Nanoseconds t);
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

// ---- building ------------------------------------------------------------------

void ScenarioRunner::State::build_adapter(const AdapterSpec& spec)
{
    auto run = std::make_unique<AdapterRun>();
    run->spec = &spec;
    run->index = adapters.size();
    machine::AdapterSpec fitting;
    board::BoardConfig& b = fitting.board;
    const BoardSpec& s = spec.board;
    b.form = s.form == BoardForm::Isa ? board::BoardForm::Isa
           : s.form == BoardForm::MicroChannel ? board::BoardForm::MicroChannel
                                               : board::BoardForm::PcCard;
    b.io_base = s.io_base.value_or(0x300);
    b.slot_16bit = s.slot_16bit;
    if (s.station_address_given) {
        b.station_address = s.station_address;
    } else {
        b.station_address = {0x02, 0x00, 0x00, 0x00, 0x00, uint8_t(0x10 + run->index)};
    }
    b.prom = s.prom;
    if (!s.memory.empty()) {
        b.ram.clear();
        for (const auto& r : s.memory) {
            b.ram.push_back({r.start, r.size});
        }
    }
    b.pos_adapter_id = s.pos_adapter_id;
    b.pos_data = s.pos_data;
    b.attribute_window = s.attribute_window.value_or(0xD4000);
    b.attribute_size = s.attribute_size.value_or(0x1000);
    fitting.irq = s.irq.value_or(3);
    fitting.card_present = s.present;
    fitting.cabled = s.cabled;
    fitting.setup.name = spec.name;
    run->io_base = b.io_base;
    run->irq = fitting.irq;
    run->address = b.station_address;
    machine->add_adapter(fitting);
    by_adapter[&machine->adapter(run->index)] = run.get();
    if (options.trace) {
        options.trace->add_adapter(spec.name, b.io_base, 32);
    }
    TimelineLane lane;
    lane.name = spec.name;
    lane.adapter = true;
    char text[96];
    std::snprintf(text, sizeof text, "%s %s at 0x%x, IRQ %u", form_name(s.form), s.slot_16bit ? "16-bit" : "8-bit",
                  b.io_base, fitting.irq);
    lane.description = text;
    run->lane = timeline.lanes.size();
    timeline.lanes.push_back(lane);
    adapters.push_back(std::move(run));
    configure_keywords(*adapters.back());
}

void ScenarioRunner::State::configure_keywords(AdapterRun& a)
{
    ndis::ConfigStore& store = machine->adapter(a.index).config();
    for (const Keyword& k : a.spec->keywords) {
        switch (k.type) {
        case Keyword::Type::Hex: store.set_hex(k.name, k.integer); break;
        case Keyword::Type::Decimal: store.set_integer(k.name, k.integer); break;
        case Keyword::Type::String: store.set_string(k.name, k.text); break;
        }
    }
}

void ScenarioRunner::State::bring_up()
{
    machine->load_driver();
    for (auto& a : adapters) {
        a->initialize_status = machine->initialize(a->index);
        a->running = a->initialize_status == NDIS_STATUS_SUCCESS;
        if (!a->running) {
            mark(*a, "refused");
            continue;
        }
        QueryProtocol asker;
        if (ndis::Binding* b = machine->wrapper().bind(machine->adapter(a->index), asker)) {
            std::array<uint8_t, 6> address{};
            if (b->query(OID_802_3_CURRENT_ADDRESS, address).status == NDIS_STATUS_SUCCESS) {
                a->address = address;
            }
            b->close();
        }
    }
    for (auto& a : adapters) {
        lane_of_address[a->address] = a->lane;
    }
}

std::optional<MacAddress> ScenarioRunner::State::resolve(const std::string& destination) const
{
    if (destination == "broadcast") {
        return kBroadcast;
    }
    for (const auto& a : adapters) {
        if (a->spec->name == destination) {
            return a->address;
        }
    }
    for (const auto& p : peers) {
        if (p->spec->name == destination) {
            return p->address;
        }
    }
    return parse_mac(destination);
}

void ScenarioRunner::State::bind(AdapterRun& a)
{
    for (const BindingSpec& spec : a.spec->bindings) {
        auto run = std::make_unique<BindingRun>();
        run->spec = &spec;
        ndis::Binding* binding = nullptr;
        if (spec.kind == BindingKind::Traffic) {
            protocols::TrafficConfig c;
            c.stream = uint32_t(1 + a.index * 16 + a.bindings.size());
            c.destination = resolve(spec.destination).value_or(kBroadcast);
            c.frames = spec.frames;
            c.min_length = spec.min_length;
            c.max_length = spec.max_length;
            c.seed = spec.seed;
            c.window = spec.window;
            run->traffic = std::make_unique<protocols::TrafficEndpoint>(c);
            binding = machine->wrapper().bind(machine->adapter(a.index), *run->traffic);
            if (binding != nullptr) {
                run->traffic->attach(*binding);
            }
        } else if (spec.kind == BindingKind::Lwip) {
            bind_lwip(a, *run);
            a.bindings.push_back(std::move(run));
            continue;
        } else {
            run->recording = std::make_unique<protocols::RecordingProtocol>();
            if (run->recording->bind(machine->wrapper(), machine->adapter(a.index), 0)) {
                binding = run->recording->binding();
            }
            if (spec.transfer) {
                run->recording->transfer_frames({});
            }
            BindingRun* r = run.get();
            run->recording->on_indication = [r](const protocols::Indication& ind) {
                r->delivered++;
                if (ind.header.size() >= 6) {
                    switch (kind_of(ind.header.data())) {
                    case FrameKind::Directed: r->directed++; break;
                    case FrameKind::Multicast: r->multicast++; break;
                    case FrameKind::Broadcast: r->broadcast++; break;
                    }
                }
                std::vector<uint8_t> bytes = ind.transferred ? ind.frame : ind.header;
                if (!ind.transferred) {
                    bytes.insert(bytes.end(), ind.lookahead.begin(), ind.lookahead.end());
                }
                auto id = net::parse_traffic_id(bytes);
                if (!id || bytes.size() < net::kTrafficHeader) {
                    r->foreign++;
                } else if (!net::traffic_bytes_match(*id, net::kTrafficHeader,
                                                     std::span<const uint8_t>(bytes).subspan(net::kTrafficHeader))) {
                    r->corrupt++;
                }
                // Only the counts matter here; the protocol's record of every
                // indication is let go now and then (nothing refers to it
                // once this callback returns).
                if (r->recording->indications().size() > kKeptIndications) {
                    r->recording->clear();
                }
            };
        }
        if (binding != nullptr) {
            run->bound = binding->set_packet_filter(spec.filter) == NDIS_STATUS_SUCCESS;
            if (!spec.multicast.empty()) {
                std::vector<ndis::MacAddress> list(spec.multicast.begin(), spec.multicast.end());
                run->bound = run->bound && binding->set_multicast_list(list) == NDIS_STATUS_SUCCESS;
            }
        }
        if (run->traffic && run->bound) {
            protocols::TrafficEndpoint* t = run->traffic.get();
            actions.push_back({spec.start, [t] { t->start(); }});
            // Streams end with the run, on the clock, like the sources.
            clock_actions.push_back({scenario.duration, [t] { t->stop(); }});
        }
        a.bindings.push_back(std::move(run));
    }
}

// Debian's lwIP is one stack per process: a second host in the file is
// refused here and shows as not bound.
void ScenarioRunner::State::bind_lwip(AdapterRun& a, BindingRun& run)
{
    const BindingSpec& spec = *run.spec;
    auto address = lwip::parse_host_address(spec.ip, &run.problem);
    if (!address) {
        return;
    }
    run.host = std::make_unique<lwip::Host>(*address);
    if (!run.host->attach(machine->wrapper(), machine->adapter(a.index), machine->clock(), &run.problem)) {
        return;
    }
    if (spec.services) {
        lwip::Host* host = run.host.get();
        run.services = std::make_unique<lwip::Services>([host] { return lwip::status_page(*host, nullptr, 0); });
        if (!run.services->start(&run.problem)) {
            return;
        }
    }
    if (!spec.ping.empty()) {
        lwip::PingConfig c;
        c.target = lwip::parse_ip4(spec.ping).value_or(lwip::Ip4Address{});
        c.count = spec.ping_count;
        run.ping = std::make_unique<lwip::PingClient>(machine->clock(), c);
        BindingRun* r = &run;
        actions.push_back({spec.start, [r] {
                               if (r->ping->start(&r->problem)) {
                                   r->host->kick();
                               }
                           }});
    }
    run.bound = true;
}

bool ScenarioRunner::State::build_peer(const PeerSpec& spec, std::string& error)
{
    auto run = std::make_unique<PeerRun>();
    run->spec = &spec;
    run->address = spec.address_given ? spec.address
                                      : MacAddress{0x02, 0x00, 0x00, 0x00, 0x5E, uint8_t(0x10 + peers.size())};
    run->lane = timeline.lanes.size();
    TimelineLane lane;
    lane.name = spec.name;
    net::Segment& segment = machine->segment();
    hal::VirtualClock& clock = machine->clock();
    switch (spec.kind) {
    case PeerKind::Source: {
        net::SourceConfig c;
        c.name = spec.name;
        c.address = run->address;
        if (!spec.groups.empty()) {
            c.destination = net::DestinationKind::Multicast;
            c.groups.assign(spec.groups.begin(), spec.groups.end());
        } else if (spec.destination == "broadcast") {
            c.destination = net::DestinationKind::Broadcast;
        } else {
            c.destination = net::DestinationKind::Directed;
            c.to = resolve(spec.destination).value_or(kBroadcast);
        }
        if (!spec.sizes.empty()) {
            std::vector<net::FrameSizes::Weight> w;
            for (const auto& s : spec.sizes) {
                w.push_back({s.size, s.weight});
            }
            c.sizes = net::FrameSizes::weighted(w);
        } else if (spec.min_length) {
            c.sizes = net::FrameSizes::uniform(*spec.min_length, *spec.max_length);
        } else {
            c.sizes = net::FrameSizes::of(spec.length);
        }
        c.frames_per_second = spec.rate_fps;
        c.frames = spec.frames;
        c.stream = spec.stream;
        c.seed = spec.seed;
        run->source = std::make_unique<net::TrafficSource>(clock, segment, c);
        // A source starts and stops on the clock, even inside a handler: a
        // flood must end on time whatever the driver is doing.
        net::TrafficSource* source = run->source.get();
        clock_actions.push_back({spec.start, [source] { source->start(); }});
        clock_actions.push_back({std::min(spec.stop.value_or(scenario.duration), scenario.duration),
                                 [source] { source->stop(); }});
        lane.description = spec.rate_fps > 0 ? "source, " + std::to_string(int64_t(spec.rate_fps)) + " frames/s"
                                             : "source at line rate";
        break;
    }
    case PeerKind::Sink: {
        net::SinkConfig c;
        c.name = spec.name;
        c.address = run->address;
        c.check_traffic = spec.check_traffic;
        run->sink = std::make_unique<net::TrafficSink>(segment, c);
        lane.description = "sink";
        break;
    }
    case PeerKind::Reflector: {
        net::ReflectorConfig c;
        c.name = spec.name;
        c.address = run->address;
        c.any_destination = spec.any_destination;
        c.turnaround = spec.turnaround;
        c.queue = spec.queue;
        run->reflector = std::make_unique<net::Reflector>(clock, segment, c);
        lane.description = "reflector";
        break;
    }
    case PeerKind::PcapReplay: {
        std::string path = spec.file;
        if (!path.empty() && path[0] != '/' && !scenario.directory.empty()) {
            path = scenario.directory + "/" + path;
        }
        std::string why;
        if (!net::read_pcap(path, run->replay, why)) {
            error = scenario.path + ":" + std::to_string(spec.line) + ": peer " + spec.name + ": cannot replay " +
                    path + ": " + why;
            return false;
        }
        run->replay_station = segment.attach(spec.name, {});
        // The capture's own senders show in this peer's lane.
        for (const net::CapturedFrame& f : run->replay) {
            if (f.bytes.size() >= 12) {
                lane_of_address.emplace(mac_at(f.bytes.data() + 6), run->lane);
            }
        }
        PeerRun* r = run.get();
        clock_actions.push_back({spec.start, [r, &clock, &segment] {
                                     net::replay(clock, segment, r->replay_station, r->replay, clock.now());
                                 }});
        lane.description = "pcap replay of " + spec.file;
        break;
    }
    }
    lane_of_address[run->address] = run->lane;
    timeline.lanes.push_back(lane);
    peers.push_back(std::move(run));
    return true;
}

void ScenarioRunner::State::apply_fault(const FaultSpec& f)
{
    ndis::WrapperFaultPlan& w = machine->wrapper().fault_plan();
    std::optional<NDIS_STATUS> refusal;
    if (f.on) {
        refusal = NDIS_STATUS(f.status);
    }
    switch (f.kind) {
    case FaultKind::FailAllocation: w.fail_allocation(f.count); return;
    case FaultKind::RefuseRegistration: w.register_miniport = refusal; return;
    case FaultKind::RefuseConfiguration: w.open_configuration = refusal; return;
    case FaultKind::RefusePorts: w.port_claims = refusal; return;
    case FaultKind::RefuseInterrupt: w.interrupt_connect = refusal; return;
    case FaultKind::RefuseMapping: w.mapping = refusal; return;
    default: break;
    }
    AdapterRun* a = nullptr;
    for (auto& candidate : adapters) {
        if (candidate->spec->name == f.adapter) {
            a = candidate.get();
        }
    }
    if (a == nullptr) {
        return;
    }
    board::FaultPlan& p = machine->board(a->index).faults();
    switch (f.kind) {
    case FaultKind::FreezeCrda: p.freeze_crda(f.on); break;
    case FaultKind::SuppressRdc: p.suppress_rdc(f.on); break;
    case FaultKind::SuppressRst: p.suppress_rst(f.on); break;
    case FaultKind::RemoveCard: p.remove_card(f.on); break;
    case FaultKind::ForceCr: p.force_cr(f.on ? std::optional<uint8_t>(f.value) : std::nullopt); break;
    case FaultKind::DamageHeaders: p.damage_headers(board::HeaderDamage(f.damage), f.count); break;
    case FaultKind::AbortTransmits: p.abort_transmits(f.count); break;
    case FaultKind::ClearTsrPtx: p.clear_tsr_ptx(f.count); break;
    case FaultKind::ForceOverwrite: p.force_overwrite(); break;
    case FaultKind::CrcErrors: p.crc_errors(f.count); break;
    case FaultKind::AlignmentErrors: p.alignment_errors(f.count); break;
    case FaultKind::OverflowTally: p.overflow_tally(board::Tally(f.tally)); break;
    default: break;
    }
    mark(*a, fault_kind_key(f.kind));
}

void ScenarioRunner::State::act(const EventSpec& e)
{
    for (auto& a : adapters) {
        if (a->spec->name != e.adapter || !a->running) {
            continue;
        }
        if (e.action == EventAction::Reset) {
            mark(*a, "reset");
            machine->reset(a->index);
            a->resets++;
        } else {
            mark(*a, "halt");
            machine->halt(a->index);
            a->running = false;
            a->halted = true;
        }
    }
}

void ScenarioRunner::State::schedule()
{
    // Faults only set flags in the board's or the wrapper's plan: they land
    // on the clock at their exact time, inside a handler if one runs then.
    // Resets and halts are calls into the wrapper and wait for it to be idle.
    for (const FaultSpec& f : scenario.faults) {
        if (f.at > 0) {
            clock_actions.push_back({f.at, [this, &f] { apply_fault(f); }});
        }
    }
    for (const EventSpec& e : scenario.events) {
        actions.push_back({e.at, [this, &e] { act(e); }});
    }
    if (const auto& r = scenario.random_faults; r && r->rate_per_second > 0) {
        std::mt19937_64 rng(r->seed);
        std::exponential_distribution<double> gap(r->rate_per_second);
        std::vector<std::string> names = r->adapters;
        if (names.empty()) {
            for (const auto& a : adapters) {
                names.push_back(a->spec->name);
            }
        }
        hal::Nanoseconds end = std::min(r->to.value_or(scenario.duration), scenario.duration);
        double t = double(r->from);
        while (true) {
            t += gap(rng) * 1e9;
            if (t >= double(end)) {
                break;
            }
            FaultSpec f;
            f.at = hal::Nanoseconds(t);
            f.kind = r->kinds[std::uniform_int_distribution<size_t>(0, r->kinds.size() - 1)(rng)];
            f.adapter = names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(rng)];
            f.damage = int(std::uniform_int_distribution<int>(0, 2)(rng));
            f.tally = int(std::uniform_int_distribution<int>(0, 2)(rng));
            f.on = true;
            bool standing = f.kind == FaultKind::FreezeCrda || f.kind == FaultKind::SuppressRdc ||
                            f.kind == FaultKind::SuppressRst;
            clock_actions.push_back({f.at, [this, f] { apply_fault(f); }});
            if (standing) {
                // A standing fault drawn at random lasts a millisecond.
                FaultSpec off = f;
                off.on = false;
                clock_actions.push_back({f.at + hal::kMillisecond, [this, off] { apply_fault(off); }});
            }
        }
    }
    std::stable_sort(actions.begin(), actions.end(),
                     [](const TimedAction& a, const TimedAction& b) { return a.at < b.at; });
}

// ---- running ---------------------------------------------------------------------

void ScenarioRunner::State::flush_trace()
{
    if (options.trace == nullptr) {
        return;
    }
    hal::PortBus& bus = machine->bus();
    for (const hal::TraceRecord& r : bus.trace()) {
        options.trace->access(r);
    }
    bus.clear_trace();
}

void ScenarioRunner::State::mark(AdapterRun& a, const std::string& text)
{
    flush_trace();
    hal::Nanoseconds now = machine->clock().now();
    if (options.trace) {
        options.trace->note(now, a.spec->name, text);
    }
    if (options.record_timeline && started) {
        timeline.lanes[a.lane].events.push_back({now - origin, text});
    }
}

void ScenarioRunner::State::sample(AdapterRun& a, bool record_may_be_read)
{
    board::Board& b = machine->board(a.index);
    hal::Nanoseconds now = machine->clock().now();
    bool overflow = b.ring_overflowed();
    if (overflow && !a.overflowed) {
        flush_trace();
        a.overwrites++;
        a.delivered_at_overwrite = a.delivered();
        if (options.record_timeline && started) {
            timeline.lanes[a.lane].overwrites.push_back(now - origin);
        }
        if (options.trace) {
            options.trace->note(now, a.spec->name, "receive ring overwritten");
        }
    }
    a.overflowed = overflow;
    if (!options.record_timeline || !started) {
        return;
    }
    TimelineLane& lane = timeline.lanes[a.lane];
    hal::Nanoseconds at = since_origin();
    auto put = [at](std::vector<TimelinePoint>& points, double v) {
        if (points.empty() || points.back().value != v) {
            points.push_back({at, v});
        }
    };
    put(lane.irq, b.irq() ? 1 : 0);
    const board::Dp8390State& r = b.registers();
    if (r.pstop > r.pstart) {
        unsigned size = r.pstop - r.pstart;
        unsigned next_read = r.bnry + 1u >= r.pstop ? r.pstart : r.bnry + 1u;
        unsigned used = (r.curr + size - next_read) % size;
        put(lane.ring_fill, overflow ? 1.0 : double(used) / size);
    }
    if (record_may_be_read) {
        const auto* record = static_cast<const ADAPTER*>(machine->context(a.index));
        if (record != nullptr) {
            unsigned full = 0;
            unsigned count = std::min<unsigned>(record->TransmitSlotCount, VORNIX_MAX_TRANSMIT_SLOTS);
            for (unsigned i = 0; i < count; i++) {
                full += record->SlotState[i] == SLOT_FULL ? 1 : 0;
            }
            lane.slot_count = count ? count : 12;
            put(lane.tx_slots, full);
        }
    }
}

void ScenarioRunner::State::on_handler(ndis::MiniportAdapter& m, ndis::Handler h, bool entering)
{
    auto it = by_adapter.find(&m);
    if (it == by_adapter.end()) {
        return;
    }
    AdapterRun& a = *it->second;
    flush_trace();
    hal::Nanoseconds now = machine->clock().now();
    if (options.trace) {
        options.trace->handler(now, a.spec->name, ndis::handler_name(h), entering);
    }
    // The record exists from a successful initialize until halt frees it.
    bool readable = m.state() == ndis::AdapterState::Running && h != ndis::Handler::Halt &&
                    h != ndis::Handler::Initialize;
    sample(a, readable);
    if (!options.record_timeline || !started) {
        return;
    }
    if (entering) {
        a.handler_starts.push_back(now);
        return;
    }
    if (a.handler_starts.empty()) {
        return;
    }
    TimelineSpan span;
    span.start = a.handler_starts.back() > origin ? a.handler_starts.back() - origin : 0;
    span.end = since_origin();
    span.handler = int(h);
    a.handler_starts.pop_back();
    span.depth = a.handler_starts.empty() ? 0 : 1;
    timeline.lanes[a.lane].handlers.push_back(span);
}

size_t ScenarioRunner::State::lane_for(const MacAddress& source)
{
    auto it = lane_of_address.find(source);
    if (it != lane_of_address.end()) {
        return it->second;
    }
    TimelineLane lane;
    lane.name = format_mac(source);
    lane.description = "other station";
    timeline.lanes.push_back(lane);
    lane_of_address[source] = timeline.lanes.size() - 1;
    return timeline.lanes.size() - 1;
}

// Losses happen as a frame ends: the counters moved since the stations
// took the previous frame belong to this one.
void ScenarioRunner::State::close_frame()
{
    for (auto& a : adapters) {
        sample(*a, false);
        const auto& c = machine->board(a->index).counters();
        uint64_t seen = c.frames_missed + c.frames_lost;
        if (seen != a->losses_seen && last_frame) {
            a->losses_seen = seen;
            MacAddress destination = parse_mac(last_frame->destination).value_or(MacAddress{});
            if (destination == a->address || (destination[0] & 1) != 0) {
                last_frame->lost_at.push_back(a->lane);
            }
        }
        a->losses_seen = seen;
    }
    if (last_frame && options.record_timeline && started && last_frame->end >= origin) {
        last_frame->start = last_frame->start > origin ? last_frame->start - origin : 0;
        last_frame->end -= origin;
        timeline.frames.push_back(*last_frame);
    }
    last_frame.reset();
}

void ScenarioRunner::State::frame(hal::Nanoseconds at, std::span<const uint8_t> bytes)
{
    close_frame();
    wire_frames++;
    // The stations take the frame right after the sinks see it: what it did
    // to them is looked at in an event due at once, after theirs.
    machine->clock().schedule_at(at, [this] { close_frame(); });
    if (bytes.size() < 14) {
        return;
    }
    TimelineFrame f;
    f.end = at;
    f.start = at - std::min<hal::Nanoseconds>(at, net::wire_time(bytes.size()));
    f.length = bytes.size();
    f.kind = kind_of(bytes.data());
    f.destination = format_mac(mac_at(bytes.data()));
    f.source = format_mac(mac_at(bytes.data() + 6));
    f.lane = lane_for(mac_at(bytes.data() + 6));
    if (options.trace) {
        static const char* const kKinds[] = {"directed", "multicast", "broadcast"};
        flush_trace();
        options.trace->frame(at, "frame " + f.source + " -> " + f.destination + "  " + kKinds[int(f.kind)] + ", " +
                                     std::to_string(f.length) + " bytes, from " + timeline.lanes[f.lane].name);
    }
    last_frame = f;
}

void ScenarioRunner::State::tick()
{
    if ((++ticks & 0x3FF) == 0) {
        flush_trace();
    }
}

// Progress comes from the clock: under load the wrapper may go from one
// handler to the next for a long while without the event loop's turn.
void ScenarioRunner::State::progress_event()
{
    if (!options.progress) {
        return;
    }
    options.progress(since_origin(), wire_frames);
    if (since_origin() < scenario.duration) {
        clock_events.push_back(machine->clock().schedule_after(kProgressEvery, [this] { progress_event(); }));
    }
}

void ScenarioRunner::State::run_to(hal::Nanoseconds t)
{
    hal::Nanoseconds now = machine->clock().now();
    if (t <= now) {
        return;
    }
    machine->run_until(
        [this] {
            tick();
            return false;
        },
        t - now);
    now = machine->clock().now();
    if (now < t) {
        machine->run_for(t - now);
    }
}

// ---- reporting ---------------------------------------------------------------------

const double* find_figure(const Figures& figures, const std::string& name)
{
    for (const auto& [n, v] : figures) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

AdapterSummary ScenarioRunner::State::summarise(AdapterRun& a)
{
    AdapterSummary s;
    s.name = a.spec->name;
    ndis::MiniportAdapter& m = machine->adapter(a.index);
    s.state = a.running ? "running" : a.halted ? "halted" : "refused";
    s.initialize_status = a.initialize_status;
    s.address = format_mac(a.address);
    s.error_log = m.error_log().entries();
    Figures& f = s.figures;
    if (a.running) {
        QueryProtocol asker;
        ndis::Binding* b = machine->wrapper().bind(m, asker);
        for (const auto& d : kDriverFigures) {
            ULONG value = 0;
            if (b != nullptr &&
                b->query(d.oid, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value)).status ==
                    NDIS_STATUS_SUCCESS) {
                s.driver.push_back({d.name, double(value)});
                f.push_back({d.metric, double(value)});
            }
        }
        if (b != nullptr) {
            b->close();
        }
    }
    const auto& c = machine->board(a.index).counters();
    uint64_t delivered = a.delivered();
    f.push_back({"delivered", double(delivered)});
    f.push_back({"overwrites", double(a.overwrites)});
    f.push_back({"delivered_after_overwrite", double(a.overwrites ? delivered - a.delivered_at_overwrite : 0)});
    f.push_back({"resets", double(a.resets)});
    f.push_back({"board_received", double(c.frames_received)});
    f.push_back({"board_transmitted", double(c.frames_transmitted)});
    f.push_back({"board_missed", double(c.frames_missed)});
    f.push_back({"board_lost", double(c.frames_lost)});
    f.push_back({"board_filtered", double(c.frames_filtered)});
    f.push_back({"board_errored", double(c.frames_errored)});
    s.losses.push_back({"ring full or monitor (missed)", double(c.frames_missed)});
    s.losses.push_back({"stopped, in loopback or absent", double(c.frames_lost)});
    s.losses.push_back({"CRC or alignment error", double(c.frames_errored)});
    s.losses.push_back({"runt", double(c.frames_runt)});
    if (const double* rcv = find_figure(f, "rcv_ok")) {
        double dropped = double(c.frames_received) - *rcv;
        s.losses.push_back({"stored but not indicated", dropped > 0 ? dropped : 0});
    }
    uint64_t failed = 0;
    for (auto& b : a.bindings) {
        BindingSummary bs;
        bs.name = b->spec->name;
        Figures& g = bs.figures;
        if (b->host) {
            const lwip::HostCounters& h = b->host->counters();
            bs.kind = "lwip " + b->spec->ip;
            g = {{"delivered", double(h.frames_in)}, {"frames_in", double(h.frames_in)},
                 {"frames_out", double(h.frames_out)}, {"sent_ok", double(h.sent_ok)},
                 {"sent_failed", double(h.sent_failed)}, {"rx_dropped", double(h.rx_dropped)},
                 {"tx_dropped", double(h.tx_dropped)}};
            if (b->ping) {
                g.push_back({"ping_sent", double(b->ping->sent())});
                g.push_back({"ping_received", double(b->ping->received())});
            }
            if (b->services) {
                g.push_back({"connections", double(b->services->counters().connections)});
            }
            g.push_back({"corrupt", double(b->ping ? b->ping->corrupt() : 0)});
            failed += h.sent_failed;
        } else if (b->traffic) {
            const auto& t = b->traffic->stats();
            bs.kind = "traffic";
            g = {{"sent", double(t.sent)},         {"send_ok", double(t.completed_ok)},
                 {"send_failed", double(t.completed_failed)}, {"delivered", double(t.verified)},
                 {"corrupt", double(t.corrupt)},   {"lost", double(t.lost)},
                 {"out_of_order", double(t.out_of_order)}, {"foreign", double(t.foreign)}};
            failed += t.completed_failed;
        } else {
            bs.kind = "recording";
            g = {{"delivered", double(b->delivered)}, {"directed", double(b->directed)},
                 {"multicast", double(b->multicast)}, {"broadcast", double(b->broadcast)},
                 {"corrupt", double(b->corrupt)},     {"foreign", double(b->foreign)}};
        }
        if (!b->bound) {
            bs.kind += " (not bound" + (b->problem.empty() ? "" : ": " + b->problem) + ")";
        }
        s.bindings.push_back(bs);
    }
    s.losses.push_back({"sends completed with a failure", double(failed)});
    return s;
}

namespace {

std::string number_text(double v) { return format_number(v); }

bool entry_matches(const ndis::ErrorLogEntry& entry, const std::string& expected)
{
    if (expected.find(' ') == std::string::npos) {
        return ndis::error_code_name(entry.code) == expected;
    }
    return ndis::format_entry(entry) == expected;
}

} // namespace

void ScenarioRunner::State::check(RunSummary& out, const std::string& scope, const Expectations& e,
                                  const Figures& figures, const std::vector<ndis::ErrorLogEntry>* log,
                                  const AdapterSummary* adapter)
{
    for (const Check& c : e.checks) {
        CheckOutcome o;
        o.scope = scope;
        o.key = c.key;
        const double* v = find_figure(figures, c.metric);
        static const char* const kWords[] = {"at least ", "at most ", ""};
        o.expected = kWords[int(c.compare)] + number_text(c.value);
        o.actual = v ? number_text(*v) : "not known (the adapter is not running)";
        if (v != nullptr) {
            o.passed = c.compare == Compare::AtLeast ? *v >= c.value
                     : c.compare == Compare::AtMost  ? *v <= c.value
                                                     : *v == c.value;
        }
        out.checks.push_back(o);
    }
    if (e.error_log && log != nullptr) {
        CheckOutcome o;
        o.scope = scope;
        o.key = "error_log";
        o.expected = e.error_log->empty() ? "no entry" : "";
        for (const auto& x : *e.error_log) {
            o.expected += (o.expected.empty() ? "" : "; ") + x;
        }
        o.passed = log->size() == e.error_log->size();
        for (size_t i = 0; i < log->size(); i++) {
            o.actual += (i ? "; " : "") + ndis::format_entry((*log)[i]);
            if (o.passed && !entry_matches((*log)[i], (*e.error_log)[i])) {
                o.passed = false;
            }
        }
        if (o.actual.empty()) {
            o.actual = "no entry";
        }
        out.checks.push_back(o);
    }
    if (adapter != nullptr) {
        bool refused_expected = e.refused.value_or(false);
        bool refused = adapter->state == "refused";
        if (e.refused || refused) {
            CheckOutcome o;
            o.scope = scope;
            o.key = "refused";
            o.expected = refused_expected ? "refused by the driver" : "initialized";
            o.actual = refused ? "refused by the driver" : "initialized";
            o.passed = refused == refused_expected;
            out.checks.push_back(o);
        }
    }
}

// ---- ScenarioRunner ------------------------------------------------------------------

ScenarioRunner::ScenarioRunner(const Scenario& scenario, RunOptions options)
    : state_(std::make_unique<State>(scenario, std::move(options)))
{
}

ScenarioRunner::~ScenarioRunner() = default;

bool ScenarioRunner::prepare(std::string& error)
{
    State& s = *state_;
    s.machine = std::make_unique<machine::Machine>();
    machine::Machine& m = *s.machine;
    s.timeline.title = s.scenario.path + (s.scenario.description.empty() ? "" : ": " + s.scenario.description);
    s.timeline.duration = s.scenario.duration;
    m.wrapper().set_processor_count(CCHAR(s.scenario.processors));
    m.bus().set_cycle_costs(s.scenario.bus_cycle_8bit.value_or(m.bus().cost8()),
                            s.scenario.bus_cycle_16bit.value_or(m.bus().cost16()));
    if (s.options.trace) {
        m.bus().set_trace(true);
    }
    m.wrapper().dispatcher().observe_handlers(
        [&s](ndis::MiniportAdapter& a, ndis::Handler h, bool entering) { s.on_handler(a, h, entering); });
    m.segment().add_sink(&s);
    if (!s.options.pcap.empty() && !m.capture(s.options.pcap, &error)) {
        error = "cannot write " + s.options.pcap + ": " + error;
        return false;
    }
    for (const AdapterSpec& a : s.scenario.adapters) {
        s.build_adapter(a);
    }
    for (const FaultSpec& f : s.scenario.faults) {
        if (f.at == 0) {
            s.apply_fault(f);
        }
    }
    s.bring_up();
    for (const PeerSpec& p : s.scenario.peers) {
        if (!s.build_peer(p, error)) {
            return false;
        }
    }
    for (auto& a : s.adapters) {
        if (a->running) {
            s.bind(*a);
        }
    }
    s.schedule();
    s.origin = m.clock().now();
    s.started = true;
    for (TimedAction& a : s.clock_actions) {
        if (a.at <= s.scenario.duration) {
            s.clock_events.push_back(m.clock().schedule_at(s.origin + a.at, std::move(a.act)));
        }
    }
    s.busy_at_origin = m.segment().stats().busy_ns;
    s.progress_event();
    if (s.options.trace) {
        s.options.trace->set_origin(s.origin);
    }
    return true;
}

void ScenarioRunner::run()
{
    State& s = *state_;
    auto wall = std::chrono::steady_clock::now();
    for (const TimedAction& a : s.actions) {
        if (a.at >= s.scenario.duration) {
            break;
        }
        s.run_to(s.origin + a.at);
        a.act();
    }
    s.run_to(s.origin + s.scenario.duration);
    s.close_frame();
    s.flush_trace();
    if (s.options.trace) {
        s.options.trace->finish();
    }
    s.real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
}

const Timeline& ScenarioRunner::timeline() const { return state_->timeline; }

RunSummary ScenarioRunner::summary()
{
    State& s = *state_;
    machine::Machine& m = *s.machine;
    RunSummary out;
    out.scenario = s.scenario.path;
    out.description = s.scenario.description;
    out.duration_seconds = double(s.scenario.duration) / hal::kSecond;
    out.virtual_seconds = double(s.since_origin()) / hal::kSecond;
    out.real_seconds = s.real_seconds;
    const auto& line = m.segment().stats();
    double utilisation = s.since_origin() ? 100.0 * double(line.busy_ns - s.busy_at_origin) / double(s.since_origin()) : 0;
    out.wire = {{"frames", double(line.frames)},
                {"bytes", double(line.bytes)},
                {"utilisation_percent", std::round(utilisation * 100) / 100},
                {"cut_short", double(line.aborted)}};
    Figures run_figures{{"wire_frames", double(line.frames)},
                        {"wire_utilisation_percent", utilisation},
                        {"wire_aborted", double(line.aborted)}};
    double delivered = 0, corrupt = 0;
    for (auto& a : s.adapters) {
        out.adapters.push_back(s.summarise(*a));
        const AdapterSummary& as = out.adapters.back();
        delivered += *find_figure(as.figures, "delivered");
        s.check(out, "adapter " + as.name, a->spec->expect, as.figures, &as.error_log, &as);
        for (size_t i = 0; i < as.bindings.size(); i++) {
            const BindingSummary& bs = as.bindings[i];
            corrupt += *find_figure(bs.figures, "corrupt");
            s.check(out, "binding " + as.name + "/" + bs.name, a->spec->bindings[i].expect, bs.figures, nullptr,
                    nullptr);
            if (!a->bindings[i]->bound) {
                out.checks.push_back({"binding " + as.name + "/" + bs.name, "(always)", "bound",
                                      a->bindings[i]->problem.empty() ? "not bound" : a->bindings[i]->problem, false});
            }
        }
    }
    for (auto& p : s.peers) {
        PeerSummary ps;
        ps.name = p->spec->name;
        ps.address = format_mac(p->address);
        if (p->source) {
            const auto& t = p->source->stats();
            ps.kind = "source";
            ps.figures = {{"sent", double(t.completed)}, {"behind", double(t.behind)}};
        } else if (p->sink) {
            const auto& t = p->sink->stats();
            ps.kind = "sink";
            ps.figures = {{"received", double(t.frames)}, {"verified", double(t.verified)},
                          {"corrupt", double(t.corrupt)}, {"lost", double(t.lost)}};
            corrupt += double(t.corrupt);
        } else if (p->reflector) {
            const auto& t = p->reflector->stats();
            ps.kind = "reflector";
            ps.figures = {{"received", double(t.received)}, {"reflected", double(t.reflected)},
                          {"dropped", double(t.dropped)}};
        } else {
            ps.kind = "pcap replay";
            ps.figures = {{"sent", double(p->replay.size())}};
        }
        s.check(out, "peer " + ps.name, p->spec->expect, ps.figures, nullptr, nullptr);
        out.peers.push_back(ps);
    }
    out.problems = m.problems();
    size_t violations = 0;
    for (size_t i = 0; i < m.adapter_count(); i++) {
        violations += m.board(i).rules().violations().size();
    }
    run_figures.push_back({"delivered", delivered});
    run_figures.push_back({"corrupt", corrupt});
    run_figures.push_back({"rule_violations", double(violations)});
    s.check(out, "run", s.scenario.expect, run_figures, nullptr, nullptr);
    if (s.scenario.expect.error_log) {
        for (const AdapterSummary& as : out.adapters) {
            Expectations only_log;
            only_log.error_log = s.scenario.expect.error_log;
            s.check(out, "adapter " + as.name, only_log, {}, &as.error_log, nullptr);
        }
    }
    // Whatever the file says, damaged data and broken rules fail a run.
    if (corrupt > 0) {
        out.checks.push_back({"run", "(always)", "nothing delivered corrupted", number_text(corrupt) + " corrupted",
                              false});
    }
    if (!out.problems.empty()) {
        out.checks.push_back({"run", "(always)", "no rule violation, no wrapper fault", "see problems", false});
    }
    out.passed = std::all_of(out.checks.begin(), out.checks.end(), [](const CheckOutcome& c) { return c.passed; });
    return out;
}

} // namespace vornix::scenario
