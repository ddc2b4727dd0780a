/*
 * Builds the machine for a scenario, moves it through virtual time and closes the outputs, with
 * one State object shared by the methods. prepare() has to come first, since it creates the
 * machine and sets origin, the clock time that stands for scenario time 0. run() then goes from
 * one action time to the next up to the duration. finish_perfetto() and finish() come last, in
 * that order, as finish() halts the adapters.
 */
#include "tools/vornix/scenario/scenario_runner.h"

#include <chrono>

#include "tools/vornix/scenario/output_file.h"
#include "tools/vornix/scenario/runner_state.h"

namespace vornix::scenario {

// ---- ScenarioRunner ------------------------------------------------------------------

ScenarioRunner::ScenarioRunner(const Scenario& scenario, RunOptions options)
    : state_(std::make_unique<State>(scenario, std::move(options)))
{
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
ScenarioRunner::~ScenarioRunner() = default;

bool ScenarioRunner::prepare(std::string& error)
{
    State& s = *state_;
    s.machine = std::make_unique<machine::Machine>();
    machine::Machine& m = *s.machine;
    s.timeline.title = s.scenario.path + (s.scenario.description.empty() ? "" : ": " + s.scenario.description);
    s.timeline.duration = s.scenario.duration;
    m.wrapper().set_processor_count(CCHAR(s.scenario.processors));
    // A processor named in the options wins over the one in the scenario file.
    const cpu::Profile* profile =
        cpu::choose_profile(!s.options.cpu.empty() ? s.options.cpu : s.scenario.cpu, &error);
    if (profile == nullptr) {
        return false;
    }
    m.processor().set_profile(*profile);
    m.bus().set_cycle_costs(s.scenario.bus_cycle_8bit.value_or(m.bus().cost8()),
                            s.scenario.bus_cycle_16bit.value_or(m.bus().cost16()));
    if (s.options.trace) {
        m.bus().set_trace(true);
    }
    m.wrapper().dispatcher().observe_handlers(
        [&s](ndis::MiniportAdapter& a, ndis::Handler h, bool entering) { s.on_handler(a, h, entering); });
    m.segment().add_sink(&s);
    if (!s.options.perfetto.empty()) {
        s.perfetto = std::make_unique<perfetto::MachineRecorder>(m, s.options.perfetto, "run",
                                                                 s.options.perfetto_limit);
        if (!s.perfetto->ok()) {
            error = "cannot write the Perfetto trace to " + output_name(s.options.perfetto) + ": " +
                    s.perfetto->error();
            return false;
        }
        m.segment().add_sink(s.perfetto.get());
    }
    if (!s.options.pcap.empty() && !m.capture(s.options.pcap, &error)) {
        error = "cannot write the capture to " + s.options.pcap + ": " + error;
        return false;
    }
    for (const AdapterSpec& a : s.scenario.adapters) {
        s.build_adapter(a);
    }
    for (const auto& a : s.adapters) {
        if (s.perfetto) {
            s.perfetto->name_adapter(a->index, a->declared->name);
        }
    }
    // Faults at time 0 go in before bring_up(), so that they can already affect how the adapters
    // initialize.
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
    // An adapter that did not come up is left unbound, and preparing goes on without it.
    for (auto& a : s.adapters) {
        if (a->running) {
            s.bind(*a);
        }
    }
    s.schedule();
    // Scenario times count from here, after the bring-up. If that took 3 ms from clock time 0, an
    // action at 5 ms falls at 8 ms on the clock.
    s.origin = m.clock().now();
    s.started = true;
    if (s.perfetto) {
        s.perfetto->mark("scenario time 0: adapters up and bound");
    }
    // Every output counts from here (report/time_base.h).
    s.time_base = report::TimeBase::starting(s.origin, s.options.pcap_time_zero);
    m.set_capture_time_base(s.time_base.origin, s.time_base.wall_at_origin);
    if (s.perfetto) {
        s.perfetto->set_time_base(s.time_base.origin, s.time_base.wall_at_origin);
    }
    // An action exactly at the duration is still scheduled here, unlike in run(), which stops
    // before it. The callbacks are moved out, so clock_actions cannot be scheduled a second time.
    for (TimedAction& a : s.clock_actions) {
        if (a.at <= s.scenario.duration) {
            s.clock_events.push_back(m.clock().schedule_at(s.origin + a.at, std::move(a.act)));
        }
    }
    // The bring-up has already added to these totals, so their values at time 0 are kept apart.
    s.busy_at_origin = m.segment().stats().busy_ns;
    s.load_at_origin = m.processor().load();
    s.latency_at_origin = m.processor().latency();
    s.progress_event();
    if (s.options.trace) {
        // The whole bring-up goes in before the origin, to be shown, folded or skipped.
        s.flush_trace();
        s.options.trace->set_origin(s.origin);
    }
    return true;
}

bool ScenarioRunner::run()
{
    State& s = *state_;
    auto wall = std::chrono::steady_clock::now();
    bool whole = true;
    for (size_t i = 0; i < s.actions.size();) {
        hal::Nanoseconds at = s.actions[i].at;
        // Leaving at the first late action is right only while actions is in ascending time order;
        // the grouping below, which joins neighbours, needs that order too.
        if (at >= s.scenario.duration) {
            break;
        }
        if (!s.run_to(s.origin + at)) {
            whole = false;
            break;
        }
        // Actions with the same time are handed over together: times 1, 1 and 2 give a group of
        // two, then a group of one.
        size_t end = i;
        while (end < s.actions.size() && s.actions[end].at == at) {
            end++;
        }
        s.act_together(std::span<const TimedAction>(s.actions).subspan(i, end - i));
        i = end;
    }
    // Once a step was cut short, the && keeps the clock where it stands. The closing steps below
    // still run, so a stopped run also ends its frame and trace.
    whole = whole && s.run_to(s.origin + s.scenario.duration);
    s.close_frame();
    s.ended = true;
    s.flush_trace();
    if (s.options.trace) {
        s.options.trace->finish();
    }
    s.real_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    return whole;
}

bool ScenarioRunner::finish(std::string& error)
{
    State& s = *state_;
    // The capture ends with the run, so it holds exactly the frames the
    // summary counts: peers go on sending while the driver halts.
    bool written = s.machine->finish_capture(&error);
    // The adapters are halted even when the capture could not be written; the result reports only
    // the capture.
    s.machine->wrapper().halt_all();
    return written;
}

const Timeline& ScenarioRunner::timeline() const { return state_->timeline; }

bool ScenarioRunner::finish_perfetto(std::string& error)
{
    State& s = *state_;
    if (!s.perfetto) {
        return true;
    }
    // The recorder leaves the segment before its file is ended, so no later frame reaches it.
    s.machine->segment().remove_sink(s.perfetto.get());
    return s.perfetto->finish(&error);
}

bool ScenarioRunner::perfetto_reader_gone() const { return state_->perfetto && state_->perfetto->reader_gone(); }

bool ScenarioRunner::capture_reader_gone() const
{
    // Before prepare() there is no machine yet, and the answer is false.
    return state_->machine && state_->machine->capture_reader_gone();
}

} // namespace vornix::scenario
