// Building a run: the boards and their keywords, the bring-up, the
// bindings, the peers, and the faults and events put on the timetable.
#include "host/net/port_station.h"
#include "tools/vornix/scenario/runner_state.h"

#include <random>

namespace vornix::scenario {

// Translates one declared adapter into the machine's terms, adds it, and gives it a timeline lane
// and its keywords. Must run before bring_up(), which initialises what was added here.
void ScenarioRunner::State::build_adapter(const AdapterSpec& declared)
{
    auto run = std::make_unique<AdapterRun>();
    // Only a pointer is kept, so the declaration must outlive the run and must not move.
    run->declared = &declared;
    // The same number is used to address the machine's adapter, so both lists have to grow
    // together, one adapter at a time and in the same order.
    run->index = adapters.size();
    machine::AdapterSpec fitting;
    board::BoardConfig& b = fitting.board;
    const BoardSpec& s = declared.board;
    // Any form other than ISA and Micro Channel is built as a PC Card.
    b.form = s.form == BoardForm::Isa ? board::BoardForm::Isa
           : s.form == BoardForm::MicroChannel ? board::BoardForm::MicroChannel
                                               : board::BoardForm::PcCard;
    b.io_base = s.io_base.value_or(0x300);
    b.slot_16bit = s.slot_16bit;
    if (s.station_address_given) {
        b.station_address = s.station_address;
    } else {
        // The default address has the locally administered bit set (0x02) and ends in 0x10 plus
        // the index: the first adapter gets 02:00:00:00:00:10, the second ends in 11. Default peer
        // addresses differ in the fifth byte, so the two series do not meet.
        b.station_address = {0x02, 0x00, 0x00, 0x00, 0x00, uint8_t(0x10 + run->index)};
    }
    b.prom = s.prom;
    // Declared memory replaces the board's preset list and is not added to it; without any, the
    // preset stays.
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
    fitting.setup.name = declared.name;
    run->io_base = b.io_base;
    run->irq = fitting.irq;
    run->address = b.station_address;
    machine->add_adapter(fitting);
    // The bare pointer remains good after run is moved into adapters below, since only the owning
    // pointer moves and not the object.
    by_adapter[&machine->adapter(run->index)] = run.get();
    if (options.trace) {
        options.trace->add_adapter(declared.name, b.io_base, 32);
    }
    TimelineLane lane;
    lane.name = declared.name;
    lane.adapter = true;
    char text[96];
    std::snprintf(text, sizeof text, "%s %s at 0x%x, IRQ %u", form_name(s.form), s.slot_16bit ? "16-bit" : "8-bit",
                  b.io_base, fitting.irq);
    lane.description = text;
    // The lane's number is the list's size before the push, so the two lines belong together.
    run->lane = timeline.lanes.size();
    timeline.lanes.push_back(lane);
    adapters.push_back(std::move(run));
    // run is empty after the move, hence adapters.back(). The configuration store belongs to the
    // machine's adapter and exists only since add_adapter().
    configure_keywords(*adapters.back());
}

// Hex and decimal keywords both carry their value in integer and differ only in the setter used;
// strings come from text.
void ScenarioRunner::State::configure_keywords(AdapterRun& a)
{
    ndis::ConfigStore& store = machine->adapter(a.index).config();
    for (const Keyword& k : a.declared->keywords) {
        switch (k.type) {
        case Keyword::Type::Hex: store.set_hex(k.name, k.integer); break;
        case Keyword::Type::Decimal: store.set_integer(k.name, k.integer); break;
        case Keyword::Type::String: store.set_string(k.name, k.text); break;
        }
    }
}

// Loads the driver once, then initialises the adapters in the order they were declared. A refusal
// is recorded and marked but does not stop the others, so a scenario can expect it.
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
        // A short-lived binding asks the driver which station address it really uses, which need
        // not be the board's. If the bind or the query fails, the address from build_adapter()
        // stays.
        QueryProtocol asker;
        if (ndis::Binding* b = machine->wrapper().bind(machine->adapter(a->index), asker)) {
            MacAddress address{};
            if (b->query(OID_802_3_CURRENT_ADDRESS, address).status == NDIS_STATUS_SUCCESS) {
                a->address = address;
            }
            // Closed at once, so that this helper is not among the bindings when the traffic
            // begins.
            b->close();
        }
    }
    // Waits for the loop above, because the addresses may have changed there.
    for (auto& a : adapters) {
        lane_of_address[a->address] = a->lane;
    }
}

