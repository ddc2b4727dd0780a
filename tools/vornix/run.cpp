// vornix run: runs a scenario file (scenarios/README.md lists every key) and
// prints what happened; exits 1 when an expectation of the file fails and 2
// when the file cannot be read or run.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>

#include "tools/vornix/command_registry.h"
#include "tools/vornix/cpu_option.h"
#include "tools/vornix/install_paths.h"
#include "tools/vornix/one_line.h"
#include "tools/vornix/number_option.h"
#include "tools/vornix/path_option.h"
#include "tools/vornix/perfetto/event_limit.h"
#include "tools/vornix/scenario/output_file.h"
#include "tools/vornix/scenario/scenario_file.h"
#include "tools/vornix/scenario/scenario_runner.h"
#include "tools/vornix/scenario/stats_json.h"
#include "tools/vornix/scenario/timeline_svg.h"
#include "tools/vornix/stop_signal.h"

namespace vornix::tool {

namespace {

// CLI11 writes into these fields as it parses, and run_scenario() works on a copy. An empty string
// means that an option was not given, which is how the scenario file's own output names can fill
// in later.
struct RunCommandOptions {
    std::string file;
    bool trace = false;
    std::string trace_file;
    std::vector<std::string> trace_adapters;
    std::string trace_from, trace_to;
    bool fold_data = false;
    std::string bring_up = "show";
    bool bring_up_given = false;  // like every trace option, asks for the trace
    std::string timeline, stats, pcap, perfetto;
    uint64_t perfetto_limit = perfetto::kDefaultEventLimit;
    bool pcap_time_zero = false;
    std::string cpu;  // overrides the file's
    bool quiet = false;
};

// One line on stderr, rewritten in place, once the run has taken a second
// of real time; only when stderr is a terminal.
class ProgressLine {
public:
    // With wanted false or stderr not a terminal, on_ stays false for good and update() returns at
    // once, so a log file never receives the escape sequences.
    ProgressLine(bool wanted, hal::Nanoseconds duration)
        : on_(wanted && isatty(STDERR_FILENO)), duration_(duration), start_(std::chrono::steady_clock::now())
    {
    }
    // Covers the early returns of run_scenario(), where nobody calls clear().
    ~ProgressLine() { clear(); }
    // Takes the line away again, before the summary is printed.
    void clear()
    {
        // Erases only a line that was really drawn; a run shorter than a second leaves stderr
        // untouched.
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            shown_ = false;
        }
        // Turns the line off for good, so that an update() arriving later cannot draw over the
        // summary.
        on_ = false;
    }
    void update(hal::Nanoseconds now, uint64_t frames)
    {
        if (!on_) {
            return;
        }
        auto real = std::chrono::steady_clock::now();
        // Two limits in real time: nothing in the first second, then at most one line every 200
        // ms. A line drawn at 1.00 s is followed by the next at 1.20 s or later, however often the
        // runner calls.
        if (real - start_ < std::chrono::seconds(1) || real - last_ < std::chrono::milliseconds(200)) {
            return;
        }
        last_ = real;
        shown_ = true;
        // The carriage return and the erase-to-end-of-line come first, so a shorter text leaves no
        // remains of a longer one.
        std::fprintf(stderr, "\r\033[Kvornix run: %.3f s of %.3f s virtual, %llu frames on the wire",
                     double(now) / 1e9, double(duration_) / 1e9, (unsigned long long)frames);
        std::fflush(stderr);
    }

private:
    bool on_;
    hal::Nanoseconds duration_;
    std::chrono::steady_clock::time_point start_, last_{};
    bool shown_ = false;
};

// Runs this long in virtual time say at their start how to stop them.
constexpr hal::Nanoseconds kLongRun = 10 * hal::kSecond;

// Closes the trace file; false, with the reason, when a write to it or the
// close failed.
bool close_trace_file(std::FILE* file, int earlier_error, std::string& error)
{
    // Cleared so that a reason read below comes from the flush or the close and not from some
    // older call.
    errno = 0;
    // The flush stands first in the condition because || would skip it after an earlier error, and
    // the buffered rest of the trace should still be tried.
    bool failed = std::fflush(file) != 0 || earlier_error != 0;
    // The earliest error is kept as the reason: a full disk noticed in mid-run explains more than
    // what the close reports afterwards.
    int reason = earlier_error != 0 ? earlier_error : errno;
    // The stream's error flag also catches a failed write for which no error number was kept; the
    // message then falls back to the general text.
    failed = std::ferror(file) != 0 || failed;
    // fclose() ends the stream even when it fails, so the caller must not touch the file after
    // this function, whatever it returns.
    if (std::fclose(file) != 0) {
        failed = true;
        reason = reason != 0 ? reason : errno;
    }
    if (failed) {
        error = reason != 0 ? std::strerror(reason) : "a write to it failed";
    }
    return !failed;
}

// Gives nullopt both for an empty text and for a bad one, and prints a message only for the bad
// one. The callers therefore test for an empty option first and may take nullopt as an error
// already reported.
std::optional<hal::Nanoseconds> time_option(const std::string& text, const char* name)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::string why;
    auto t = scenario::parse_duration(text, &why);
    if (!t) {
        std::fprintf(stderr, "vornix run: %s: \"%s\" %s (e.g. \"20ms\", \"1.5s\", \"250us\")\n", name,
                     one_line(text).c_str(), why.c_str());
    }
    return t;
}

