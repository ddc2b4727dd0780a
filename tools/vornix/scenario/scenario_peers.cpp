// The peer, fault, random-fault and event sections of a scenario file.
#include "tools/vornix/scenario/scenario_fields.h"

#include <algorithm>

#include "driver/platform/ndis.h"

namespace vornix::scenario {

// ---- peers ---------------------------------------------------------------------

PeerSpec read_peer(const toml::table& t, const std::string& path)
{
    // The kind decides which further keys are read, and known grows along with it. A branch that
    // reads a new key must also add it there, because done() at the end gets this list as the keys
    // the peer may have.
    Fields f(t, path);
    PeerSpec p;
    p.line = int(t.source().begin.line);
    p.name = f.string("name").value_or("");
    if (p.name.empty()) {
        f.fail_here("name", "is missing: every peer needs a name");
    }
    auto kind = f.choice<PeerKind>("kind", {{"source", PeerKind::Source},
                                            {"sink", PeerKind::Sink},
                                            {"reflector", PeerKind::Reflector},
                                            {"pcap", PeerKind::PcapReplay}});
    // *kind is read right after this check, so the code depends on fail_here() not returning. The
    // other checks for a missing key lean on the same rule.
    if (!kind) {
        f.fail_here("kind", "is missing (source, sink, reflector or pcap)");
    }
    p.kind = *kind;
    // address_given tells an address written in the file from the default left in p.address; the
    // value alone could not show the difference.
    if (auto m = f.mac("address")) {
        p.address = *m;
        p.address_given = true;
    }
    std::vector<std::string> known{"name", "kind", "address", "expect"};
    if (p.kind == PeerKind::Source) {
        // rate may be a string or a number, so its type is looked at before a number is asked for.
        // "line" is stored as 0, which a written number cannot give since it must be at least 1.
        // Without the key, the default of PeerSpec stays.
        if (const toml::node* n = f.node("rate")) {
            if (n->is_string() && n->as_string()->get() == "line") {
                p.rate_fps = 0;
            } else if (n->is_string()) {
                f.fail(*n, "rate", "is \"line\" or frames per second of virtual time");
            } else {
                p.rate_fps = *f.number("rate", 1, 1e6);
            }
        }
        p.destination = f.string("destination").value_or("");
        if (const toml::array* a = f.array("groups")) {
            for (const toml::node& n : *a) {
                MacAddress m = f.mac_of(n, "groups");
                // The lowest bit of the first byte marks an Ethernet group address:
                // 01:00:5E:00:00:01 has it, 02:00:00:00:00:01 does not. Broadcast has the bit too,
                // so it needs its own test to be kept out.
                if ((m[0] & 1) == 0 || m == MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) {
                    f.fail(n, "groups", "\"" + format_mac(m) + "\" is not a multicast group address");
                }
                p.groups.push_back(m);
            }
        }
        // Equal emptiness means that both were given or neither was, and both cases fail. An empty
        // groups array counts as no groups.
        if (p.destination.empty() == p.groups.empty()) {
            f.fail_here("destination", "a source sends either to one destination or to multicast groups");
        }
        p.frames = uint64_t(f.integer("frames", 0, 100000000).value_or(0));
        p.length = size_t(f.integer("length", 22, 1514).value_or(60));
        p.min_length = f.integer("min_length", 22, 1514);
        p.max_length = f.integer("max_length", 22, 1514);
        // Both absent passes, and so do 60 with 60 or 60 with 200; 60 alone or 200 with 60 fails.
        // The has_value comparison comes first, so *p.max_length is read only when it exists.
        if (p.min_length.has_value() != p.max_length.has_value() ||
            (p.min_length && *p.min_length > *p.max_length)) {
            f.fail_here("min_length", "min_length and max_length go together, min_length the smaller");
        }
        if (const toml::array* a = f.array("sizes")) {
            for (const toml::node& n : *a) {
                if (!n.is_table()) {
                    f.fail(n, "sizes", "lists { size = 60, weight = 3 } tables");
                }
                Fields w(*n.as_table(), f.key_path("sizes"));
                SizeWeight sw;
                sw.size = size_t(w.integer("size", 22, 1514).value_or(0));
                sw.weight = uint32_t(w.integer("weight", 1, 1000000).value_or(1));
                // A written size is at least 22, so 0 can only mean that the key was left out of
                // this entry.
                if (sw.size == 0) {
                    w.fail_here("size", "is missing");
                }
                w.done({"size", "weight"});
                p.sizes.push_back(sw);
            }
        }
        p.stream = uint32_t(f.integer("stream", 0, 0xFFFFFFFFLL).value_or(100));
        p.seed = uint32_t(f.integer("seed", 0, 0xFFFFFFFFLL).value_or(1));
        p.start = f.duration("start").value_or(0);
        p.stop = f.duration("stop");
        // stop equal to start fails as well, since the span between them would be empty. The node
        // is there to point at because p.stop holds a value only when the key was given.
        if (p.stop && *p.stop <= p.start) {
            f.fail(*f.node("stop"), "stop",
                   format_duration(*p.stop) + " is not after start (" + format_duration(p.start) +
                       "): the source would send nothing");
        }
        known.insert(known.end(), {"rate", "destination", "groups", "frames", "length", "min_length", "max_length",
                                   "sizes", "stream", "seed", "start", "stop"});
    } else if (p.kind == PeerKind::Sink) {
        p.check_traffic = f.boolean("check_traffic").value_or(true);
        known.push_back("check_traffic");
    } else if (p.kind == PeerKind::Reflector) {
        p.any_destination = f.boolean("any_destination").value_or(false);
        p.turnaround = f.duration("turnaround").value_or(0);
        p.queue = size_t(f.integer("queue", 1, 4096).value_or(16));
        known.insert(known.end(), {"any_destination", "turnaround", "queue"});
    } else if (p.kind == PeerKind::PcapReplay) {
        p.file = f.string("file").value_or("");
        if (p.file.empty()) {
            f.fail_here("file", "is missing: the pcap file to replay");
        }
        p.start = f.duration("start").value_or(0);
        known.insert(known.end(), {"file", "start"});
    }
    p.expect = read_expect(f, peer_metrics(), false);
    f.done(known);
    return p;
}

// ---- faults and events ---------------------------------------------------------

namespace {

// Fails at `key` when the time `at` falls after the run's end. A fault
// lands on the clock even at the very end; a reset or halt waits for the
// wrapper between events, and at the end there is no more of that.
void within_run(Fields& f, const std::string& key, Nanoseconds at, Nanoseconds duration, bool end_included)
{
    // With a duration of 10 s, a time of 10 s passes when end_included is true and fails when it
    // is false; 11 s fails either way. The failure dereferences the node of key, so the key must
    // be present whenever its time can be out of range. A fault's omitted at meets this: its
    // default of 0 is not after the end.
    if (at > duration || (at == duration && !end_included)) {
        f.fail(*f.node(key), key,
               format_duration(at) + (at == duration ? " is the run's end" : " is after the run's end") +
                   " (duration " + format_duration(duration) + ")");
    }
}

// More repeats than this are a slip of the unit, not a plan.
constexpr uint64_t kMostRepeats = 100000;

} // namespace

// The one table of fault names, used by read_fault() to parse a kind and by read_random_faults()
// to match its list. It is built on the first call and lives until the program ends, so callers
// may hold the reference. A new fault needs an entry here and a case in the switch of
// read_fault().
const std::vector<std::pair<std::string, InjectedFault>>& fault_names()
{
    static const std::vector<std::pair<std::string, InjectedFault>> names{
        {"freeze_crda", InjectedFault::FreezeCrda},
        {"suppress_rdc", InjectedFault::SuppressRdc},
        {"suppress_rst", InjectedFault::SuppressRst},
        {"remove_card", InjectedFault::RemoveCard},
        {"force_cr", InjectedFault::ForceCr},
        {"damage_headers", InjectedFault::DamageHeaders},
        {"abort_transmits", InjectedFault::AbortTransmits},
        {"clear_tsr_ptx", InjectedFault::ClearTsrPtx},
        {"force_overwrite", InjectedFault::ForceOverwrite},
        {"crc_errors", InjectedFault::CrcErrors},
        {"alignment_errors", InjectedFault::AlignmentErrors},
        {"overflow_tally", InjectedFault::OverflowTally},
        {"fail_allocation", InjectedFault::FailAllocation},
        {"refuse_registration", InjectedFault::RefuseRegistration},
        {"refuse_configuration", InjectedFault::RefuseConfiguration},
        {"refuse_ports", InjectedFault::RefusePorts},
        {"refuse_interrupt", InjectedFault::RefuseInterrupt},
        {"refuse_mapping", InjectedFault::RefuseMapping},
    };
    return names;
}

// Reads one fault in two stages: kind, at and adapter first, then the keys that belong to the
// kind. An omitted at means time 0, which ScenarioRunner::prepare() applies before the adapters
// are brought up.
FaultSpec read_fault(const toml::table& t, const std::string& path, Nanoseconds duration)
{
    Fields f(t, path);
    FaultSpec s;
    s.line = int(t.source().begin.line);
    auto kind = f.choice<InjectedFault>("kind", fault_names());
    if (!kind) {
        f.fail_here("kind", "is missing");
    }
    s.kind = *kind;
    s.at = f.duration("at").value_or(0);
    within_run(f, "at", s.at, duration, true);
    std::vector<std::string> known{"kind", "at"};
    // A wrapper fault belongs to no single board, so adapter is neither read nor added to the
    // known keys for it.
    if (!fault_is_wrapper(s.kind)) {
        s.adapter = f.string("adapter").value_or("");
        if (s.adapter.empty()) {
            f.fail_here("adapter", "is missing: the adapter whose board takes the fault");
        }
        known.push_back("adapter");
    }
    switch (s.kind) {
    case InjectedFault::FreezeCrda:
    case InjectedFault::SuppressRdc:
    case InjectedFault::SuppressRst:
    case InjectedFault::RemoveCard:
        s.on = f.boolean("on").value_or(true);
        known.push_back("on");
        break;
    case InjectedFault::ForceCr:
        s.on = f.boolean("on").value_or(true);
        s.value = uint8_t(f.integer("value", 0, 255).value_or(0));
        known.insert(known.end(), {"on", "value"});
        break;
    case InjectedFault::DamageHeaders:
        s.damage = f.choice<int>("damage", {{"equal_length_bytes", 0}, {"shifted_late", 1}, {"random_bytes", 2}})
                       .value_or(0);
        // Damaged headers take a count just as the cases below do, so control runs on into them
        // after damage is read.
        [[fallthrough]];
    case InjectedFault::AbortTransmits:
    case InjectedFault::ClearTsrPtx:
    case InjectedFault::CrcErrors:
    case InjectedFault::AlignmentErrors:
    case InjectedFault::FailAllocation:
        s.count = unsigned(f.integer("count", 1, 1000000).value_or(1));
        known.insert(known.end(), {"count", "damage"});
        break;
    case InjectedFault::OverflowTally:
        s.tally = f.choice<int>("tally", {{"alignment", 0}, {"crc", 1}, {"missed", 2}}).value_or(2);
        known.push_back("tally");
        break;
    case InjectedFault::ForceOverwrite:
        break;
    case InjectedFault::RefuseRegistration:
    case InjectedFault::RefuseConfiguration:
    case InjectedFault::RefusePorts:
    case InjectedFault::RefuseInterrupt:
    case InjectedFault::RefuseMapping:
        s.on = f.boolean("on").value_or(true);
        s.status = uint32_t(f.integer("status", 0, 0xFFFFFFFFLL).value_or(0xC000009A));
        known.insert(known.end(), {"on", "status"});
        break;
    }
    f.done(known);
    return s;
}

RandomFaultsSpec read_random_faults(const toml::table& t, const std::string& path)
{
    Fields f(t, path);
    RandomFaultsSpec r;
    // TOML integers are signed 64-bit numbers, hence INT64_MAX as the upper end for an unsigned
    // seed.
    r.seed = uint64_t(f.integer("seed", 0, INT64_MAX).value_or(1));
    r.rate_per_second = need(f, "rate", "is missing: faults per second of virtual time", f.number("rate", 0, 1e6));
    if (const toml::array* a = f.array("kinds")) {
        for (const toml::node& n : *a) {
            bool found = false;
            // An entry must be a string that names a board fault other than remove_card and
            // force_cr. Anything else, a number included, leaves found false and fails below. A
            // name listed twice is stored twice.
            for (const auto& [name, kind] : fault_names()) {
                if (n.is_string() && n.as_string()->get() == name && !fault_is_wrapper(kind) &&
                    kind != InjectedFault::RemoveCard && kind != InjectedFault::ForceCr) {
                    r.kinds.push_back(kind);
                    found = true;
                }
            }
            if (!found) {
                f.fail(n, "kinds", "random faults are board faults that pass: damage_headers, abort_transmits, "
                                   "clear_tsr_ptx, force_overwrite, crc_errors, alignment_errors, overflow_tally, "
                                   "freeze_crda, suppress_rdc, suppress_rst");
            }
        }
    }
    // This catches a missing kinds key and an empty array alike, since the loop above adds nothing
    // in either case.
    if (r.kinds.empty()) {
        f.fail_here("kinds", "is missing: which faults to draw from");
    }
    if (const toml::array* a = f.array("adapters")) {
        for (const toml::node& n : *a) {
            if (!n.is_string()) {
                f.fail(n, "adapters", "must list adapter names");
            }
            r.adapters.push_back(n.as_string()->get());
        }
    }
    r.from = f.duration("from").value_or(0);
    r.to = f.duration("to");
    f.done({"seed", "rate", "kinds", "adapters", "from", "to"});
    return r;
}

// Reads one event table and expands its repeats, so the result holds one EventSpec per occurrence
// and a caller needs no notion of a period. Without every, the result is the single event.
std::vector<EventSpec> read_event(const toml::table& t, const std::string& path, Nanoseconds duration)
{
    Fields f(t, path);
    EventSpec e;
    e.line = int(t.source().begin.line);
    e.at = need(f, "at", "is missing", f.duration("at"));
    within_run(f, "at", e.at, duration, false);
    e.action = need(f, "action", "is missing (reset or halt)",
                    f.choice<EventAction>("action", {{"reset", EventAction::Reset}, {"halt", EventAction::Halt}}));
    e.adapter = f.string("adapter").value_or("");
    if (e.adapter.empty()) {
        f.fail_here("adapter", "is missing");
    }
    // every: the event again at that period, `count` times in all or up
    // to `until` (default: up to the run's end).
    auto every = f.duration("every");
    auto count = f.integer("count", 1, int64_t(kMostRepeats));
    auto until = f.duration("until");
    f.done({"at", "action", "adapter", "every", "count", "until"});
    // count and until have no meaning without a period, so either one alone is an error rather
    // than being ignored.
    if (!every) {
        for (const char* key : {"count", "until"}) {
            if (f.node(key) != nullptr) {
                f.fail(*f.node(key), key, "repeats an event: it goes with every");
            }
        }
        return {e};
    }
    // The period is a divisor below, so 0 has to be ruled out before the repeats are counted.
    if (*every == 0) {
        f.fail(*f.node("every"), "every", "must be longer than 0");
    }
    if (count && until) {
        f.fail(*f.node("until"), "until", "an event repeats either count times or until a time, not both");
    }
    if (until) {
        // until may be the run's end itself, because the last occurrence is held one nanosecond
        // before the end anyway. It must not lie before at, or last - e.at would drop below zero.
        within_run(f, "until", *until, duration, true);
        if (*until < e.at) {
            f.fail(*f.node("until"), "until", format_duration(*until) + " comes before at (" + format_duration(e.at) + ")");
        }
    }
    // Events run before the end, never at it.
    Nanoseconds last = std::min(until.value_or(duration), duration - 1);
    // The first event counts as one, hence the + 1. With at = 2 s, every = 2 s and a duration of
    // 10 s, last is 1 ns short of 10 s; the division gives 3 and times is 4: events at 2, 4, 6 and
    // 8 s.
    uint64_t times = count ? uint64_t(*count) : (last - e.at) / *every + 1;
    if (count) {
        // With a count, the last occurrence itself is checked: at = 1 s, every = 2 s and count = 5
        // put it at 9 s, which fits a run of 10 s but not one of 9 s.
        within_run(f, "count", e.at + (times - 1) * *every, duration, false);
    }
    // A written count is already held to this limit when it is read, so the check matters for
    // repeats worked out from the period. From time 0, every 1 us over 1 s would make 1,000,000
    // events.
    if (times > kMostRepeats) {
        f.fail(*f.node("every"), "every", "repeats the event " + std::to_string(times) + " times; at most " +
                                              std::to_string(kMostRepeats));
    }
    std::vector<EventSpec> events;
    // Each copy keeps the line, action and adapter of the table and differs only in its time.
    // Multiplying from e.at gives ascending times, the first of them at itself.
    for (uint64_t k = 0; k < times; k++) {
        events.push_back(e);
        events.back().at = e.at + k * *every;
    }
    return events;
}

} // namespace vornix::scenario