// Names come before literal addresses: "broadcast", then adapters, then peers, then the text read
// as a MAC address, with nullopt if nothing fits. An adapter's address is the driver's only after
// bring_up(), and a peer is found only once build_peer() has added it.
std::optional<MacAddress> ScenarioRunner::State::resolve(const std::string& destination) const
{
    if (destination == "broadcast") {
        return kBroadcast;
    }
    for (const auto& a : adapters) {
        if (a->declared->name == destination) {
            return a->address;
        }
    }
    for (const auto& p : peers) {
        if (p->declared->name == destination) {
            return p->address;
        }
    }
    return parse_mac(destination);
}

// Opens each declared binding of the adapter. One that cannot be opened is still added to the list
// with bound false, so the summary can show it.
void ScenarioRunner::State::bind(AdapterRun& a)
{
    for (const BindingSpec& declared : a.declared->bindings) {
        auto run = std::make_unique<BindingRun>();
        run->declared = &declared;
        ndis::Binding* binding = nullptr;
        if (declared.kind == BindingKind::Traffic) {
            protocols::TrafficConfig c;
            // Each adapter has a block of 16 stream numbers starting at 1: the third binding of
            // adapter 1 gets 1 + 16 + 2 = 19. The numbers stay distinct while an adapter has no
            // more than 16 bindings.
            c.stream = uint32_t(1 + a.index * 16 + a.bindings.size());
            // A destination that resolves to nothing becomes broadcast.
            c.destination = resolve(declared.destination).value_or(kBroadcast);
            c.frames = declared.frames;
            c.min_length = declared.min_length;
            c.max_length = declared.max_length;
            c.seed = declared.seed;
            c.window = declared.window;
            run->traffic = std::make_unique<protocols::TrafficEndpoint>(c);
            binding = machine->wrapper().bind(machine->adapter(a.index), *run->traffic);
            if (binding != nullptr) {
                run->traffic->attach(*binding);
            }
        } else if (declared.kind == BindingKind::Lwip) {
            // The lwIP host does its own attaching and sets bound itself, so this branch skips the
            // packet filter and the traffic start below.
            bind_lwip(a, *run);
            a.bindings.push_back(std::move(run));
            continue;
        } else {
            run->recording = std::make_unique<protocols::RecordingProtocol>();
            if (run->recording->bind(machine->wrapper(), machine->adapter(a.index), 0)) {
                binding = run->recording->binding();
            }
            if (declared.transfer) {
                run->recording->transfer_frames({});
            }
            // The callback outlives this loop turn. It holds the plain pointer because run itself
            // is moved into a.bindings, while the object stays where it is.
            BindingRun* r = run.get();
            run->recording->on_indication = [r](const protocols::Indication& ind) {
                r->delivered++;
                // The kind of frame is read from the destination address, its first 6 bytes; a
                // shorter header is counted as delivered but under no kind.
                if (ind.header.size() >= 6) {
                    switch (kind_of(ind.header.data())) {
                    case FrameKind::Directed: r->directed++; break;
                    case FrameKind::Multicast: r->multicast++; break;
                    case FrameKind::Broadcast: r->broadcast++; break;
                    }
                }
                // A transferred frame is complete; otherwise only the header and the lookahead are
                // at hand, and the check covers just those bytes.
                std::vector<uint8_t> bytes = ind.transferred ? ind.frame : ind.header;
                if (!ind.transferred) {
                    bytes.insert(bytes.end(), ind.lookahead.begin(), ind.lookahead.end());
                }
                auto id = net::parse_traffic_id(bytes);
                // A frame without a traffic id, or too short for the traffic header, is foreign
                // and not corrupt. The test also guards the subspan and the use of *id in the next
                // branch.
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
            // Reached with a binding only. The filter and then the multicast list must both be
            // accepted for bound to be true; after a refused filter the list is not tried.
            run->bound = binding->set_packet_filter(declared.filter) == NDIS_STATUS_SUCCESS;
            if (!declared.multicast.empty()) {
                std::vector<ndis::MacAddress> list(declared.multicast.begin(), declared.multicast.end());
                run->bound = run->bound && binding->set_multicast_list(list) == NDIS_STATUS_SUCCESS;
            }
        }
        if (run->traffic && run->bound) {
            protocols::TrafficEndpoint* t = run->traffic.get();
            // Carries two ways to start: the whole start at once, and single steps that
            // act_together() uses to interleave streams due at the same time.
            actions.push_back({declared.start, [t] { t->start(); }, [t] { return t->start_step(); }});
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
    // Every early return leaves bound false, with the reason in run.problem where the failing call
    // gave one. bound is set only at the end, after the host and any services are up.
    const BindingSpec& declared = *run.declared;
    auto address = lwip::parse_host_address(declared.ip, &run.problem);
    if (!address) {
        return;
    }
    run.host = std::make_unique<lwip::Host>(*address);
    if (!run.host->attach(machine->wrapper(), machine->adapter(a.index), machine->clock(), &run.problem)) {
        return;
    }
    if (declared.services) {
        // The page function keeps the host's plain pointer; the host is owned by the same
        // BindingRun as the services.
        lwip::Host* host = run.host.get();
        run.services = std::make_unique<lwip::Services>([host] { return lwip::status_page(*host, nullptr, 0); });
        if (!run.services->start(&run.problem)) {
            return;
        }
    }
    if (!declared.ping.empty()) {
        lwip::PingConfig c;
        c.target = lwip::parse_ip4(declared.ping).value_or(lwip::Ip4Address{});
        c.count = declared.ping_count;
        run.ping = std::make_unique<lwip::PingClient>(machine->clock(), c);
        // The action runs later, when bind() has moved the owning pointer into a.bindings; the
        // object behind r does not move.
        BindingRun* r = &run;
        actions.push_back({declared.start, [r] {
                               if (r->ping->start(&r->problem)) {
                                   r->host->kick();
                               }
                           }});
    }
    run.bound = true;
}

// Creates the station on the segment for one peer and puts its start on the clock. The only
// failure is a capture that cannot be read; it returns before the lane and the peer are added, so
// neither list holds a half-built one.
bool ScenarioRunner::State::build_peer(const PeerSpec& declared, std::string& error)
{
    auto run = std::make_unique<PeerRun>();
    run->declared = &declared;
    run->address = declared.address_given ? declared.address
                                      : MacAddress{0x02, 0x00, 0x00, 0x00, 0x5E, uint8_t(0x10 + peers.size())};
    run->lane = timeline.lanes.size();
    TimelineLane lane;
    lane.name = declared.name;
    net::Segment& segment = machine->segment();
    hal::VirtualClock& clock = machine->clock();
    switch (declared.kind) {
    case PeerKind::Source: {
        net::SourceConfig c;
        c.name = declared.name;
        c.address = run->address;
        // Declared groups take precedence over a destination.
        if (!declared.groups.empty()) {
            c.destination = net::DestinationKind::Multicast;
            c.groups.assign(declared.groups.begin(), declared.groups.end());
        } else if (declared.destination == "broadcast") {
            c.destination = net::DestinationKind::Broadcast;
        } else {
            c.destination = net::DestinationKind::Directed;
            c.to = resolve(declared.destination).value_or(kBroadcast);
        }
        // The sizes are chosen in this order: a weighted mix, a uniform range, one fixed length. A
        // range needs max_length as well, which is read here without a test.
        if (!declared.sizes.empty()) {
            std::vector<net::FrameSizes::Weight> w;
            for (const auto& s : declared.sizes) {
                w.push_back({s.size, s.weight});
            }
            c.sizes = net::FrameSizes::weighted(w);
        } else if (declared.min_length) {
            c.sizes = net::FrameSizes::uniform(*declared.min_length, *declared.max_length);
        } else {
            c.sizes = net::FrameSizes::of(declared.length);
        }
        c.frames_per_second = declared.rate_fps;
        c.frames = declared.frames;
        c.stream = declared.stream;
        c.seed = declared.seed;
        run->source = std::make_unique<net::TrafficSource>(clock, segment, c);
        // A source starts and stops on the clock, even inside a handler: a
        // flood must end on time whatever the driver is doing.
        net::TrafficSource* source = run->source.get();
        clock_actions.push_back({declared.start, [source] { source->start(); }});
        // The stop is capped at the run's end: in a 2 s run, a stop at 5 s or none at all both
        // give 2 s.
        clock_actions.push_back({std::min(declared.stop.value_or(scenario.duration), scenario.duration),
                                 [source] { source->stop(); }});
        // A rate of 0 means as fast as the wire allows.
        lane.description = declared.rate_fps > 0 ? "source, " + std::to_string(int64_t(declared.rate_fps)) + " frames/s"
                                             : "source at line rate";
        break;
    }
    case PeerKind::Sink: {
        net::SinkConfig c;
        c.name = declared.name;
        c.address = run->address;
        c.check_traffic = declared.check_traffic;
        run->sink = std::make_unique<net::TrafficSink>(segment, c);
        lane.description = "sink";
        break;
    }
    case PeerKind::Reflector: {
        net::ReflectorConfig c;
        c.name = declared.name;
        c.address = run->address;
        c.any_destination = declared.any_destination;
        c.turnaround = declared.turnaround;
        c.queue = declared.queue;
        run->reflector = std::make_unique<net::Reflector>(clock, segment, c);
        lane.description = "reflector";
        break;
    }
    case PeerKind::PcapReplay: {
        std::string path = declared.file;
        // A relative name counts from the scenario file's directory, so the scenario works from
        // any working directory.
        if (!path.empty() && path[0] != '/' && !scenario.directory.empty()) {
            path = scenario.directory + "/" + path;
        }
        std::string why;
        if (!net::read_pcap(path, run->replay, why)) {
            error = scenario.path + ":" + std::to_string(declared.line) + ": peer " + declared.name + ": cannot replay " +
                    path + ": " + why;
            return false;
        }
        // A capture taken on a host holds its own frames as the stack gave
        // them (a 42-byte ARP); its card padded them on the wire, as the TAP
        // and VDE ports do for frames from outside.
        for (net::CapturedFrame& f : run->replay) {
            // Frames below the lower bound are left as they are; those from there up to the wire's
            // minimum are filled with zeros.
            if (f.bytes.size() >= net::kMinOutsideFrame && f.bytes.size() < net::kMinWireFrame) {
                f.bytes.resize(net::kMinWireFrame, 0);
            }
        }
        run->replay_station = segment.attach(declared.name, {});
        // The capture's own senders show in this peer's lane.
        for (const net::CapturedFrame& f : run->replay) {
            // The sender's address is bytes 6 to 11, so 12 bytes must be there. emplace() leaves
            // an address that already has a lane alone: an adapter whose own frames are in the
            // capture keeps its lane.
            if (f.bytes.size() >= 12) {
                lane_of_address.emplace(mac_at(f.bytes.data() + 6), run->lane);
            }
        }
        PeerRun* r = run.get();
        clock_actions.push_back({declared.start, [r, &clock, &segment] {
                                     // The clock is read when the action runs, so the replay
                                     // counts from the declared start and not from the time of
                                     // building.
                                     net::replay(clock, segment, r->replay_station, r->replay, clock.now());
                                 }});
        lane.description = "pcap replay of " + declared.file;
        break;
    }
    }
    // Unlike the emplace() for captured senders, this assignment replaces an earlier entry for the
    // same address.
    lane_of_address[run->address] = run->lane;
    timeline.lanes.push_back(lane);
    peers.push_back(std::move(run));
    return true;
}

// Sets or lifts one fault, by f.on. Faults of the wrapper concern no single adapter and return
// from the first switch; the rest need the named adapter's board.
void ScenarioRunner::State::apply_fault(const FaultSpec& f)
{
    ndis::WrapperFaultPlan& w = machine->wrapper().fault_plan();
    // Empty means "do not refuse", so the same assignments below serve to set a refusal and to
    // take it back.
    std::optional<NDIS_STATUS> refusal;
    if (f.on) {
        refusal = NDIS_STATUS(f.status);
    }
    switch (f.kind) {
    case InjectedFault::FailAllocation: w.fail_allocation(f.count); return;
    case InjectedFault::RefuseRegistration: w.register_miniport = refusal; return;
    case InjectedFault::RefuseConfiguration: w.open_configuration = refusal; return;
    case InjectedFault::RefusePorts: w.port_claims = refusal; return;
    case InjectedFault::RefuseInterrupt: w.interrupt_connect = refusal; return;
    case InjectedFault::RefuseMapping: w.mapping = refusal; return;
    default: break;
    }
    AdapterRun* a = nullptr;
    for (auto& candidate : adapters) {
        if (candidate->declared->name == f.adapter) {
            a = candidate.get();
        }
    }
    // A board fault for an adapter that does not exist has no effect.
    if (a == nullptr) {
        return;
    }
    board::FaultPlan& p = machine->board(a->index).faults();
    switch (f.kind) {
    case InjectedFault::FreezeCrda: p.freeze_crda(f.on); break;
    case InjectedFault::SuppressRdc: p.suppress_rdc(f.on); break;
    case InjectedFault::SuppressRst: p.suppress_rst(f.on); break;
    case InjectedFault::RemoveCard: p.remove_card(f.on); break;
    // A value forces the register and an empty optional releases it; the other switchable faults
    // here take f.on directly.
    case InjectedFault::ForceCr: p.force_cr(f.on ? std::optional<uint8_t>(f.value) : std::nullopt); break;
    case InjectedFault::DamageHeaders: p.damage_headers(board::HeaderDamage(f.damage), f.count); break;
    case InjectedFault::AbortTransmits: p.abort_transmits(f.count); break;
    case InjectedFault::ClearTsrPtx: p.clear_tsr_ptx(f.count); break;
    case InjectedFault::ForceOverwrite: p.force_overwrite(); break;
    case InjectedFault::CrcErrors: p.crc_errors(f.count); break;
    case InjectedFault::AlignmentErrors: p.alignment_errors(f.count); break;
    case InjectedFault::OverflowTally: p.overflow_tally(board::Tally(f.tally)); break;
    default: break;
    }
    // Setting and lifting both leave a mark in the adapter's lane; wrapper faults have returned
    // earlier and leave none.
    mark(*a, injected_fault_key(f.kind));
}

void ScenarioRunner::State::act(const EventSpec& e)
{
    for (auto& a : adapters) {
        // An adapter that was refused or already halted ignores events, so a reset declared after
        // a halt does nothing.
        if (a->declared->name != e.adapter || !a->running) {
            continue;
        }
        if (e.action == EventAction::Reset) {
            mark(*a, "reset");
            machine->reset(a->index);
            a->resets++;
        } else {
            // Every action other than a reset is carried out as a halt. Clearing running
            // afterwards is what makes later events skip this adapter.
            mark(*a, "halt");
            machine->halt(a->index);
            a->running = false;
            a->halted = true;
        }
    }
}

// Carries out actions that fall due together, in order, except that several stream starts are
// interleaved. Started one after the other, the first stream could fill its whole window before
// the second sent a frame.
void ScenarioRunner::State::act_together(std::span<const TimedAction> due)
{
    // Only stream starts have a step function. A single one has nothing to be interleaved with and
    // uses its ordinary act().
    size_t starts = std::count_if(due.begin(), due.end(), [](const TimedAction& a) { return bool(a.step); });
    bool stepped = false;
    for (const TimedAction& a : due) {
        if (!a.step || starts == 1) {
            a.act();
            continue;
        }
        // The first start in the list has already brought up all the others, so the later ones are
        // passed over.
        if (stepped) {
            continue;
        }
        stepped = true;
        std::vector<const TimedAction*> starting;
        for (const TimedAction& s : due) {
            if (s.step) {
                starting.push_back(&s);
            }
        }
        while (!starting.empty()) {
            // Each round gives every remaining stream one step and drops those that return false.
            // If A needs three calls and B one, the order is A, B, A, A.
            std::erase_if(starting, [](const TimedAction* s) { return !s->step(); });
        }
    }
}

// Call it after the bindings are made: their stream starts are already in actions and are sorted
// with the events at the end.
void ScenarioRunner::State::schedule()
{
    // Faults only set flags in the board's or the wrapper's plan: they land
    // on the clock at their exact time, inside a handler if one runs then.
    // Resets and halts are calls into the wrapper and wait for it to be idle.
    for (const FaultSpec& f : scenario.faults) {
        // Faults at time 0 or before are left out here; only later ones go on the clock.
        if (f.at > 0) {
            // Holds a reference to the entry in the scenario, which must stay in place for the
            // whole run.
            clock_actions.push_back({f.at, [this, &f] { apply_fault(f); }});
        }
    }
    for (const EventSpec& e : scenario.events) {
        actions.push_back({e.at, [this, &e] { act(e); }});
    }
    if (const auto& r = scenario.random_faults; r && r->rate_per_second > 0) {
        // The generator is seeded from the file, so the same scenario draws the same faults each
        // time. Adding, removing or reordering a draw in the loop changes every fault after it.
        std::mt19937_64 rng(r->seed);
        std::exponential_distribution<double> gap(r->rate_per_second);
        std::vector<std::string> names = r->adapters;
        // No adapters named means all of them.
        if (names.empty()) {
            for (const auto& a : adapters) {
                names.push_back(a->declared->name);
            }
        }
        hal::Nanoseconds end = std::min(r->to.value_or(scenario.duration), scenario.duration);
        double t = double(r->from);
        while (true) {
            // The gaps are drawn in seconds and converted to nanoseconds. At a rate of 50 per
            // second they average 20 ms.
            t += gap(rng) * 1e9;
            if (t >= double(end)) {
                break;
            }
            FaultSpec f;
            f.at = hal::Nanoseconds(t);
            // kinds must not be empty: size() - 1 would wrap around and the index would point
            // outside the list. The same holds for names below.
            f.kind = r->kinds[std::uniform_int_distribution<size_t>(0, r->kinds.size() - 1)(rng)];
            f.adapter = names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(rng)];
            // Damage and tally are drawn for each fault, even for kinds that use neither.
            f.damage = int(std::uniform_int_distribution<int>(0, 2)(rng));
            f.tally = int(std::uniform_int_distribution<int>(0, 2)(rng));
            f.on = true;
            bool standing = f.kind == InjectedFault::FreezeCrda || f.kind == InjectedFault::SuppressRdc ||
                            f.kind == InjectedFault::SuppressRst;
            // Captured by value, unlike the declared faults above, because f ends with this turn
            // of the loop.
            clock_actions.push_back({f.at, [this, f] { apply_fault(f); }});
            if (standing) {
                // A standing fault drawn at random lasts a millisecond.
                FaultSpec off = f;
                off.on = false;
                clock_actions.push_back({f.at + hal::kMillisecond, [this, off] { apply_fault(off); }});
            }
        }
    }
    // The stable sort keeps actions of equal time in the order they were added, so stream starts
    // added by bind() come before an event at the same instant. clock_actions is not sorted here.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const TimedAction& a, const TimedAction& b) { return a.at < b.at; });
}

} // namespace vornix::scenario
