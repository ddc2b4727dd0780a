// vornix_soak: the long soak, outside the test suite. Runs a range of seeds
// through the same soak run and the same invariants as the CI soak, each
// seed in a process of its own, several at a time, prints one line per run
// as it ends and a summary of all of them: runs, virtual time, packets
// offered, frames delivered and lost by cause, faults by kind, resets,
// failures. A seed whose process dies (a hang's watchdog aborts it) counts
// as failed; the others report all the same. Exits 1 when a run failed, 2
// on bad options.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tests/soak/removal_run.h"
#include "tests/soak/seed_pool.h"
#include "tests/soak/soak_verdict.h"

namespace vornix::soak {
namespace {

// What the command line sets, one copy for the whole run. Fields that may be fixed or drawn are
// kept as the text the user typed, and are parsed again for each seed in config_for. validate has
// to pass first, because the later parses take success for granted.
struct Options {
    uint32_t first = 1;
    uint32_t last = 100;
    uint64_t frames = 3000;
    unsigned jobs = 1;
    std::string board[2] = {"drawn", "drawn"};  // FORM/LAYOUT or "drawn"
    std::string sizes = "drawn";
    size_t window = 0;                          // 0: drawn
    std::string fault_rate = "drawn";
    bool failures_only = false;
    bool removals = false;                      // a removal run after each soak run
    std::string cpu = "ideal";                  // a profile's name, or "drawn"
};

// ---- Options into a run's configuration --------------------------------------

std::optional<FrameSizes> parse_sizes(const std::string& s)
{
    // Matches against the same names frame_sizes_name gives out, so the option's words and the
    // printed ones cannot drift apart. A new FrameSizes value has to be added to this list before
    // the option accepts it.
    for (FrameSizes f : {FrameSizes::Range, FrameSizes::Shortest, FrameSizes::Longest, FrameSizes::Mixed}) {
        if (s == frame_sizes_name(f)) {
            return f;
        }
    }
    return std::nullopt;
}

// Splits FORM/LAYOUT at the first slash: "isa8/8k" asks board_fitting for "isa8" with "8k". Comes
// back empty when board_fitting knows no such pair, which validate turns into the error message.
std::optional<BoardFitting> parse_board(const std::string& s)
{
    size_t slash = s.find('/');
    // A form on its own gets the 16k layout, so "pccard" and "pccard/16k" mean the same board.
    if (slash == std::string::npos) {
        return board_fitting(s, "16k");
    }
    return board_fitting(s.substr(0, slash), s.substr(slash + 1));
}

// Used for the processor option; the board, sizes and fault rate checks compare with the literal
// "drawn", so the word has to change in both places or in neither.
constexpr const char* kDrawn = "drawn";

// Returns a reference because config_for and removal keep its address in their configuration, so
// the profile has to outlive the run. The lookup by name is dereferenced unchecked: validate has
// already refused names that find_profile does not know.
const cpu::Profile& processor_for(const Options& o, uint32_t seed)
{
    return o.cpu == kDrawn ? drawn_processor(seed) : *cpu::find_profile(o.cpu);
}

// What the options fix replaces what the seed drew; the rest stays drawn.
SoakConfig config_for(const Options& o, uint32_t seed)
{
    // Everything is drawn first and overwritten afterwards, so fixing one option does not shift
    // what the seed draws for the others. A failing seed can be rerun with one thing changed and
    // the rest alike.
    SoakConfig c = SoakConfig::drawn(seed, o.frames);
    c.processor = &processor_for(o, seed);
    for (size_t i = 0; i < 2; i++) {
        if (o.board[i] != "drawn") {
            // The optional is dereferenced without a test, here and for the sizes below. That
            // holds only because main runs validate on the same options before any seed starts.
            c.boards[i] = *parse_board(o.board[i]);
        }
    }
    if (o.sizes != "drawn") {
        c.sizes = *parse_sizes(o.sizes);
    }
    if (o.window != 0) {
        c.window = o.window;
    }
    if (o.fault_rate != "drawn") {
        c.fault_rate = std::stod(o.fault_rate);
    }
    return c;
}

// Beyond this rate resets are asked for faster than one takes, and the
// boards would do nothing but reset (fault_injector.h).
std::string past_what_a_reset_absorbs(double rate)
{
    // A default configuration stands for rate 1, the base that the user's rate multiplies. Both
    // the limit and the mean gap are worked out from it.
    InjectorConfig faults;
    double most = reset_absorbing_rate(faults);
    if (rate <= most) {
        return "";
    }
    // The gap at rate 1, in virtual nanoseconds. Dividing by the rate gives the gap the user asked
    // for: if it were 100 ms at rate 1, rate 20 would ask for a reset every 5 ms.
    double reset_gap = mean_reset_gap(faults);
    char text[400];
    // The highest rate is rounded down to one decimal, not to the nearest. With a limit of 3.27,
    // plain rounding would advise 3.3, which this function would then refuse; floor gives 3.2,
    // which passes.
    std::snprintf(text, sizeof text,
                  "fault rate %g is past what a reset can absorb: a reset would be asked for every %.3g ms on "
                  "average and one takes about %.1f ms, so the boards would do nothing but reset; the highest "
                  "rate is %.1f (resets every %.1f ms at rate 1)",
                  rate, reset_gap / rate / double(hal::kMillisecond), double(kResetTakes) / double(hal::kMillisecond),
                  std::floor(most * 10) / 10, reset_gap / double(hal::kMillisecond));
    return text;
}

// Returns the first problem found as text for the user, or an empty string when the options can be
// used. It runs once in main, before any process is started, so a bad option yields one message
// and not one per seed.
std::string validate(const Options& o)
{
    for (const std::string& b : o.board) {
        if (b != "drawn" && !parse_board(b)) {
            return "unknown board '" + b + "' (FORM[/LAYOUT]: forms isa8 isa16 mca pccard; layouts " +
                   [] {
                       // The layout names are gathered from memory_layouts at the time of the
                       // error, so a layout added there shows up in the message by itself.
                       std::string all;
                       for (const MemoryLayout& l : memory_layouts()) {
                           all += std::string(all.empty() ? "" : " ") + l.name;
                       }
                       return all;
                   }() +
                   "; a PC Card has 16k only)";
        }
    }
    if (o.sizes != "drawn" && !parse_sizes(o.sizes)) {
        return "unknown frame sizes '" + o.sizes + "' (drawn, range, 60, 1514, mixed)";
    }
    if (o.fault_rate != "drawn") {
        char* end = nullptr;
        double rate = std::strtod(o.fault_rate.c_str(), &end);
        // Three ways to fail: nothing was read ("abc"), something is left over ("1.5x"), or the
        // value is out of range. Writing the last test as !(rate >= 0) also catches "nan", which
        // rate < 0 would let through.
        if (end == o.fault_rate.c_str() || *end != '\0' || !(rate >= 0)) {
            return "fault rate '" + o.fault_rate + "' is neither 'drawn' nor a number from 0 up";
        }
        if (std::string past = past_what_a_reset_absorbs(rate); !past.empty()) {
            return past;
        }
    }
    if (o.cpu != kDrawn && cpu::find_profile(o.cpu) == nullptr) {
        return "unknown processor '" + o.cpu + "' (" + cpu::profile_names() + ", or drawn)";
    }
    if (o.first > o.last) {
        return "the first seed is above the last";
    }
    return "";
}

// ---- One process's share ----------------------------------------------------------

// Figures travel from a worker to the parent as one line of numbers.
std::string encode(const SoakFigures& f)
{
    // The order of the numbers is the whole format: twelve run figures, thirteen frame fates, then
    // the fault counts. decode reads them back by position, so a field added or moved here must be
    // added or moved there in the same place.
    std::ostringstream o;
    const FrameFates& x = f.fates;
    o << "#figures " << f.runs << ' ' << f.failed_runs << ' ' << f.stalled_runs << ' ' << f.virtual_time << ' '
      << f.offered << ' ' << f.aborted << ' ' << f.never_on_wire << ' ' << f.delivered << ' ' << f.resets << ' '
      << f.tail_capacity << ' ' << f.removals << ' ' << f.failed_removals;
    for (uint64_t v : {x.on_wire, x.stored, x.missed, x.held_off, x.errored, x.unclassified, x.indicated,
                       x.dropped_rejected_header, x.dropped_receive_error, x.dropped_overwrite, x.dropped_reset,
                       x.dropped_unexplained, x.indicated_unstored}) {
        o << ' ' << v;
    }
    for (uint64_t v : f.faults) {
        o << ' ' << v;
    }
    return o.str();
}

// Reads what encode wrote, in the same order. On false, f may be partly filled, so the caller must
// not use it; run_all hands in a fresh one for each line.
bool decode(const std::string& line, SoakFigures& f)
{
    std::istringstream in(line);
    std::string tag;
    FrameFates& x = f.fates;
    in >> tag >> f.runs >> f.failed_runs >> f.stalled_runs >> f.virtual_time >> f.offered >> f.aborted >>
        f.never_on_wire >> f.delivered >> f.resets >> f.tail_capacity >> f.removals >> f.failed_removals;
    for (uint64_t* v : {&x.on_wire, &x.stored, &x.missed, &x.held_off, &x.errored, &x.unclassified, &x.indicated,
                        &x.dropped_rejected_header, &x.dropped_receive_error, &x.dropped_overwrite,
                        &x.dropped_reset, &x.dropped_unexplained, &x.indicated_unstored}) {
        in >> *v;
    }
    for (uint64_t& v : f.faults) {
        in >> v;
    }
    // Tests fail() and not good(): reading the last number runs into the end of the line and sets
    // the end-of-file bit even when all went well. A line that is too short does set fail.
    return tag == "#figures" && !in.fail();
}

std::string run_line(SoakRun& run, const SoakFigures& f, const std::vector<std::string>& failures)
{
    char head[160];
    // Lost is simply offered minus delivered, whatever the cause: 6000 offered and 5900 delivered
    // prints 100. The split by cause is left to the summary.
    std::snprintf(head, sizeof head, "%s %8.2f s  offered %6llu delivered %6llu lost %5llu faults %5llu resets %3llu  ",
                  failures.empty() ? "ok  " : "FAIL", double(f.virtual_time) / double(hal::kSecond),
                  (unsigned long long)f.offered, (unsigned long long)f.delivered,
                  (unsigned long long)(f.offered - f.delivered), (unsigned long long)run.injector().total(),
                  (unsigned long long)f.resets);
    std::string line = head + run.describe() + "\n";
    if (run.stalled()) {
        line += "    " + run.stall_note() + "\n";
    }
    for (const std::string& why : failures) {
        line += "    " + why + "\n";
    }
    return line;
}

// One soak run: its line and figures.
SoakFigures soak(const Options& o, uint32_t seed, FILE* out)
{
    SoakRun run(config_for(o, seed));
    // run() is skipped when the adapters are not ready, and so is check_run below; a single
    // failure text takes the place of its findings, so such a seed still counts as failed.
    bool finished = run.ready() && run.run();
    std::vector<std::string> failures =
        run.ready() ? check_run(run, finished) : std::vector<std::string>{"the adapters did not come up"};
    SoakFigures f = figures_of(run, !failures.empty());
    if (!o.failures_only || !failures.empty()) {
        std::fputs(run_line(run, f, failures).c_str(), out);
        std::fflush(out);
    }
    return f;
}

// A card pulled during traffic, halted, reinserted: its line and figures.
SoakFigures removal(const Options& o, uint32_t seed, FILE* out)
{
    // Only the processor is taken from the options here. The board, size, window and fault rate
    // options have no effect on a removal run, which draws its setup from the seed.
    RemovalConfig config = RemovalConfig::drawn(seed);
    config.processor = &processor_for(o, seed);
    RemovalOutcome r = run_removal(config);
    SoakFigures f;
    // Counts as a removal and leaves the run count alone, so one seed with both adds one to each.
    // Offered and delivered frames appear in the printed line but are not added to the figures;
    // the virtual time is.
    f.removals = 1;
    f.failed_removals = r.failures.empty() ? 0 : 1;
    f.virtual_time = r.virtual_time;
    if (!o.failures_only || !r.failures.empty()) {
        std::fprintf(out, "%s %8.2f s  removal: seed %u, card pulled at %.3f ms inside %s, beside %s, processor %s; offered %llu delivered %llu\n",
                     r.failures.empty() ? "ok  " : "FAIL", double(r.virtual_time) / double(hal::kSecond), seed,
                     double(config.pull_at) / double(hal::kMillisecond), r.pulled_inside.c_str(),
                     config.other.describe().c_str(), config.processor->name.c_str(), (unsigned long long)r.offered,
                     (unsigned long long)r.delivered);
        for (const std::string& why : r.failures) {
            std::fprintf(out, "    %s\n", why.c_str());
        }
        std::fflush(out);
    }
    return f;
}

// One seed in its own process: its soak run (and removal run), their
// lines, and their figures as the last line.
void work(const Options& o, uint32_t seed, FILE* out)
{
    SoakFigures total = soak(o, seed, out);
    // One machine at a time: the soak run's is gone by now.
    if (o.removals) {
        total += removal(o, seed, out);
    }
    // Written even with failures_only set, since the parent builds its totals from this line
    // alone. It comes after both runs, so a process that dies in the removal run also loses its
    // soak run's figures.
    std::fprintf(out, "%s\n", encode(total).c_str());
    std::fflush(out);
}

// ---- The parent: the seeds' processes, their lines, the summary --------------------

int run_all(const Options& o)
{
    // Never more processes than seeds and never none: 8 jobs for seeds 5-7 become 3, and 0 jobs
    // become 1.
    unsigned jobs = std::max(1u, std::min<unsigned>(o.jobs, o.last - o.first + 1));
    SoakFigures total;
    // The first function does a seed's work in its own process, so nothing it changes in memory
    // reaches total. The second gets the output line by line in the parent: tagged lines are added
    // up, the others are printed at once.
    std::vector<LostSeed> lost = run_seeds(
        o.first, o.last, jobs, [&o](uint32_t seed, FILE* out) { work(o, seed, out); },
        [&total](uint32_t, const std::string& line) {
            SoakFigures f;
            if (line.rfind("#figures", 0) != 0) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            } else if (decode(line, f)) {
                total += f;
            }
        });
    // A seed whose process died took its figures along; it counts as a
    // failed run.
    for (const LostSeed& l : lost) {
        std::printf("FAIL seed %u: no report: its process %s (its own message, if any, is above)\n", l.seed,
                    l.how.c_str());
        // No figures line arrived for this seed, so the run itself is added here too. If 2 of 100
        // seeds die, 98 runs come from figures and 2 from this loop, and the summary still says
        // 100.
        total.runs++;
        total.failed_runs++;
    }
    std::string processor = o.cpu == kDrawn ? "drawn from each seed" : o.cpu;
    std::printf("\n== summary, seeds %u-%u, %u process%s at a time, processor %s\n%s", o.first, o.last, jobs,
                jobs == 1 ? "" : "es", processor.c_str(), format_summary(total).c_str());
    if (!lost.empty()) {
        std::printf("%zu of %u seeds died before reporting; each is counted as a failed run\n", lost.size(),
                    o.last - o.first + 1);
    }
    // Lost seeds need no test of their own, as the loop above has put them among the failed runs.
    return total.failed_runs == 0 && total.failed_removals == 0 ? 0 : 1;
}

} // namespace
} // namespace vornix::soak

