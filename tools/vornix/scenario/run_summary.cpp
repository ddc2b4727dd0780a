/*
 * Turns a finished RunSummary into the text people read. format_summary() goes from the run as a
 * whole to the adapters, the peers, the problems and the expectations, and ends with the result
 * line. It only reads the summary; the small helpers above it turn lists of figures, status codes
 * and send outcomes into words.
 */
#include "tools/vornix/scenario/run_summary.h"

#include <cstdio>

namespace vornix::scenario {

std::string format_number(double v)
{
    char text[32];
    if (v == double(int64_t(v))) {
        std::snprintf(text, sizeof text, "%lld", (long long)v);
    } else {
        std::snprintf(text, sizeof text, "%.2f", v);
    }
    return text;
}

namespace {

std::string number(double v) { return format_number(v); }

// Joins the figures as "name value, name value". With skip_zero the zeros are left out, and a list
// with nothing left reads "none", so the line never ends after its colon.
std::string figures_line(const Figures& figures, bool skip_zero = false)
{
    std::string out;
    for (const auto& [name, value] : figures) {
        if (skip_zero && value == 0) {
            continue;
        }
        out += (out.empty() ? "" : ", ") + name + " " + number(value);
    }
    return out.empty() ? "none" : out;
}

// An unlisted code gives the plain word "status"; the caller prints the number in hex beside it,
// so nothing is lost.
const char* status_name(uint32_t status)
{
    switch (status) {
    case 0x00000000: return "NDIS_STATUS_SUCCESS";
    case 0xC0000001: return "NDIS_STATUS_FAILURE";
    case 0xC000009A: return "NDIS_STATUS_RESOURCES";
    case 0xC0010006: return "NDIS_STATUS_ADAPTER_NOT_FOUND";
    case 0xC0010019: return "NDIS_STATUS_UNSUPPORTED_MEDIA";
    default: return "status";
    }
}

// Where a completed send went, in words.
std::string send_label(const std::string& key)
{
    if (key == "dropped_by_reset") {
        return std::string(report::loss_cause(report::LossCause::DroppedByReset).label);
    }
    if (key == "dropped_by_halt") {
        return std::string(report::loss_cause(report::LossCause::DroppedByHalt).label);
    }
    // A key without wording of its own is shown as it stands.
    return key == "on_the_wire" ? "on the wire" : key == "in_card_at_end" ? "in card memory at the end" : key;
}

} // namespace

std::string format_summary(const RunSummary& s)
{
    std::string out;
    char text[256];
    out += "scenario " + s.scenario + (s.description.empty() ? "" : ": " + s.description) + "\n";
    // The margin of one nanosecond keeps rounding in the doubles from looking like an overrun.
    if (s.virtual_seconds > s.duration_seconds + 1e-9) {
        std::snprintf(text, sizeof text, "  %.6f s virtual (handlers ran on to %.6f s) in %.3f s real\n",
                      s.duration_seconds, s.virtual_seconds, s.real_seconds);
    } else {
        std::snprintf(text, sizeof text, "  %.6f s virtual in %.3f s real\n", s.virtual_seconds, s.real_seconds);
    }
    out += text;
    out += "  wire: " + figures_line(s.wire) + "\n";
    if (!s.processor.empty()) {
        out += "  " + s.processor + "\n";
    }
    for (const AdapterSummary& a : s.adapters) {
        out += "adapter " + a.name + " (" + a.address + "): " + a.state;
        if (a.state == "refused") {
            std::snprintf(text, sizeof text, " (initialize returned %s, 0x%08X)", status_name(a.initialize_status),
                          a.initialize_status);
            out += text;
        }
        out += "\n";
        if (!a.driver.empty()) {
            Figures labelled;
            for (const auto& [key, value] : a.driver) {
                labelled.push_back({driver_figure_label(key), value});
            }
            out += "  driver: " + figures_line(labelled) + "\n";
        }
        if (a.error_log.empty()) {
            out += "  error log: empty\n";
        } else {
            out += "  error log:\n";
            for (const auto& e : a.error_log) {
                out += "    " + ndis::format_entry(e) + "\n";
            }
        }
        out += "  losses: " + report::format_losses(a.losses) + "\n";
        // The first entry is the total and the rest say where those sends went, so the loop starts
        // at the second. An adapter that completed no send gets no line.
        if (!a.sends.empty() && a.sends.front().second > 0) {
            Figures labelled;
            for (auto it = a.sends.begin() + 1; it != a.sends.end(); ++it) {
                labelled.push_back({send_label(it->first), it->second});
            }
            out += "  sends completed " + format_number(a.sends.front().second) + ": " + figures_line(labelled, true) +
                   "\n";
        }
        for (const BindingSummary& b : a.bindings) {
            out += "  binding " + b.name + " (" + b.kind + "): " + figures_line(b.figures, true) + "\n";
        }
    }
    for (const PeerSummary& p : s.peers) {
        out += "peer " + p.name + " (" + p.kind + ", " + p.address + "): " + figures_line(p.figures) + "\n";
    }
    if (!s.problems.empty()) {
        out += "problems:\n" + s.problems;
    }
    if (!s.checks.empty()) {
        out += "expectations:\n";
        for (const CheckOutcome& c : s.checks) {
            out += std::string(c.passed ? "  ok    " : "  FAIL  ") + c.scope + ": " + c.key + ": expected " +
                   c.expected + ", got " + c.actual + "\n";
        }
    }
    // A verdict set by the caller replaces PASS or FAIL, even when all expectations held.
    out += "result: " + (!s.verdict.empty() ? s.verdict : s.passed ? "PASS" : "FAIL") + "\n";
    return out;
}

} // namespace vornix::scenario
