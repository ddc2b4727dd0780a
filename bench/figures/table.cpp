/*
 * Turns finished RowFigures into text: two fixed-width tables, the notes, JSON, and Markdown that
 * replace_section puts between a README's markers. Nothing is measured here and no state is kept;
 * beyond unit changes, the code derives only the time per path and whether a row misses its
 * target. format_notes serves the console and is called again by format_markdown, which turns its
 * lines into a list, so the line layout of the notes is a contract between the two. Results on the
 * default processor are matched to the rows by index, so the caller has to pass both in the same
 * order.
 */
#include "bench/figures/table.h"

#include <cstdarg>
#include <cstdio>

#include "host/net/segment.h"

namespace vornix::bench {

namespace {

// Formats one piece of output. The compiler is not told that this follows printf rules, so the
// arguments have to be matched to the format by hand, which is why 64-bit counts are cast to
// unsigned long long for %llu.
std::string printf_string(const char* format, ...)
{
    // vsnprintf cuts what does not fit, so one call yields at most 511 characters. Long or
    // unbounded text, such as the column legend or a row's problems, is therefore appended to the
    // string directly, and each JSON row is built from several calls.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

const char* width_name(const RowSpec& s) { return s.byte_wide ? "8-bit" : "16-bit"; }

// Per-frame virtual time of one path: its accesses at the bus costs plus its pauses.
double path_us(const RowFigures& r, Path p, const BusCosts& c, double frames)
{
    const PathCost& x = r.paths[size_t(p)];
    double ns = double(x.accesses8 * c.cost8 + x.accesses16 * c.cost16 + x.stall_ns);
    // Dividing by 1000 turns nanoseconds into microseconds: 20 8-bit accesses at a cost of 500 ns
    // over 10 frames are 10000 ns, or 1.0 us per frame. No frames gives 0 instead of a division by
    // zero.
    return frames > 0 ? ns / frames / 1000.0 : 0;
}

// Decides which rows format_notes explains. A ratio under 0.99 is enough for every workload; a
// receive row also counts when a frame was missed or a ring filled up, even at a ratio of 1. A row
// that delivered nothing has ratio 0 and so is included.
bool below_target(const RowFigures& r)
{
    bool fixed = r.row.sizes != Sizes::Mixed;
    if (r.row.workload == Workload::Send && fixed && r.ratio < 0.99) {
        return true;
    }
    if (r.row.workload == Workload::Receive && (r.missed != 0 || r.overwrites != 0 || r.ratio < 0.99)) {
        return true;
    }
    return r.ratio < 0.99;
}

// The pointer returned leads into the profile's own string, so it is good only while that profile
// exists.
const char* profile_name(const RowSpec& s) { return s.processor != nullptr ? s.processor->name.c_str() : "ideal"; }

// "97.1% (interrupt 0.3, deferred 90.2, handlers 3.1, protocols 3.5)"
std::string load_text(const RowFigures& r)
{
    const cpu::Load& l = r.load;
    return printf_string("%.1f%% (interrupt %.1f, deferred %.1f, handlers %.1f, protocols %.1f)", 100 * l.busy_share(),
                         100 * l.share(cpu::Kind::Interrupt), 100 * l.share(cpu::Kind::Deferred),
                         100 * l.share(cpu::Kind::Handlers), 100 * l.share(cpu::Kind::Protocol));
}

// Median, 99th percentile and maximum, turned from nanoseconds into microseconds: 12345 ns prints
// as 12.3. The JSON keeps the nanoseconds.
std::string latency_text(const RowFigures& r)
{
    return printf_string("%.1f / %.1f / %.1f", r.latency.median() / 1000.0, r.latency.percentile(0.99) / 1000.0,
                         r.latency.max() / 1000.0);
}

// One JSON object without a line break, which format_json places after a key or inside a load row.
// Shares stay fractions of 1 here, where the text tables show percent. The processor name is not
// escaped, so it must not contain quotes or backslashes.
std::string json_load(const RowFigures& r)
{
    const cpu::Load& l = r.load;
    return printf_string("{\"processor\": \"%s\", \"frames_per_s\": %.3f, \"bytes_per_s\": %.1f, \"busy\": %.6f, "
                         "\"interrupt\": %.6f, \"deferred\": %.6f, \"handlers\": %.6f, \"protocols\": %.6f, "
                         "\"interrupts\": %llu, \"latency_median_ns\": %llu, \"latency_p99_ns\": %llu, "
                         "\"latency_max_ns\": %llu}",
                         profile_name(r.row), r.frames_per_s, r.bytes_per_s, l.busy_share(),
                         l.share(cpu::Kind::Interrupt), l.share(cpu::Kind::Deferred), l.share(cpu::Kind::Handlers),
                         l.share(cpu::Kind::Protocol), (unsigned long long)r.latency.count(),
                         (unsigned long long)r.latency.median(), (unsigned long long)r.latency.percentile(0.99),
                         (unsigned long long)r.latency.max());
}

} // namespace

std::string format_load_table(const std::vector<RowFigures>& at_load)
{
    std::string out = "\nThroughput at CPU load (one adapter; KB = 1000 bytes of frames, headers included):\n";
    // The header repeats the column widths of the row format below, so the two have to be changed
    // together. The workload column's 21 characters just hold "receive from a source", the longest
    // name among the load rows.
    out += printf_string("%-10s %-6s %-5s %-21s %9s %8s  %-62s %s\n", "processor", "board", "sizes", "workload",
                         "frames/s", "KB/s", "CPU busy (by kind, %)", "latency us: median / p99 / max");
    for (const RowFigures& r : at_load) {
        out += printf_string("%-10s %-6s %-5s %-21s %9.1f %8.1f  %-62s %s%s\n", profile_name(r.row), width_name(r.row),
                             sizes_name(r.row.sizes), workload_name(r.row.workload), r.frames_per_s,
                             r.bytes_per_s / 1000, load_text(r).c_str(), latency_text(r).c_str(),
                             r.ok ? "" : "  FAILED");
    }
    return out;
}

std::string format_table(const std::vector<RowFigures>& rows, const BusCosts& costs)
{
    // The bus costs come from the caller, but the line speed and the gap are fixed text and do not
    // follow a change in the simulated segment.
    std::string out = printf_string("Bus: 8-bit access %llu ns, 16-bit access %llu ns; line 10 Mbit/s, gap 9.6 us.\n",
                                    (unsigned long long)costs.cost8, (unsigned long long)costs.cost16);
    out += printf_string("%-6s %-8s %-30s %9s %8s %8s %6s %6s %4s %6s | %6s %5s %6s %6s %5s | %9s %9s %6s | %7s %8s "
                         "%7s\n",
                         "board", "sizes", "workload", "frames/s", "out/s", "in/s", "wire", "missed", "ovw", "cpu",
                         "send", "txc", "rx", "+xfer", "irq", "wire-max", "algo-max", "ratio", "alloc/f", "ns/event",
                         "sim/s");
    for (const RowFigures& r : rows) {
        // A percentage takes five characters plus its sign, which matches the header's width of 6
        // for wire and cpu. The workload column is 30 wide, exactly the length of "send, receive
        // at half the line". The +xfer column is a sum: 30 accesses for receive and 100 for
        // transfer show as 130.
        out += printf_string(
            "%-6s %-8s %-30s %9.1f %8.1f %8.1f %5.1f%% %6llu %4llu %5.1f%% | %6.1f %5.1f %6.1f %6.1f %5.1f | %9.1f "
            "%9.1f %6.3f | %7.2f %8.1f %7.1f%s\n",
            width_name(r.row), sizes_name(r.row.sizes), workload_name(r.row.workload), r.frames_per_s, r.out_per_s,
            r.in_per_s,
            100 * r.wire_utilisation, (unsigned long long)r.missed, (unsigned long long)r.overwrites,
            100 * r.cpu_share, r.send_accesses, r.completion_accesses, r.receive_accesses,
            r.receive_accesses + r.transfer_accesses, r.interrupt_accesses, r.wire_ceiling_fps,
            r.algorithm_ceiling_fps, r.ratio, r.allocations_per_frame, r.host_ns_per_event, r.simulated_per_real,
            r.ok ? "" : "  FAILED");
    }
    out += "Columns: frames/s delivered intact, out/s of them from the board under test (the exchange: the\n"
           "first adapter's), in/s to it; wire = line busy; missed = frames for the board lost, ovw = ring\n"
           "overwrites; cpu = virtual time in the driver's port accesses and pauses; port accesses per frame by\n"
           "path: send and txc (transmit completion) per frame sent, rx (lookahead only) and +xfer (with the\n"
           "transfer) per frame received, irq (ISR, deferred handler, enable) per frame sent or received;\n"
           "wire-max = the line back to back with these sizes, algo-max = the driver's bus time per frame\n"
           "alone; ratio = measured over the lower of the two; alloc/f = heap allocations per frame.\n";
    return out;
}

// Returns an empty string when there is nothing to report, and callers then leave out the heading
// too. Each note is one line starting at the margin; a line that continues it starts with two
// spaces, which format_markdown relies on.
std::string format_notes(const std::vector<RowFigures>& rows, const BusCosts& costs)
{
    std::string out;
    for (const RowFigures& r : rows) {
        // Under one percent of the delivered frames came from the adapter: with 1000 frames/s in
        // all, 5 outgoing are below the limit of 10 and give the note. The comparison is strict,
        // so a row with no frames at all does not get it. The row goes on to the tests below and
        // may get a second note.
        if (r.ok && r.row.workload == Workload::Both && r.out_per_s < 0.01 * r.frames_per_s) {
            out += printf_string("%s: the adapter sends %.0f frames/s of %.0f: the source at line rate holds the line "
                                 "and the adapter defers its sends; the ratio is the receive path's (the row with the "
                                 "source at half the line moves both ways).\n",
                                 row_name(r.row).c_str(), r.out_per_s, r.frames_per_s);
        }
        // The figures of a failed row may be all zero or untrustworthy, so only its problems are
        // printed. No newline is added after them; the text has to bring its own.
        if (!r.ok) {
            out += "FAILED " + row_name(r.row) + ":\n" + r.problems;
            continue;
        }
        if (!below_target(r)) {
            continue;
        }
        // Without delivered frames there is no measured time per frame to set against the
        // ceilings, so the breakdown below is skipped.
        if (r.frames == 0) {
            out += printf_string("%s: no frame delivered in the window, %llu missed: the deferred handler of the "
                                 "adapter that got the processor first keeps it serving its own transmissions (its copy "
                                 "is slower than the wire), so the other adapter's deferred handler never runs and its "
                                 "ring overflows.\n",
                                 row_name(r.row).c_str(), (unsigned long long)r.missed);
            continue;
        }
        double frames = double(r.frames);
        double sent = double(r.frames_sent), received = double(r.frames_received);
        // Rates become times per frame: 800 frames/s is 1250 us. A rate of 0 is shown as 0 us
        // instead of infinity.
        double wire_us = r.wire_ceiling_fps > 0 ? 1e6 / r.wire_ceiling_fps : 0;
        double algo_us = r.algorithm_ceiling_fps > 0 ? 1e6 / r.algorithm_ceiling_fps : 0;
        double measured_us = r.frames_per_s > 0 ? 1e6 / r.frames_per_s : 0;
        out += printf_string("%s: %.1f us per frame measured; the line needs %.1f us, the driver's bus time %.1f us",
                             row_name(r.row).c_str(), measured_us, wire_us, algo_us);
        // Each part has its own divisor: frames sent, frames received, and for the interrupt part
        // the frames delivered, unlike the table's irq column, which divides by sent plus
        // received. Path::Other is not listed though the driver's bus time above includes it, so
        // the parts need not add up to that time.
        out += printf_string(" (send %.1f + completion %.1f per frame sent, receive %.1f + transfer %.1f per frame "
                             "received, interrupt %.1f in all).\n",
                             path_us(r, Path::Send, costs, sent), path_us(r, Path::TxComplete, costs, sent),
                             path_us(r, Path::Receive, costs, received), path_us(r, Path::Transfer, costs, received),
                             path_us(r, Path::Interrupt, costs, frames));
        if (r.missed != 0 || r.overwrites != 0) {
            out += printf_string("  %llu frames missed in %llu ring overwrites.\n", (unsigned long long)r.missed,
                                 (unsigned long long)r.overwrites);
        }
    }
    return out;
}

// Builds the JSON by hand, so commas and braces are this function's own work. Empty vectors give
// empty arrays, which still parse.
std::string format_json(const std::vector<RowFigures>& rows, const std::vector<RowFigures>& on_default,
                        const std::vector<RowFigures>& at_load, const BusCosts& costs)
{
    std::string out = printf_string("{\n  \"bus\": {\"cost8_ns\": %llu, \"cost16_ns\": %llu},\n  \"rows\": [\n",
                                    (unsigned long long)costs.cost8, (unsigned long long)costs.cost16);
    for (size_t i = 0; i < rows.size(); i++) {
        const RowFigures& r = rows[i];
        out += printf_string("    {\"board\": \"%s\", \"sizes\": \"%s\", \"workload\": \"%s\", \"ok\": %s,\n",
                             width_name(r.row), sizes_name(r.row.sizes), workload_name(r.row.workload),
                             r.ok ? "true" : "false");
        out += printf_string("     \"seconds\": %.6f, \"frames\": %llu, \"frames_out\": %llu, \"frames_in\": %llu, "
                             "\"frames_sent\": %llu, \"frames_received\": %llu, \"line_frames\": %llu,\n",
                             r.seconds, (unsigned long long)r.frames, (unsigned long long)r.frames_out,
                             (unsigned long long)r.frames_in, (unsigned long long)r.frames_sent,
                             (unsigned long long)r.frames_received, (unsigned long long)r.line_frames);
        out += printf_string("     \"frames_per_s\": %.3f, \"wire_utilisation\": %.6f, \"missed\": %llu, "
                             "\"overwrites\": %llu, \"cpu_share\": %.6f,\n",
                             r.frames_per_s, r.wire_utilisation, (unsigned long long)r.missed,
                             (unsigned long long)r.overwrites, r.cpu_share);
        out += printf_string("     \"accesses_per_frame\": {\"send\": %.3f, \"transmit_completion\": %.3f, "
                             "\"receive_lookahead_only\": %.3f, \"receive_with_transfer\": %.3f, \"interrupt\": %.3f},\n",
                             r.send_accesses, r.completion_accesses, r.receive_accesses,
                             r.receive_accesses + r.transfer_accesses, r.interrupt_accesses);
        out += "     \"paths\": {";
        // Relies on the Path values running from 0 to kPaths - 1, the order in which paths is
        // indexed. The separator goes in front of every entry but the first.
        for (size_t p = 0; p < kPaths; p++) {
            const PathCost& c = r.paths[p];
            out += printf_string("%s\"%s\": {\"accesses8\": %llu, \"accesses16\": %llu, \"stalls\": %llu, "
                                 "\"stall_ns\": %llu, \"entries\": %llu}",
                                 p ? ", " : "", path_name(Path(p)), (unsigned long long)c.accesses8,
                                 (unsigned long long)c.accesses16, (unsigned long long)c.stalls,
                                 (unsigned long long)c.stall_ns, (unsigned long long)c.entries);
        }
        out += "},\n";
        out += printf_string("     \"wire_ceiling_fps\": %.3f, \"wire_ceiling_utilisation\": %.6f, "
                             "\"algorithm_ceiling_fps\": %.3f, \"ratio_to_lower_ceiling\": %.6f,\n",
                             r.wire_ceiling_fps, r.wire_ceiling_utilisation, r.algorithm_ceiling_fps, r.ratio);
        // The growth is signed, since the live heap can shrink during the window.
        out += printf_string("     \"allocations_per_frame\": %.4f, \"heap_bytes_per_frame\": %.2f, \"heap_growth\": %lld, "
                             "\"heap_live\": %lld,\n",
                             r.allocations_per_frame, r.heap_bytes_per_frame, (long long)r.heap_growth,
                             (long long)r.heap_live);
        out += printf_string("     \"cpu\": %s,\n", json_load(r).c_str());
        // If on_default is shorter than rows the key is left out. The text stays valid because
        // host_ns_per_event always follows and closes the object without a trailing comma.
        if (i < on_default.size()) {
            out += printf_string("     \"on_default_processor\": %s,\n", json_load(on_default[i]).c_str());
        }
        out += printf_string("     \"host_ns_per_event\": %.2f, \"simulated_per_real\": %.3f}%s\n", r.host_ns_per_event,
                             r.simulated_per_real, i + 1 < rows.size() ? "," : "");
    }
    out += "  ],\n  \"throughput_at_load\": [\n";
    for (size_t i = 0; i < at_load.size(); i++) {
        const RowFigures& r = at_load[i];
        out += printf_string("    {\"board\": \"%s\", \"sizes\": \"%s\", \"workload\": \"%s\", \"ok\": %s, \"cpu\": %s}%s\n",
                             width_name(r.row), sizes_name(r.row.sizes), workload_name(r.row.workload),
                             r.ok ? "true" : "false", json_load(r).c_str(), i + 1 < at_load.size() ? "," : "");
    }
    out += "  ]\n}\n";
    return out;
}

// Leaves out the two figures that depend on real time, host_ns_per_event and simulated_per_real:
// main's --check compares this text exactly, and they would differ from run to run.
std::string format_markdown(const std::vector<RowFigures>& rows, const std::vector<RowFigures>& on_default,
                            const std::vector<RowFigures>& at_load, const BusCosts& costs)
{
    // The column heading takes its processor from the first entry, which presumes that all of
    // on_default ran on the same one.
    std::string default_name = on_default.empty() ? "" : profile_name(on_default.front().row);
    // Header, separator and row format each have 13 columns; adding a figure means changing all
    // three, or the table no longer lines up.
    std::string out =
        "| board | sizes | workload | frames/s (out · in) | line | missed / overwrites | CPU in driver | accesses per frame: "
        "send · completion · receive · +transfer | line ceiling | driver ceiling | measured / lower | heap "
        "allocations per frame | on a " + default_name + ": frames/s at CPU load |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (size_t i = 0; i < rows.size(); i++) {
        const RowFigures& r = rows[i];
        std::string at_load_text =
            i < on_default.size()
                ? printf_string("%.0f at %.1f%%", on_default[i].frames_per_s, 100 * on_default[i].load.busy_share())
                : "";
        // The cell for the default processor stays empty when the row has no partner in
        // on_default, so the column count holds.
        out += printf_string("| %s | %s | %s | %.0f (%.0f · %.0f) | %.1f%% | %llu / %llu | %.1f%% | %.1f · %.1f · %.1f · "
                             "%.1f | %.0f | %.0f | %.3f | %.2f | %s |\n",
                             width_name(r.row), sizes_name(r.row.sizes), workload_name(r.row.workload),
                             r.frames_per_s, r.out_per_s, r.in_per_s, 100 * r.wire_utilisation, (unsigned long long)r.missed,
                             (unsigned long long)r.overwrites, 100 * r.cpu_share, r.send_accesses,
                             r.completion_accesses, r.receive_accesses, r.receive_accesses + r.transfer_accesses,
                             r.wire_ceiling_fps, r.algorithm_ceiling_fps, r.ratio, r.allocations_per_frame,
                             at_load_text.c_str());
    }
    if (!at_load.empty()) {
        // The leading newline makes a blank line after the last row, without which Markdown would
        // take this sentence for another row of the table above.
        out += "\nThroughput at CPU load, one adapter (KB = 1000 bytes of frames, headers included; latency from the "
               "line's rise to the ISR):\n\n"
               "| processor | board | sizes | workload | frames/s | KB/s | CPU busy (interrupt, deferred, handlers, "
               "protocols; %) | interrupt latency, us: median / p99 / max |\n|---|---|---|---|---|---|---|---|\n";
        for (const RowFigures& r : at_load) {
            out += printf_string("| %s | %s | %s | %s | %.0f | %.0f | %s | %s |\n", profile_name(r.row),
                                 width_name(r.row), sizes_name(r.row.sizes), workload_name(r.row.workload),
                                 r.frames_per_s, r.bytes_per_s / 1000, load_text(r).c_str(), latency_text(r).c_str());
        }
    }
    std::string notes = format_notes(rows, costs);
    if (!notes.empty()) {
        out += "\nRows below their target, and what bounds them:\n\n";
        size_t start = 0;
        // Turns the notes into a list line by line: "a: x" followed by "  3 missed" becomes "- a:
        // x" with the second line still indented, so it belongs to the same item.
        while (start < notes.size()) {
            size_t end = notes.find('\n', start);
            // When no newline is left, end is npos and the length is huge; substr limits it to the
            // rest of the text.
            std::string line = notes.substr(start, end - start);
            out += (line.rfind("  ", 0) == 0 ? "  " + line.substr(2) : "- " + line) + "\n";
            // The notes normally end in a newline, so start then equals the size and the loop ends
            // without adding an empty item.
            start = end == std::string::npos ? notes.size() : end + 1;
        }
    }
    return out;
}

// Swaps what lies between the markers and keeps the markers themselves. An empty result means that
// one is missing or that the first end marker stands before the first begin marker; a successful
// result still holds both, so callers can tell the cases apart.
std::string replace_section(const std::string& text, const std::string& section)
{
    size_t begin = text.find(kReadmeBegin);
    size_t end = text.find(kReadmeEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
        return {};
    }
    size_t body = begin + std::string(kReadmeBegin).size();
    // With [ and ] as markers, "a[old]z" and the section "new" give "a[", a newline, "new" and
    // "]z". The old text is dropped together with its leading newline, so a second pass with the
    // same section changes nothing, which --check depends on. No newline is added before the end
    // marker; the section has to end in one.
    return text.substr(0, body) + "\n" + section + text.substr(end);
}

} // namespace vornix::bench
