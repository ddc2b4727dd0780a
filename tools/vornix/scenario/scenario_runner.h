// Runs a scenario: builds the machine it describes out of the existing
// parts (boards, wrapper, driver, segment, peers, protocols), applies its
// faults and events at their times, runs it for its duration, and reports
// what happened. It composes; it models nothing itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/vornix/perfetto/event_limit.h"
#include "tools/vornix/scenario/run_summary.h"
#include "tools/vornix/scenario/scenario_file.h"
#include "tools/vornix/scenario/timeline_data.h"
#include "tools/vornix/scenario/trace_decoder.h"

namespace vornix::scenario {

struct RunOptions {
    std::string pcap;                    // capture file, empty: none
    std::string perfetto;                // Chrome Trace Event file ("-": stdout), empty: none
    uint64_t perfetto_limit = perfetto::kDefaultEventLimit;  // events in it at most
    // The run's start is 1970-01-01 in the capture, not the wall clock's time.
    bool pcap_time_zero = false;
    // The processor (--cpu); empty: the file's, else $VORNIX_CPU, else the default.
    std::string cpu;
    TraceWriter* trace = nullptr;        // every port access, handler and frame
    bool record_timeline = false;
    // Called now and then with the virtual time reached and the frames on
    // the wire so far.
    std::function<void(hal::Nanoseconds, uint64_t)> progress;
    // Asked after every event; true ends the run where it stands (Ctrl-C).
    std::function<bool()> stop;
};

class ScenarioRunner {
public:
    ScenarioRunner(const Scenario& scenario, RunOptions options);
    ~ScenarioRunner();
    ScenarioRunner(const ScenarioRunner&) = delete;
    ScenarioRunner& operator=(const ScenarioRunner&) = delete;

    // Builds the machine and brings the adapters up (an adapter the driver
    // refuses is part of the outcome, not an error). False, with a reason,
    // when the scenario cannot run at all (a file it names cannot be read).
    bool prepare(std::string& error);
    // False when options.stop ended the run before its duration.
    bool run();
    RunSummary summary();
    // After the summary: closes the capture and halts the adapters through
    // the driver. False, with the reason, when the capture could not be
    // written.
    bool finish(std::string& error);
    // While it runs: the capture goes to a pipe whose reader has gone.
    bool capture_reader_gone() const;
    // After the summary, before finish(): ends the Perfetto file, which
    // then holds the frames the summary counts. False, with the reason,
    // when it could not be written; true when there is none.
    bool finish_perfetto(std::string& error);
    bool perfetto_reader_gone() const;
    const Timeline& timeline() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vornix::scenario
