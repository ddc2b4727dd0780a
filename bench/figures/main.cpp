// vornix_figures: the benchmark table. Runs every row, prints the table
// and its notes, writes the same as JSON, and keeps the README's figures
// section in step with it.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/figures/rows.h"
#include "bench/figures/table.h"
#include "host/hal/clock.h"
#include "host/hal/port_bus.h"

namespace {

using namespace vornix::bench;

// Throughput at CPU load: the large frames either way and the small ones
// coming in, on each board and processor.
std::vector<RowSpec> load_rows()
{
    std::vector<RowSpec> rows;
    // Each row stores the address of the profile, not a copy, and run_row and the formatters
    // follow it later, so the profiles have to outlive the rows.
    for (const vornix::cpu::Profile& p : vornix::cpu::profiles()) {
        for (bool byte_wide : {false, true}) {
            rows.push_back({byte_wide, Sizes::Max, Workload::Send, &p});
            rows.push_back({byte_wide, Sizes::Max, Workload::Receive, &p});
            rows.push_back({byte_wide, Sizes::Min, Workload::Receive, &p});
        }
    }
    return rows;
}

// Two widths, three size choices and five workloads make 30 rows. RowSpec's processor stays null
// here, which means the ideal processor.
std::vector<RowSpec> all_rows()
{
    std::vector<RowSpec> rows;
    for (bool byte_wide : {false, true}) {
        for (Sizes s : {Sizes::Min, Sizes::Max, Sizes::Mixed}) {
            for (Workload w : {Workload::Send, Workload::Receive, Workload::Both, Workload::HalfBoth,
                               Workload::Exchange}) {
                rows.push_back({byte_wide, s, w});
            }
        }
    }
    return rows;
}

bool read_file(const std::string& path, std::string& text)
{
    // Binary mode keeps line endings as they are, because main compares this text with the
    // regenerated one character for character.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out);
}

} // namespace

// Exit status: 0 when every row that ran was intact, 1 when one failed or --check found a
// difference, 2 for missing --readme or file trouble. Command-line errors leave earlier, through
// CLI11_PARSE.
int main(int argc, char** argv)
{
    CLI::App app{"Runs the benchmark table: one adapter sending to a sink, receiving from a source at line rate, "
                 "both at once, and the two-adapter exchange, for 16-bit and 8-bit boards and 60, 1514 and mixed "
                 "frame sizes. Prints the table with its notes and writes the same as JSON."};
    std::string json_path;
    std::string readme;
    bool update = false, check = false, quiet = false;
    double window_ms = 1000;
    std::string only;
    app.add_option("--json", json_path, "Write the table as JSON to this file");
    app.add_option("--readme", readme, "The README whose figures section --update or --check works on");
    app.add_flag("--update", update, "Rewrite the README's figures section from this run");
    app.add_flag("--check", check, "Exit 1 when the README's figures section differs from this run");
    app.add_option("--window-ms", window_ms, "Virtual time measured per row, after a 100 ms warm-up")
        ->capture_default_str()
        ->check(CLI::Range(10.0, 60000.0));
    app.add_option("--only", only, "Run only the rows whose name contains this text (\"8-bit, 60, send\")");
    app.add_flag("-q,--quiet", quiet, "Print only the notes and the verdict");
    CLI11_PARSE(app, argc, argv);
    // Tested before any row runs, so that a wrong command line does not cost a whole benchmark
    // run.
    if ((update || check) && readme.empty()) {
        std::fprintf(stderr, "vornix_figures: --update and --check need --readme FILE\n");
        return 2;
    }

    RowTiming timing;
    timing.window = vornix::hal::Nanoseconds(window_ms * double(vornix::hal::kMillisecond));
    std::vector<RowFigures> rows;
    bool ok = true;
    for (const RowSpec& row : all_rows()) {
        // A plain substring match on row_name: "8-bit, 60, send" selects three rows, since the
        // names of the sink, send-and-receive and half-line workloads all begin with "send" after
        // the size.
        if (!only.empty() && row_name(row).find(only) == std::string::npos) {
            continue;
        }
        if (!quiet) {
            std::fprintf(stderr, "  %s ...\n", row_name(row).c_str());
        }
        rows.push_back(run_row(row, timing));
        // A failed row does not stop the run. It is kept for the notes, and ok carries the failure
        // to the exit status.
        ok = ok && rows.back().ok;
    }
    // The table's rows again on the program's default processor, for its
    // CPU load column; then the throughput-at-load rows.
    std::vector<RowFigures> on_default;
    for (const RowFigures& r : rows) {
        // Only the processor differs in the copy. One result is pushed per entry of rows and in
        // the same order, because the formatters pair the two vectors by index.
        RowSpec on_default_row = r.row;
        on_default_row.processor = &vornix::cpu::default_profile();
        on_default.push_back(run_row(on_default_row, timing));
        ok = ok && on_default.back().ok;
    }
    std::vector<RowFigures> at_load;
    for (const RowSpec& row : load_rows()) {
        // row_name leaves out the processor, so a matching text selects the row on every profile.
        if (!only.empty() && row_name(row).find(only) == std::string::npos) {
            continue;
        }
        at_load.push_back(run_row(row, timing));
        ok = ok && at_load.back().ok;
    }
    // run_row's machines are gone by now, so a fresh bus supplies the access costs. They fit the
    // rows only while the machines keep the bus's default costs.
    vornix::hal::VirtualClock clock;
    vornix::hal::PortBus bus(clock);
    BusCosts costs{bus.cost8(), bus.cost16()};

    if (!quiet) {
        std::fputs(format_table(rows, costs).c_str(), stdout);
        std::fputs(format_load_table(at_load).c_str(), stdout);
    }
    std::string notes = format_notes(rows, costs);
    if (!notes.empty()) {
        std::printf("\nNotes (rows below their target, and what bounds them):\n%s", notes.c_str());
    }
    // Written before the README is looked at, so a failing --check still leaves the JSON behind.
    if (!json_path.empty() && !write_file(json_path, format_json(rows, on_default, at_load, costs))) {
        std::fprintf(stderr, "vornix_figures: cannot write %s\n", json_path.c_str());
        return 2;
    }
    if (update || check) {
        std::string text;
        if (!read_file(readme, text)) {
            std::fprintf(stderr, "vornix_figures: cannot read %s\n", readme.c_str());
            return 2;
        }
        std::string wanted = replace_section(text, format_markdown(rows, on_default, at_load, costs));
        if (wanted.empty()) {
            std::fprintf(stderr, "vornix_figures: %s has no figures markers\n", readme.c_str());
            return 2;
        }
        // Everything outside the markers is carried over unchanged, so comparing whole files
        // compares just the section. This comes before the update: with both flags a difference
        // returns 1 and nothing is rewritten.
        if (check && wanted != text) {
            std::fprintf(stderr, "vornix_figures: the figures in %s are not this build's (the driver or the stand-ins changed what they do): run `make figures` and commit README.md\n",
                         readme.c_str());
            return 1;
        }
        // An unchanged README is not written again.
        if (update && wanted != text && !write_file(readme, wanted)) {
            std::fprintf(stderr, "vornix_figures: cannot write %s\n", readme.c_str());
            return 2;
        }
    }
    return ok ? 0 : 1;
}
