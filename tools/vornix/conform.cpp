// vornix conform: the driver's conformance run on the simulated PC, cases in
// the manner of the platform's LAN tests (send/receive matrix, send and
// reply, stress, information requests, reset and halt in mid-traffic).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "tools/vornix/command_registry.h"
#include "tools/vornix/conform/conformance.h"
#include "tools/vornix/cpu_option.h"
#include "tools/vornix/number_option.h"
#include "tools/vornix/scenario/output_file.h"
#include "tools/vornix/stop_signal.h"

namespace vornix::tool {

namespace {

struct ConformOptions {
    conform::Plan plan;
    std::string json;  // "-": standard output
    std::vector<std::string> groups;
    std::string cpu;   // empty: ideal
};

// Returns 0 when the cases all passed, 1 when one failed, 2 when the JSON file could not be
// written, and stopped_exit_status() after a stop signal. The write comes before the check for a
// stop, so a failed write gives 2 even in a stopped run.
int run_conform(const ConformOptions& o)
{
    // With the JSON on standard output the table goes to standard error.
    FILE* table = o.json == "-" ? stderr : stdout;
    auto start = std::chrono::steady_clock::now();
    std::vector<conform::CaseResult> results;
    conform::print_heading(table, o.plan);
    conform::run_groups(
        o.plan, o.groups,
        [&](conform::CaseResult r) {
            // The row is printed as soon as its case ends, and before the result is moved from on
            // the next line.
            conform::print_row(table, r);
            results.push_back(std::move(r));
        },
        stop_requested);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    conform::print_summary(table, results, seconds);
    if (stop_requested()) {
        std::fprintf(table, "stopped by %s after %zu cases; the cases not run are not in the results\n",
                     stop_signal_name(), results.size());
    }
    if (!o.json.empty()) {
        std::string text =
            conform::results_json(o.plan, results, seconds, stop_requested() ? stop_signal_name() : "");
        if (o.json == "-") {
            std::fputs(text.c_str(), stdout);
        } else if (std::string error; !scenario::write_text_file(o.json, text, error)) {
            std::fprintf(stderr, "vornix conform: cannot write the results to %s: %s\n", o.json.c_str(),
                         error.c_str());
            return 2;
        }
    }
    // Has to come before the verdict: all_of looks only at the cases that ran and is true for an
    // empty list, so a run stopped early could otherwise exit with 0.
    if (stop_requested()) {
        return stopped_exit_status();
    }
    bool all = std::all_of(results.begin(), results.end(), [](const conform::CaseResult& r) { return r.passed; });
    return all ? 0 : 1;
}

std::string group_list()
{
    std::string text;
    for (const conform::Group& g : conform::groups()) {
        // Pads the name to 18 columns: a name of 6 letters gets 12 spaces. The cap of 17 leaves at
        // least one space after a longer name and keeps the unsigned subtraction from wrapping.
        text += std::string("  ") + g.name + std::string(18 - std::min<size_t>(17, std::strlen(g.name)), ' ') +
                g.description + "\n";
    }
    return text;
}

// Constructing this object at program start only stores the lambda; the options are added when the
// lambda is called with the app. Watched, because run_conform polls stop_requested().
const Registration conform_command("conform", [](CLI::App& app) -> std::function<int()> {
    // Shared, because CLI11 writes into these fields during parsing, after this setup has
    // returned. The returned lambda holds a copy of the pointer and so keeps them alive.
    auto o = std::make_shared<ConformOptions>();
    CLI::App* cmd = app.add_subcommand(
        "conform", "The driver's conformance run: a send/receive matrix, send and reply, stress with resets, "
                   "every information request with short, exact and long buffers, and resets and halts in "
                   "mid-traffic, each case on a fresh simulated PC with 8-bit and 16-bit boards. Prints a table "
                   "of cases with pass or fail and the reason; exits 0 only when every case passes.");
    cmd->add_flag("--quick", o->plan.quick,
                  "The quick form (CI): every dimension at its edges and a few points between");
    cmd->add_option("--json", o->json, "Also write the results as JSON to FILE; - writes them to standard output "
                                       "and the table to standard error")
        ->type_name("FILE|-");
    cmd->add_option("--group", o->groups, "Run only these groups (repeat or separate with commas)")
        ->delimiter(',')
        ->type_name("NAME")
        ->check([](const std::string& name) {
            // A CLI11 check accepts a value by returning an empty string; other text is the error
            // shown to the user.
            for (const conform::Group& g : conform::groups()) {
                if (name == g.name) {
                    return std::string();
                }
            }
            return "there is no group \"" + name + "\"; the groups are listed below";
        });
    add_number_option(*cmd, "--seed", o->plan.seed, "Seed of the random sizes, chains and times", 0, UINT32_MAX);
    add_checker_cpu_option(*cmd, o->cpu);
    cmd->footer("Groups:\n" + group_list());
    return [cmd, o]() {
        // -1 tells the caller that this subcommand was not the one given.
        if (!cmd->parsed()) {
            return -1;
        }
        // Looked up only now, since the option's text is not filled in until the command line has
        // been parsed.
        o->plan.processor = &checker_profile(o->cpu);
        return run_conform(*o);
    };
}, StopSignals::Watched);

} // namespace

} // namespace vornix::tool
