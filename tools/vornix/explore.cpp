// vornix explore: every handler path that runs with the card unmasked, run
// once per point where an interrupt can be taken (after each port access,
// and on a period processor at the end of each charge of its code) with an
// interrupt's event raised there; prints how many schedules each path has
// and whether all of them held.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "host/explore/explorer.h"
#include "tools/vornix/command_registry.h"
#include "tools/vornix/cpu_option.h"

namespace vornix::tool {

namespace {

// Registers the explore subcommand and runs it. The registration callback builds the options and
// hands back a closure, which the program calls after parsing; it yields -1 if another command was
// given, otherwise the result of run_explore. That function checks the path name, picks the
// processor profile, then walks the standard paths and the events of each, printing one table row
// per pair. The results are folded into one flag that decides between exit status 0 and 1, while
// an unknown path name gives 2.
struct ExploreOptions {
    std::string path;  // empty: every path
    bool verbose = false;
    std::string cpu;   // empty: ideal
};

// Compares whole ids, case included, so a prefix of a path's name is not accepted.
bool known_path(const std::string& id)
{
    for (const explore::Path& path : explore::standard_paths()) {
        if (path.id == id) {
            return true;
        }
    }
    return false;
}

// The separator goes in front of an entry once the list holds something, so ids a, b and c give
// "a, b, c" with nothing trailing. No paths give an empty string.
std::string path_list()
{
    std::string list;
    for (const explore::Path& path : explore::standard_paths()) {
        list += (list.empty() ? "" : ", ") + path.id;
    }
    return list;
}

int run_explore(const ExploreOptions& o)
{
    // Must come before the loop: there an unknown name would skip every path, leave all_passed
    // true and end with status 0.
    if (!o.path.empty() && !known_path(o.path)) {
        std::string why = o.path == "lookahead" ? " (setting the lookahead only stores it: no port access for an "
                                                  "interrupt to come between)"
                                                : "";
        std::fprintf(stderr, "vornix explore: no path named '%s'%s; the paths are: %s\n", o.path.c_str(), why.c_str(),
                     path_list().c_str());
        return 2;
    }
    const cpu::Profile& processor = checker_profile(o.cpu);
    std::printf("processor %s\n", processor.name.c_str());
    // Starts true and can only turn false; a failing row does not end the loops, so the rows after
    // it are still run and printed.
    bool all_passed = true;
    std::printf("%-20s %-22s %9s %8s %9s %6s %5s %7s\n", "path", "event", "accesses", "charges", "schedules", "taken",
                "lost", "result");
    for (const explore::Path& path : explore::standard_paths()) {
        if (!o.path.empty() && path.id != o.path) {
            continue;
        }
        for (explore::Event event : path.events) {
            explore::Outcome r = explore::explore(path, event, processor);
            std::printf("%-20s %-22s %9llu %8llu %9llu %6llu %5llu %7s\n", path.id.c_str(), explore::event_name(event),
                        (unsigned long long)r.accesses, (unsigned long long)r.charges, (unsigned long long)r.schedules,
                        (unsigned long long)r.taken, (unsigned long long)r.lost,
                        r.passed() ? "passed" : "FAILED");
            // The points are listed only for a mixed outcome. If the event was taken everywhere or
            // lost everywhere, the taken and lost columns already tell it all.
            if (o.verbose && r.lost > 0 && r.taken > 0) {
                std::printf("    taken at point");
                for (uint64_t k : r.taken_after) {
                    std::printf(" %llu", (unsigned long long)k);
                }
                std::printf("; lost at every other\n");
            }
            // A failed row prints its findings even without --verbose.
            if (o.verbose || !r.passed()) {
                for (const std::string& f : r.failures) {
                    std::printf("    %s\n", f.c_str());
                }
            }
            all_passed = all_passed && r.passed();
        }
    }
    std::printf("%s\n", all_passed ? "explore: every schedule passed" : "explore: FAILED");
    return all_passed ? 0 : 1;
}

// The options are held by shared_ptr because the parser writes into them after this callback has
// returned, and the closure reads them later still.
const Registration explore_command("explore", [](CLI::App& app) -> std::function<int()> {
    auto options = std::make_shared<ExploreOptions>();
    CLI::App* cmd = app.add_subcommand(
        "explore", "Runs each send, set and reset path once per port access with an interrupt (a frame "
                   "arriving, the transmission ending) raised right after it, on a fresh machine each time, "
                   "and checks card, record, wire and indications against the unpreempted run. On a processor "
                   "whose code costs time (--cpu) the interrupt is also raised where each charge of the path's "
                   "code ends (each HAL routine's, each wrapper call's, the handler's call and return), where "
                   "the machine takes interrupts too. Prints the schedules of each path; exits 1 if any "
                   "failed.");
    cmd->add_option("--path", options->path, "Only this path: " + path_list());
    cmd->add_flag("-v,--verbose", options->verbose,
                  "Also print at which points a partly lost event was taken, and what failed schedules found");
    add_checker_cpu_option(*cmd, options->cpu);
    return [cmd, options]() { return cmd->parsed() ? run_explore(*options) : -1; };
});

} // namespace

} // namespace vornix::tool
