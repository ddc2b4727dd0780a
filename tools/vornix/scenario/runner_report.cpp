// Reporting a run: the figures of every adapter, binding and peer, and the
// expectations checked against them.
#include "tools/vornix/report/cpu_figures.h"
#include "tools/vornix/report/json_report.h"
#include "tools/vornix/scenario/runner_state.h"

namespace vornix::scenario {

namespace {

// One row ties together the label shown to a reader, the OID asked of the driver and the key the
// value is stored under. summarise() and driver_figure_label() both walk the table, so a new row
// is queried and labelled without further code.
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

// A key with no row in the table comes back unchanged, so a caller may pass any figure's key and
// not just the driver's.
std::string driver_figure_label(const std::string& key)
{
    for (const auto& d : kDriverFigures) {
        if (key == d.metric) {
            return d.name;
        }
    }
    return key;
}

// The result points into the caller's list and holds only while that list lives and is not
// changed. With a name present twice the first entry wins; a missing name gives nullptr.
const double* find_figure(const Figures& figures, const std::string& name)
{
    for (const auto& [n, v] : figures) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

// Asks the driver for its own statistics first, then reads the board's counters and the bindings'
// tallies, and last balances completed sends against what reached the wire.
AdapterSummary ScenarioRunner::State::summarise(AdapterRun& a)
{
    AdapterSummary s;
    s.name = a.declared->name;
    ndis::MiniportAdapter& m = machine->adapter(a.index);
    // Whatever neither runs nor was halted counts as refused. check() compares this very word, so
    // the spelling must stay the same in both places.
    s.state = a.running ? "running" : a.halted ? "halted" : "refused";
    s.initialize_status = a.initialize_status;
    s.address = format_mac(a.address);
    s.error_log = m.error_log().entries();
    Figures& f = s.figures;
    // An adapter that is not running keeps an empty driver list, and a check on one of those
    // metrics then finds no value.
    if (a.running) {
        QueryProtocol asker;
        ndis::Binding* b = machine->wrapper().bind(m, asker);
        for (const auto& d : kDriverFigures) {
            // Starts from zero for every OID. A query that does not succeed leaves its row out, so
            // a missing statistic is not mistaken for a count of zero.
            ULONG value = 0;
            if (b != nullptr &&
                b->query(d.oid, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof value)).status ==
                    NDIS_STATUS_SUCCESS) {
                s.driver.push_back({d.metric, double(value)});
            }
        }
        // The binding exists for these queries alone and is closed before the asker it was made
        // with goes out of scope.
        if (b != nullptr) {
            b->close();
        }
    }
    const auto& c = machine->board(a.index).counters();
    uint64_t delivered = a.delivered();
    f.push_back({"delivered", double(delivered)});
    f.push_back({"overwrites", double(a.overwrites)});
    // sample() moves the mark at each new overwrite, so this counts deliveries since the latest
    // one: 500 delivered with the mark at 420 gives 80. Without an overwrite it is 0, not the
    // whole count.
    f.push_back({"delivered_after_overwrite", double(a.overwrites ? delivered - a.delivered_at_overwrite : 0)});
    f.push_back({"resets", double(a.resets)});
    f.push_back({"board_received", double(c.frames_received)});
    f.push_back({"board_transmitted", double(c.frames_transmitted)});
    f.push_back({"board_missed", double(c.frames_missed)});
    f.push_back({"board_lost", double(c.frames_lost)});
    f.push_back({"board_filtered", double(c.frames_filtered)});
    f.push_back({"board_errored", double(c.frames_errored)});
    s.losses = report::receive_losses(c, m.filter().indications());
    // Gathers failed sends from the lwip and traffic bindings for the SendFailed loss below; a
    // recording binding adds nothing to it.
    uint64_t failed = 0;
    for (auto& b : a.bindings) {
        BindingSummary bs;
        bs.name = b->declared->name;
        Figures& g = bs.figures;
        if (b->host) {
            const lwip::HostCounters& h = b->host->counters();
            bs.kind = "lwip " + b->declared->ip;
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
            // Present even without a ping, as 0: summary() dereferences the "corrupt" figure of
            // every binding, so each of the three branches has to supply one.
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
        // The reason is added only when there is one: "traffic (not bound)" or "traffic (not
        // bound: reason)".
        if (!b->bound) {
            bs.kind += " (not bound" + (b->problem.empty() ? "" : ": " + b->problem) + ")";
        }
        // One summary per binding, in the order of a.bindings: summary() uses the same index for
        // the summaries, the declared bindings and the running ones.
        s.bindings.push_back(bs);
    }
    s.losses.push_back({report::LossCause::SendFailed, failed});
    s.losses.push_back({report::LossCause::DroppedByReset, a.dropped_by_reset});
    s.losses.push_back({report::LossCause::DroppedByHalt, a.dropped_by_halt});
    f.push_back({"xmit_dropped_by_reset", double(a.dropped_by_reset)});
    f.push_back({"xmit_dropped_by_halt", double(a.dropped_by_halt)});
    // Not lost: still in card memory, to go out after the end.
    uint64_t accounted = c.frames_transmitted + a.dropped_by_reset + a.dropped_by_halt;
    // The same balance as in count_dropped_sends(). With 100 completed, 90 transmitted, 6 dropped
    // by resets and none by a halt, 4 are still in the card. The comparison keeps the unsigned
    // subtraction from wrapping when more is accounted for than completed.
    uint64_t completed = a.completed_ok();
    double in_card = double(completed > accounted ? completed - accounted : 0);
    f.push_back({"xmit_in_card_at_end", in_card});
    s.sends = {{"completed", double(completed)},
               {"on_the_wire", double(c.frames_transmitted)},
               {"dropped_by_reset", double(a.dropped_by_reset)},
               {"dropped_by_halt", double(a.dropped_by_halt)},
               {"in_card_at_end", in_card}};
    return s;
}

namespace {

std::string number_text(double v) { return format_number(v); }

// A space decides how strict the match is. Text without one is compared with the name of the
// entry's code alone; text with one must equal the whole formatted entry.
bool entry_matches(const ndis::ErrorLogEntry& entry, const std::string& expected)
{
    if (expected.find(' ') == std::string::npos) {
        return ndis::error_code_name(entry.code) == expected;
    }
    return ndis::format_entry(entry) == expected;
}

} // namespace

// Appends one outcome per check to out.checks. A null log skips the error log and a null adapter
// skips the question of refusal, which is how bindings, peers and the run share this method with
// adapters.
void ScenarioRunner::State::check(RunSummary& out, const std::string& scope, const Expectations& e,
                                  const Figures& figures, const std::vector<ndis::ErrorLogEntry>* log,
                                  const AdapterSummary* adapter)
{
    for (const Check& c : e.checks) {
        CheckOutcome o;
        o.scope = scope;
        o.key = c.key;
        const double* v = find_figure(figures, c.metric);
        // Both tables are indexed by the value of Compare, so their order has to follow the
        // enumeration. A minimum of 5 reads "at least 5".
        static const char* const kWords[] = {"at least ", "at most ", ""};
        static const char* const kCompares[] = {"at_least", "at_most", "equal"};
        o.expected = kWords[int(c.compare)] + number_text(c.value);
        o.compare = kCompares[int(c.compare)];
        o.expected_value = c.value;
        if (v != nullptr) {
            o.actual_value = *v;
        }
        o.actual = v ? number_text(*v) : "not known (the adapter is not running)";
        // Equality is exact, with no tolerance: fit for counts, strict for a percentage. Without a
        // value, passed keeps its initial setting.
        if (v != nullptr) {
            o.passed = c.compare == Compare::AtLeast ? *v >= c.value
                     : c.compare == Compare::AtMost  ? *v <= c.value
                                                     : *v == c.value;
        }
        out.checks.push_back(o);
    }
    // An absent list means the log is not checked; an empty list is a demand that nothing was
    // logged.
    if (e.error_log && log != nullptr) {
        CheckOutcome o;
        o.scope = scope;
        o.key = "error_log";
        o.compare = "error_log";
        o.expected = e.error_log->empty() ? "no entry" : "";
        for (const auto& x : *e.error_log) {
            o.expected += (o.expected.empty() ? "" : "; ") + x;
        }
        o.expected_entries = *e.error_log;
        // Sizes are compared first because the loop indexes the expected list only while passed
        // holds. With 2 expected and 3 logged it is false from the start, and the loop merely
        // collects the actual text. Entries must match in order.
        o.passed = log->size() == e.error_log->size();
        for (size_t i = 0; i < log->size(); i++) {
            o.actual += (i ? "; " : "") + ndis::format_entry((*log)[i]);
            o.actual_entries.push_back(ndis::format_entry((*log)[i]));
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
        // A refusal nobody declared still gets a row, and fails. An adapter that initialized gets
        // one only if the file speaks of refusal; one halted later counts as initialized.
        if (e.refused || refused) {
            CheckOutcome o;
            o.scope = scope;
            o.key = "refused";
            o.compare = "refused";
            o.expected = refused_expected ? "refused by the driver" : "initialized";
            o.actual = refused ? "refused by the driver" : "initialized";
            o.passed = refused == refused_expected;
            out.checks.push_back(o);
        }
    }
}

// Not a pure read: the statistics queries can let the simulated machine go on working, so the
// order of the steps below matters.
RunSummary ScenarioRunner::summary()
{
    State& s = *state_;
    machine::Machine& m = *s.machine;
    RunSummary out;
    out.scenario = s.scenario.path;
    out.description = s.scenario.description;
    out.duration_seconds = double(s.scenario.duration) / hal::kSecond;
    double delivered = 0, corrupt = 0;
    for (auto& a : s.adapters) {
        out.adapters.push_back(s.summarise(*a));
        // This reference into out.adapters lasts until the next adapter is pushed; check() appends
        // to out.checks only, so it stays valid through the loop body.
        const AdapterSummary& as = out.adapters.back();
        delivered += *find_figure(as.figures, "delivered");
        // An expectation may name the driver's figures as well as the rest.
        Figures named = as.driver;
        named.insert(named.end(), as.figures.begin(), as.figures.end());
        s.check(out, "adapter " + as.name, a->declared->expect, named, &as.error_log, &as);
        for (size_t i = 0; i < as.bindings.size(); i++) {
            const BindingSummary& bs = as.bindings[i];
            corrupt += *find_figure(bs.figures, "corrupt");
            s.check(out, "binding " + as.name + "/" + bs.name, a->declared->bindings[i].expect, bs.figures, nullptr,
                    nullptr);
            // An unbound binding fails the run even when the file expects nothing of it.
            if (!a->bindings[i]->bound) {
                out.checks.push_back({"binding " + as.name + "/" + bs.name, "(always)", "bound",
                                      a->bindings[i]->problem.empty() ? "not bound" : a->bindings[i]->problem, false});
            }
        }
    }
    for (auto& p : s.peers) {
        PeerSummary ps;
        ps.name = p->declared->name;
        ps.address = format_mac(p->address);
        // A peer with no source, sink or reflector replays a capture, and its "sent" is the length
        // of the replay list. Only a sink adds to the run's corrupt total.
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
        s.check(out, "peer " + ps.name, p->declared->expect, ps.figures, nullptr, nullptr);
        out.peers.push_back(ps);
    }
    // Read after the adapters' statistics: their query requests hand the
    // wrapper control, and a processor behind with its deferred work goes
    // on with it there; the wire and the capture then agree.
    out.virtual_seconds = double(s.since_origin()) / hal::kSecond;
    out.real_seconds = s.real_seconds;
    out.start_unix_ns = s.time_base.wall_at_origin;
    const auto& line = m.segment().stats();
    // Share of the time since the origin in which the line was busy: 250 ms out of 1 s gives 25.
    // At the origin itself it is 0, which avoids a division by zero.
    double utilisation = s.since_origin() ? 100.0 * double(line.busy_ns - s.busy_at_origin) / double(s.since_origin()) : 0;
    // Rounded to two decimals for the report, so 12.3456 becomes 12.35; the run's expectations are
    // checked against the unrounded value.
    out.wire = {{"frames", double(line.frames)},
                {"bytes", double(line.bytes)},
                {"utilisation_percent", std::round(utilisation * 100) / 100},
                {"cut_short", double(line.aborted)}};
    const cpu::Processor& processor = m.processor();
    cpu::Load load = processor.load() - s.load_at_origin;
    cpu::LatencyHistogram latency = processor.latency().since(s.latency_at_origin);
    out.processor = cpu::format_load(processor.profile().name, load, latency);
    out.cpu = report::cpu_figures(load, latency);
    Figures run_figures{{"wire_frames", double(line.frames)},
                        {"wire_utilisation_percent", utilisation},
                        {"wire_aborted", double(line.aborted)},
                        {"cpu_busy_percent", 100.0 * load.busy_share()},
                        {"interrupt_latency_max_us", latency.max() / 1000.0}};
    out.problems = m.problems();
    size_t violations = 0;
    for (size_t i = 0; i < m.adapter_count(); i++) {
        violations += m.board(i).rules().violations().size();
    }
    // Added before the run's check, which looks its metrics up in this list.
    run_figures.push_back({"delivered", delivered});
    run_figures.push_back({"corrupt", corrupt});
    run_figures.push_back({"rule_violations", double(violations)});
    s.check(out, "run", s.scenario.expect, run_figures, nullptr, nullptr);
    // The run's check above was given no log. Here every adapter's log has to match the list by
    // itself, and the fresh Expectations keeps the run's other checks from being repeated for each
    // adapter.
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
    // Has to follow the last push to out.checks. With no checks at all the run passes.
    out.passed = std::all_of(out.checks.begin(), out.checks.end(), [](const CheckOutcome& c) { return c.passed; });
    return out;
}

} // namespace vornix::scenario