int main(int argc, char** argv)
{
    using vornix::soak::Options;
    Options o;
    std::string seeds = "1-100";
    CLI::App app{"The long soak: random traffic both ways under random faults between two simulated Vornix "
                 "boards, seed after seed, each run checked as the CI soak checks it. Anything not fixed by an "
                 "option is drawn from the seed. Each seed runs in a process of its own; one that dies counts as "
                 "a failed run. The faults stop once three quarters of both streams are handed over, or once no "
                 "frame has got through for 5 s (the run then says it stalled under the faults); either way the "
                 "rest of the run is a clean tail in which traffic must flow both ways again."};
    app.add_option("--seeds", seeds, "seed range FIRST-LAST (or one seed)")->capture_default_str();
    app.add_option("--frames", o.frames, "frames per direction in each run")->capture_default_str();
    app.add_option("-j,--jobs", o.jobs, "seeds run at a time, each in a process of its own")->capture_default_str();
    app.add_option("--board0", o.board[0], "left board: drawn, or FORM[/LAYOUT] (isa8/8k, mca/top32k, pccard)")
        ->capture_default_str();
    app.add_option("--board1", o.board[1], "right board, as --board0")->capture_default_str();
    app.add_option("--sizes", o.sizes, "frame sizes: drawn, range, 60, 1514 or mixed")->capture_default_str();
    // The range is checked by CLI11 while parsing, which is why validate does not look at the
    // window.
    app.add_option("--window", o.window, "packets each protocol keeps with the miniport, 1-12; 0: drawn")
        ->check(CLI::Range(0, 12));
    app.add_option("--fault-rate", o.fault_rate,
                   "faults this many times as often as the default, or drawn; at most " +
                       [] {
                           char most[16];
                           // Rounded down just as in the error message, so the help never names a
                           // rate that would be refused.
                           std::snprintf(most, sizeof most, "%.1f",
                                         std::floor(vornix::soak::reset_absorbing_rate({}) * 10) / 10);
                           return std::string(most);
                       }() +
                       ", past which resets come faster than one takes")
        ->capture_default_str();
    app.add_option("--cpu", o.cpu,
                   "the simulated PC's processor: " + vornix::cpu::profile_names() +
                       " (ideal: code costs nothing), or drawn (each seed draws one of them; the seed's other "
                       "draws stay as they are)")
        ->capture_default_str();
    app.add_flag("--failures-only", o.failures_only, "print only the runs that failed, and the summary");
    app.add_flag("--removals", o.removals,
                 "after each soak run, pull a PC Card during traffic (moment, window and the board beside it "
                 "drawn from the seed), halt it, put it back and run traffic again");
    // This macro returns from main itself, for --help as well as for a parse error, so the code
    // below sees only options that parsed.
    CLI11_PARSE(app, argc, argv);

    size_t dash = seeds.find('-');
    try {
        // Without a dash, substr takes the whole text, and "7" runs seed 7 alone. An empty half,
        // as in "5-" or "-5", makes stoul throw and ends in the message below.
        o.first = uint32_t(std::stoul(seeds.substr(0, dash)));
        o.last = dash == std::string::npos ? o.first : uint32_t(std::stoul(seeds.substr(dash + 1)));
    } catch (const std::exception&) {
        std::fprintf(stderr, "vornix_soak: --seeds takes FIRST-LAST, e.g. 1-500\n");
        return 2;
    }
    // Must stay ahead of run_all, whose workers dereference the parsed options unchecked.
    if (std::string problem = vornix::soak::validate(o); !problem.empty()) {
        std::fprintf(stderr, "vornix_soak: %s\n", problem.c_str());
        return 2;
    }
    return vornix::soak::run_all(o);
}