// At most one output goes to standard output ("-", or the trace printed
// there); the summary then goes to standard error. Empty when that holds,
// else the message naming the outputs that both claim it.
std::string standard_output_claims(const RunCommandOptions& o, bool trace_to_stdout)
{
    std::vector<std::string> claims;
    if (trace_to_stdout) {
        claims.push_back(o.trace_file.empty() ? "the trace (--trace)" : "--trace-file -");
    }
    // An output that was not asked for has an empty path, which is not "-", and so claims nothing.
    for (auto [name, path] : {std::pair{"--timeline", &o.timeline}, {"--json", &o.stats}, {"--pcap", &o.pcap},
                              {"--perfetto", &o.perfetto}}) {
        if (scenario::is_standard_output(*path)) {
            claims.push_back(std::string(name) + " -");
        }
    }
    // One claim is allowed. With --json - and --pcap - the list has two, and the message begins
    // "--json - and --pcap - would share standard output".
    if (claims.size() < 2) {
        return "";
    }
    std::string list;
    for (const std::string& c : claims) {
        list += (list.empty() ? "" : " and ") + c;
    }
    return list + " would share standard output; write all but one to files";
}

// Takes the options by value because it merges the file's output names into them. The order is:
// load, merge, check everything that can be refused, open the trace, prepare, run, close the
// outputs, then judge. Each refusal on the way returns 2.
int run_scenario(RunCommandOptions o)
{
    std::string error;
    auto loaded = scenario::load_scenario(o.file, error);
    if (!loaded) {
        std::fprintf(stderr, "vornix run: %s\n", error.c_str());
        return 2;
    }
    const scenario::Scenario& s = *loaded;
    // The command line wins over the file. From here on o holds the effective names, so the checks
    // below see a "-" from either place.
    auto pick = [](const std::string& command_line, const std::string& file) {
        return command_line.empty() ? file : command_line;
    };
    o.timeline = pick(o.timeline, s.output.timeline);
    o.stats = pick(o.stats, s.output.stats);
    o.pcap = pick(o.pcap, s.output.pcap);
    o.perfetto = pick(o.perfetto, s.output.perfetto);
    o.trace_file = pick(o.trace_file, s.output.trace);

    scenario::TraceFilter filter;
    filter.adapters = o.trace_adapters;
    filter.fold_data = o.fold_data;
    // Dereferenced without a test because the option's IsMember check lets only show, fold and
    // skip through, and the default is show.
    filter.bring_up = *scenario::parse_bring_up(o.bring_up);
    if (!o.trace_from.empty()) {
        auto t = time_option(o.trace_from, "--trace-from");
        if (!t) {
            return 2;
        }
        filter.from = t;
    }
    if (!o.trace_to.empty()) {
        filter.to = time_option(o.trace_to, "--trace-to");
        if (!filter.to) {
            return 2;
        }
    }
    // Equal ends pass, since such a window still holds one instant; a missing end leaves that side
    // open and is not compared.
    if (filter.from && filter.to && *filter.to < *filter.from) {
        std::fprintf(stderr, "vornix run: --trace-to %s comes before --trace-from %s: the window holds nothing\n",
                     o.trace_to.c_str(), o.trace_from.c_str());
        return 2;
    }
    // A misspelt adapter would otherwise give an empty trace with no hint why, so every name must
    // match one that the scenario declares.
    for (const auto& name : filter.adapters) {
        bool known = false;
        for (const auto& a : s.adapters) {
            known = known || a.name == name;
        }
        if (!known) {
            std::fprintf(stderr, "vornix run: --trace-adapter: %s has no adapter named \"%s\"\n", o.file.c_str(),
                         name.c_str());
            return 2;
        }
    }
    // Any option that narrows or places the trace also turns it on, as does a trace file named in
    // the scenario. --trace-fold-data alone does not.
    bool traced = o.trace || !o.trace_file.empty() || !o.trace_adapters.empty() || !o.trace_from.empty() ||
                  !o.trace_to.empty() || o.bring_up_given;
    bool trace_to_stdout = traced && (o.trace_file.empty() || scenario::is_standard_output(o.trace_file));
    if (std::string clash = standard_output_claims(o, trace_to_stdout); !clash.empty()) {
        std::fprintf(stderr, "vornix run: %s\n", clash.c_str());
        return 2;
    }
    // The summary makes way for an output written to standard output.
    bool summary_to_stderr = trace_to_stdout && !o.trace_file.empty();
    // A plain --trace does not move the summary: both go to standard output, the trace first. Only
    // an output explicitly named "-" sends the summary to stderr.
    for (const std::string* path : {&o.timeline, &o.stats, &o.pcap, &o.perfetto}) {
        summary_to_stderr = summary_to_stderr || scenario::is_standard_output(*path);
    }
    std::FILE* summary_out = summary_to_stderr ? stderr : stdout;
    // A capture is binary and would garble a terminal; the test applies only when it was sent to
    // standard output.
    if (scenario::is_standard_output(o.pcap) && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "vornix run: --pcap -: standard output is a terminal; pipe it to a program "
                             "(vornix run FILE --pcap - | tcpdump -r -) or name a file\n");
        return 2;
    }
    std::FILE* trace_out = nullptr;
    if (trace_to_stdout) {
        trace_out = stdout;
    } else if (!o.trace_file.empty()) {
        // Opening with "w" empties an existing file, which is why it waits until the options and
        // the scenario have passed the checks above.
        trace_out = std::fopen(o.trace_file.c_str(), "w");
        if (trace_out == nullptr) {
            std::fprintf(stderr, "vornix run: cannot write the trace to %s: %s\n", o.trace_file.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    // Stays null when no trace was asked for; the code below tests the pointer for that and not
    // the options.
    std::unique_ptr<scenario::TraceWriter> trace;
    if (trace_out != nullptr) {
        trace = std::make_unique<scenario::TraceWriter>(trace_out, filter);
    }

    // Declared before the runner because the progress callback refers to it, so it outlives the
    // runner that calls it.
    ProgressLine progress(!o.quiet, s.duration);
    scenario::RunOptions options;
    options.pcap = o.pcap;
    options.perfetto = o.perfetto;
    options.perfetto_limit = o.perfetto_limit;
    options.pcap_time_zero = o.pcap_time_zero;
    options.cpu = o.cpu;
    // The runner gets a bare pointer; the writer stays owned by this function.
    options.trace = trace.get();
    options.record_timeline = !o.timeline.empty();
    options.progress = [&progress](hal::Nanoseconds now, uint64_t frames) { progress.update(now, frames); };
    // A trace or capture on a pipe whose reader has gone (| head,
    // | tcpdump -c) ends the run too.
    scenario::ScenarioRunner* running = nullptr;
    // The options must be complete before the runner can be built, yet this test asks the runner.
    // It therefore looks through running, captured by reference, which is null until the runner
    // exists. EPIPE counts only for a trace on standard output; with a trace in a file a write
    // error is reported after the run.
    auto reader_gone = [&trace, trace_out, &running] {
        return (trace_out == stdout && trace && trace->write_error() == EPIPE) ||
               (running != nullptr && (running->capture_reader_gone() || running->perfetto_reader_gone()));
    };
    options.stop = [&] { return stop_requested() || reader_gone(); };
    scenario::ScenarioRunner runner(s, options);
    running = &runner;
    // On failure nothing has run, so there is no summary to print and only the reason goes out.
    if (!runner.prepare(error)) {
        std::fprintf(stderr, "vornix run: %s\n", one_line(error).c_str());
        return 2;
    }
    if (!o.quiet && s.duration >= kLongRun) {
        std::fprintf(summary_out,
                     "vornix run: %s s of virtual time take a while; Ctrl-C stops the run and reports what ran\n",
                     scenario::format_number(double(s.duration) / hal::kSecond).c_str());
        std::fflush(summary_out);
    }
    bool whole = runner.run();
    // Asked while the trace writer still exists, since the test reads its error. A stop signal
    // takes precedence: if both happened, the run counts as stopped by the signal and still prints
    // its summary.
    bool output_reader_gone = reader_gone() && !stop_requested();
    progress.clear();
    // The local summary is what gets its verdict changed below, before it is handed to the JSON
    // writer and the printer.
    scenario::RunSummary summary = runner.summary();
    // Every output is closed whole, whether the run ended or was stopped;
    // each one that cannot be written is named, and the run has no verdict.
    std::vector<std::string> unwritten;
    if (!runner.finish_perfetto(error)) {
        unwritten.push_back("the Perfetto trace to " + scenario::output_name(o.perfetto) + ": " + error);
    }
    if (!runner.finish(error)) {
        unwritten.push_back("the capture to " + scenario::output_name(o.pcap) + ": " + error);
    }
    int trace_error = 0;
    // The error is read after finish(), so that a failure while writing the trace's last part
    // counts too.
    if (trace) {
        trace->finish();
        trace_error = trace->write_error();
    }
    // The writer was built on trace_out and goes before that file is closed.
    trace.reset();
    // Standard output is left open, as the summary may still be printed there.
    if (trace_out != nullptr && trace_out != stdout && !close_trace_file(trace_out, trace_error, error)) {
        unwritten.push_back("the trace to " + scenario::output_name(o.trace_file) + ": " + error);
    }
    // Set before the JSON is written, so the summary handed to it carries the verdict. Stopped at
    // 2.5 s of 10 s, the text ends "after 2.50 s of 10 s virtual".
    if (!whole) {
        summary.verdict = std::string("STOPPED by ") +
                          (output_reader_gone ? "the output's reader going away" : stop_signal_name()) + " after " +
                          scenario::format_number(summary.virtual_seconds) + " s of " +
                          scenario::format_number(summary.duration_seconds) + " s virtual";
    }
    if (!o.timeline.empty() && !scenario::write_timeline_svg(runner.timeline(), o.timeline, error)) {
        unwritten.push_back("the timeline to " + scenario::output_name(o.timeline) + ": " + error);
    }
    if (!o.stats.empty() && !scenario::write_stats_json(summary, o.stats, error)) {
        unwritten.push_back("the JSON summary to " + scenario::output_name(o.stats) + ": " + error);
    }
    if (output_reader_gone) {
        // As head or tcpdump -c expect of a writer: no word, status 2.
        return 2;
    }
    for (const std::string& what : unwritten) {
        std::fprintf(stderr, "vornix run: cannot write %s\n", what.c_str());
    }
    // A stopped run keeps its STOPPED verdict; the files that failed have been named on stderr
    // either way.
    if (whole && !unwritten.empty()) {
        summary.verdict = "NO VERDICT: an output could not be written";
    }
    // The first cause that applies decides: a stop, then an unwritten output, then the
    // expectations. A whole run with a failed expectation and an unwritable file exits 2 and not
    // 1, since 1 is kept for a run whose outputs are all there.
    int status = !whole ? stopped_exit_status() : !unwritten.empty() ? 2 : summary.passed ? 0 : 1;
    // Quiet still prints failed expectations, problems and one line with the verdict, so a script
    // sees why a run failed.
    if (o.quiet) {
        for (const auto& c : summary.checks) {
            if (!c.passed) {
                std::fprintf(summary_out, "FAIL  %s: %s: expected %s, got %s\n", c.scope.c_str(), c.key.c_str(),
                             c.expected.c_str(), c.actual.c_str());
            }
        }
        if (!summary.problems.empty()) {
            std::fprintf(summary_out, "problems:\n%s", summary.problems.c_str());
        }
        std::fprintf(summary_out, "%s: %s\n", s.path.c_str(),
                     !summary.verdict.empty() ? summary.verdict.c_str() : summary.passed ? "PASS" : "FAIL");
    } else {
        std::fprintf(summary_out, "%s", scenario::format_summary(summary).c_str());
    }
    return status;
}

// Declares the subcommand and returns the function that runs it once the command line is parsed.
// The options live in a shared_ptr because CLI11 keeps references to the fields after this lambda
// returns; the returned function holds them alive.
const Registration run_command("run", [](CLI::App& app) -> std::function<int()> {
    auto options = std::make_shared<RunCommandOptions>();
    CLI::App* cmd = app.add_subcommand(
        "run", "Runs a scenario file: the machine, its adapters (configuration keywords, boards), bindings, peers "
               "on the segment, faults and events, for a duration of virtual time. Prints per adapter the "
               "driver's statistics, its error log and its losses by cause, and the wire's utilisation; exits 1 "
               "when an expectation of the file fails, 2 when the file is bad or an output cannot be written. Ctrl-C "
               "stops the run and prints what ran.");
    std::string reference = scenario_reference();
    // Cuts the file name off the end to get its directory: "scenarios/README.md" becomes
    // "scenarios/". The reference must end in README.md for this to hold.
    std::string examples = reference.substr(0, reference.size() - std::string("README.md").size());
    cmd->footer("Every key of a scenario file is described in " + reference + "; the files in " + examples +
                " are examples that run in the test suite. An output named - goes to standard output (one "
                "output at most), and the summary then to standard error.");
    cmd->add_option("scenario", options->file, "The scenario file (TOML)")->required()->check(kNotEmpty);
    cmd->add_flag("--trace", options->trace,
                  "Print every port access (time, adapter, port, page, register, value, decoded), the handler "
                  "entries and exits and the frames on the wire, before the summary");
    // An empty name would read as "not given" in run_scenario(), so each output's option carries
    // the kNotEmpty check.
    cmd->add_option("--trace-file", options->trace_file, "Write the trace to this file instead (-: standard output)")
        ->check(kNotEmpty);
    cmd->add_option("--trace-adapter", options->trace_adapters, "Trace only this adapter (may be repeated)");
    cmd->add_option("--trace-from", options->trace_from, "Trace from this virtual time on (e.g. 20ms)");
    cmd->add_option("--trace-to", options->trace_to, "Trace up to this virtual time");
    cmd->add_flag("--trace-fold-data", options->fold_data, "Show each run of data-port accesses as one line");
    cmd->add_option("--trace-bring-up", options->bring_up,
                    "The bring-up before the run's start (negative times): show it, fold it into one line per "
                    "adapter, or skip it")
        ->check(CLI::IsMember({"show", "fold", "skip"}).description(""))
        ->type_name("show|fold|skip")
        ->default_str("show");
    cmd->add_option("--timeline", options->timeline, "Write the timeline of the run to this SVG file")->check(kNotEmpty);
    // Both spellings fill the same field; messages about a clash on standard output use --json.
    cmd->add_option("--json,--stats", options->stats,
                    "Write the summary as JSON to this file (docs/vornix-report.schema.json; --stats is its "
                    "older name)")
        ->type_name("FILE")
        ->check(kNotEmpty);
    cmd->add_option("--pcap", options->pcap,
                    "Capture the segment to this pcap file, stamped from the wall-clock time the run started at")
        ->check(kNotEmpty);
    cmd->add_flag("--pcap-time-zero", options->pcap_time_zero,
                  "The run's start is 1970-01-01 in the capture (the same file on every run)");
    cmd->add_option("--perfetto", options->perfetto,
                    "Write the run as a Chrome Trace Event file for ui.perfetto.dev or chrome://tracing: handlers "
                    "on the processor's track, IRQ lines and ring fill as counters, frames on the wire")
        ->check(kNotEmpty);
    add_number_option(*cmd, "--perfetto-limit", options->perfetto_limit,
                      "Events the Perfetto file holds at most; past them it ends with a note", 1,
                      perfetto::kMostEvents);
    cmd->add_flag("-q,--quiet", options->quiet, "Print only failed expectations and the verdict");
    add_cpu_option(*cmd, options->cpu)->description(
        "Processor of the simulated PC: " + cpu::profile_names() +
        " (ideal: code costs nothing); overrides the file's [machine] cpu; default: the file's, else $VORNIX_CPU, "
        "else " + cpu::default_profile().name);
    return [cmd, options]() {
        // The field holds "show" whether or not the option was typed, so only the count tells that
        // the user asked for it.
        options->bring_up_given = cmd->count("--trace-bring-up") > 0;
        // -1 tells that this subcommand was not the one on the command line.
        return cmd->parsed() ? run_scenario(*options) : -1;
    };
}, StopSignals::Watched);

} // namespace

} // namespace vornix::tool
