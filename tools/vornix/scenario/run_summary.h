// What a scenario run showed, as plain figures: per adapter the driver's
// statistics (asked through query requests), its error log, its losses by
// cause and its bindings; per peer what it sent and took; the wire; and
// each declared expectation with its outcome. The text summary and the
// JSON statistics are both printed from this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/ndis/error_log.h"
#include "tools/vornix/report/loss_causes.h"

namespace vornix::scenario {

// Named figures in the order they are shown.
using Figures = std::vector<std::pair<std::string, double>>;
const double* find_figure(const Figures& figures, const std::string& name);

struct BindingSummary {
    std::string name;
    std::string kind;
    Figures figures;
};

struct AdapterSummary {
    std::string name;
    std::string state;                    // "running", "refused", "halted", ...
    uint32_t initialize_status = 0;
    std::string address;
    std::vector<ndis::ErrorLogEntry> error_log;
    Figures driver;                       // OID values, by the names expectations use (rcv_ok)
    report::Losses losses;                // frames lost, by cause
    // Where the sends the driver completed went: "completed" first, then
    // on_the_wire, dropped_by_reset, dropped_by_halt, in_card_at_end.
    Figures sends;
    Figures figures;                      // everything an expectation can name
    std::vector<BindingSummary> bindings;
};

struct PeerSummary {
    std::string name;
    std::string kind;
    std::string address;
    Figures figures;
};

struct CheckOutcome {
    std::string scope;     // "run", "adapter a", "binding a/b0", "peer flood"
    std::string key;       // as written: "delivered_min"
    std::string expected;  // "at least 100"
    std::string actual;
    bool passed = false;
    // For an error_log check, the entries expected and those logged.
    std::vector<std::string> expected_entries, actual_entries;
    // How it was judged: "at_least", "at_most", "equal" (with the values
    // as numbers), "error_log", "refused" or "always".
    std::string compare = "always";
    std::optional<double> expected_value;
    std::optional<double> actual_value;   // absent: not known
};

struct RunSummary {
    std::string scenario;
    std::string description;
    double duration_seconds = 0;          // as the file says
    double virtual_seconds = 0;           // reached: the wrapper may have been busy past the end
    double real_seconds = 0;
    // The wall-clock time of the run's start (ns since 1970; 0 with
    // --pcap-time-zero), which every output counts from.
    uint64_t start_unix_ns = 0;
    Figures wire;
    // The processor's load by kind and interrupt latency over the run, as a line.
    std::string processor;
    Figures cpu;
    std::vector<AdapterSummary> adapters;
    std::vector<PeerSummary> peers;
    std::string problems;                 // rule violations and wrapper faults, one per line
    std::vector<CheckOutcome> checks;
    bool passed = true;
    // When set, the result line says this instead of PASS or FAIL (a run
    // stopped early, an output that could not be written).
    std::string verdict;
};

// "RcvOk" for "rcv_ok": the driver's figures as the summary shows them.
std::string driver_figure_label(const std::string& key);

// 12 for a whole figure, 12.34 otherwise.
std::string format_number(double value);

// The summary for people.
std::string format_summary(const RunSummary& summary);

} // namespace vornix::scenario
