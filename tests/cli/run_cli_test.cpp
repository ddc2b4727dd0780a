// vornix run seen from outside: exit status 0, 1 or 2, one clear line for a
// bad file, the outputs it writes, and help that points to the key reference.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "host/net/pcap_capture.h"
#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

// Runs the vornix program as a child process and judges it from outside, by its exit status, its
// two output streams and the files it leaves. Tests write small TOML scenarios through
// scenario_file(), whose names carry the process id so that parallel test processes keep apart,
// and remove them at the end. kGood is the shared passing scenario, which tests extend at its end
// or alter by replacing a piece. Refused commands go through expect_refused(), while later tests
// pick times, order and counts out of the printed text with regular expressions.
std::string scenario_file(const char* name, const std::string& text)
{
    std::string path = (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
    std::ofstream(path) << text;
    return path;
}

// Five frames at 1000 a second fit into the 10 ms, so the expectation holds. The text is twelve
// lines long and ends inside the [[peer]] table: keys appended to it belong to the peer unless a
// new table header comes first, and positions expected in error messages count on that length.
constexpr const char* kGood = R"(duration = "10ms"
[[adapter]]
name = "a"
[[adapter.binding]]
kind = "recording"
expect = { delivered = 5 }
[[peer]]
name = "p"
kind = "source"
destination = "a"
frames = 5
rate = 1000
)";

TEST(RunProgram, ExitStatusTellsPassFailAndBadFile)
{
    std::string good = scenario_file("good.toml", kGood);
    ProgramRun pass = run_vornix({"run", good});
    EXPECT_EQ(pass.exit_status, 0) << pass.out << pass.err;
    EXPECT_NE(pass.out.find("result: PASS"), std::string::npos) << pass.out;
    EXPECT_EQ(pass.err, "") << "no progress line when stderr is not a terminal";

    // The source sends five frames, so a minimum of six fails by one. A failed expectation gives
    // status 1, and its line is printed even with --quiet.
    std::string failing = scenario_file("failing.toml", std::string(kGood) + "[expect]\nwire_frames_min = 6\n");
    ProgramRun fail = run_vornix({"run", "--quiet", failing});
    EXPECT_EQ(fail.exit_status, 1) << fail.out << fail.err;
    EXPECT_NE(fail.out.find("FAIL  run: wire_frames_min: expected at least 6, got 5"), std::string::npos) << fail.out;

    std::string bad = scenario_file("bad.toml", "colour = \"red\"\n" + std::string(kGood));
    ProgramRun refused = run_vornix({"run", bad});
    EXPECT_EQ(refused.exit_status, 2);
    // The whole of stderr is compared, with the list of known keys in its order, so a new
    // top-level key in the program has to be added here too.
    EXPECT_EQ(refused.err, "vornix run: " + bad + ":1:1: colour: unknown key (known here: description, duration, "
                           "machine, adapter, peer, fault, random_faults, event, output, expect)\n");
    EXPECT_EQ(refused.out, "");
    for (const auto& f : {good, failing, bad}) {
        std::filesystem::remove(f);
    }
}

TEST(RunProgram, WritesStatsTimelineAndCaptureAndTracesOneAdapter)
{
    std::string good = scenario_file("outputs.toml", kGood);
    // Names built on the scenario's path carry the process id as well.
    std::string stats = good + ".json", timeline = good + ".svg", pcap = good + ".pcap";
    ProgramRun run = run_vornix({"run", good, "--stats", stats, "--timeline", timeline, "--pcap", pcap, "--trace",
                                 "--trace-adapter", "a", "--trace-from", "0", "--trace-fold-data"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find(">> deferred handler"), std::string::npos);
    EXPECT_NE(run.out.find("R16 DATA   x"), std::string::npos);
    for (const auto& f : {stats, timeline, pcap}) {
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
        // A pcap file header alone is 24 bytes, so a capture with no frames in it would not pass
        // this.
        EXPECT_GT(std::filesystem::file_size(f), 100u) << f;
        std::filesystem::remove(f);
    }
    // A name that the scenario does not have counts as a bad command, with status 2, not as a
    // failed run.
    ProgramRun unknown = run_vornix({"run", good, "--trace-adapter", "zz"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_NE(unknown.err.find("has no adapter named \"zz\""), std::string::npos) << unknown.err;
    std::filesystem::remove(good);
}

// One adapter with a recording binding and a source sending to it at line
// rate; the file's duration goes in front.
constexpr const char* kLineRateSource = R"([[adapter]]
name = "a"
[[adapter.binding]]
kind = "recording"
[[peer]]
name = "p"
kind = "source"
destination = "a"
)";

// With 1000-byte frames its capture, trace and timeline are each far larger
// than the file size limit below.
const std::string kBusy =
    "duration = \"100ms\"\n" + std::string(kLineRateSource) + "sizes = [{ size = 1000, weight = 1 }]\n";

// Runs vornix with files limited to 16 KiB and SIGXFSZ ignored: a write past
// the limit fails (EFBIG) in the middle of the run, as on a disk that fills.
ProgramRun run_vornix_with_small_files(const std::vector<std::string>& args)
{
    // The word "bash" fills $0, so "$@" begins with the program's path. bash counts ulimit -f in
    // units of 1024 bytes, which makes 16 mean 16 KiB. An ignored signal stays ignored across
    // exec, and exec lets the program's own exit status reach the caller.
    std::vector<std::string> shell{"-c", "trap '' XFSZ; ulimit -f 16; exec \"$@\"", "bash", vornix_path()};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_program("/bin/bash", shell);
}

// The scenario may be fine, but a run whose output is incomplete must end with status 2, name the
// output and the system's reason, and print no PASS.
TEST(RunProgram, AnOutputThatCannotBeWrittenIsNamedAndGivesNoVerdict)
{
    std::string good = scenario_file("unwritable.toml", kGood);
    std::string busy = scenario_file("unwritable-busy.toml", kBusy);
    std::string big = good + ".big";
    struct Case {
        std::string option, path;
        // Selects the limited runner and kBusy together: the limit matters only if the output
        // grows past it.
        bool small_files;
        std::string says;
    };
    // /dev/full can be opened and then refuses the data written to it, while a path in a missing
    // directory cannot be opened at all. The cases with big get through the start and fail once
    // the file has reached the limit.
    const Case cases[] = {
        {"--pcap", "/dev/full", false, "the capture to /dev/full: No space left on device"},
        {"--pcap", "/nonexistent/x.pcap", false, "the capture to /nonexistent/x.pcap: No such file or directory"},
        {"--pcap", big, true, "the capture to " + big + ": File too large"},
        {"--stats", "/dev/full", false, "the JSON summary to /dev/full: No space left on device"},
        {"--stats", "/nonexistent/x.json", false, "the JSON summary to /nonexistent/x.json: No such file or directory"},
        {"--timeline", "/dev/full", false, "the timeline to /dev/full: No space left on device"},
        {"--timeline", big, true, "the timeline to " + big + ": File too large"},
        {"--trace-file", "/dev/full", false, "the trace to /dev/full: No space left on device"},
        {"--trace-file", "/nonexistent/x.txt", false, "the trace to /nonexistent/x.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"run", c.small_files ? busy : good, c.option, c.path};
        ProgramRun run = c.small_files ? run_vornix_with_small_files(args) : run_vornix(args);
        EXPECT_EQ(run.exit_status, 2) << c.option << " " << c.path << ": " << run.out << run.err;
        EXPECT_NE(run.err.find("vornix run: cannot write " + c.says), std::string::npos) << c.option << run.err;
        EXPECT_EQ(run.out.find("PASS"), std::string::npos) << c.option << " " << c.path << ": " << run.out;
        // Two cases share this file, so it goes after each one; removing a file that is not there
        // is no error.
        std::filesystem::remove(big);
    }
    std::filesystem::remove(good);
    std::filesystem::remove(busy);
}

TEST(RunProgram, SignalStopsTheRunReportsWhatRanAndClosesItsOutputs)
{
    // An hour of virtual time at line rate keeps the run going until the signal arrives; a run
    // that ended first would print no STOPPED line.
    std::string endless = scenario_file("endless.toml", "duration = \"3600s\"\n" + std::string(kLineRateSource));
    std::string pcap = endless + ".pcap", stats = endless + ".json";
    for (int signal_number : {SIGINT, SIGTERM}) {
        ProgramOptions interrupt;
        interrupt.signal_to_send = signal_number;
        // The signal is tied to the program's own hint plus a further 200 ms, so that the run is
        // under way and has frames to report.
        interrupt.signal_when_out_has = "Ctrl-C stops the run";
        interrupt.signal_after = std::chrono::milliseconds(200);
        interrupt.timeout = std::chrono::seconds(60);
        ProgramRun run = run_vornix({"run", endless, "--pcap", pcap, "--stats", stats}, interrupt);
        ASSERT_FALSE(run.signalled) << "killed by signal " << run.signal;
        // The program has to catch the signal and exit by itself with the shell's convention: 130
        // for SIGINT (2), 143 for SIGTERM (15).
        EXPECT_EQ(run.exit_status, 128 + signal_number) << run.out << run.err;
        std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(run.out.find("result: STOPPED by " + name + " after "), std::string::npos) << run.out;
        std::smatch wire;
        ASSERT_TRUE(std::regex_search(run.out, wire, std::regex("wire: frames ([0-9]+)"))) << run.out;
        uint64_t frames = std::stoull(wire[1]);
        EXPECT_GT(frames, 0u);
        // The capture is whole and holds exactly the frames of the summary.
        std::vector<net::CapturedFrame> captured;
        std::string error;
        ASSERT_TRUE(net::read_pcap(pcap, captured, error)) << error;
        // A capture cut short, or one that still held frames the summary leaves out, would differ
        // in number.
        EXPECT_EQ(captured.size(), frames);
        std::ifstream json(stats);
        // The extra parentheses around the first argument keep this from being read as a function
        // declaration.
        std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
        // The search text has no closing quote, because the verdict may go on after the signal's
        // name.
        EXPECT_NE(text.find("\"verdict\": \"STOPPED by " + name), std::string::npos) << text;
    }
    // Removed only after both signals, so the SIGTERM run has to replace the files that the SIGINT
    // run left.
    for (const auto& f : {endless, pcap, stats}) {
        std::filesystem::remove(f);
    }
}

// Settings that cannot happen are refused with one line that says where.
// A command that must be refused: status 2, one line on stderr that says
// this, nothing on stdout.
struct Refusal {
    std::vector<std::string> args;
    // Looked for anywhere in stderr, so a part of the message is enough.
    std::string says;
};

void expect_refused(const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        ProgramRun run = run_vornix(c.args);
        EXPECT_EQ(run.exit_status, 2) << c.says << run.out;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << "want: " << c.says << "\ngot: " << run.err;
        // Counts line breaks, so a message that echoed a raw line break from the file would count
        // as two lines and fail.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(RunProgram, ImpossibleSettingsAreRefused)
{
    std::string late_stop = scenario_file("late-stop.toml", std::string(kGood) + "start = \"5ms\"\nstop = \"1ms\"\n");
    // The event is legal in itself, but its 20 ms lie beyond the 10 ms that kGood runs.
    std::string late_event =
        scenario_file("late-event.toml", std::string(kGood) + "[[event]]\nat = \"20ms\"\naction = \"halt\"\nadapter = \"a\"\n");
    std::string good = scenario_file("window.toml", kGood);
    // The two demo cases give --size once before and once after the option it conflicts with.
    const std::vector<Refusal> cases = {
        {{"run", late_stop}, late_stop + ":14:8: peer[0].stop: 1ms is not after start (5ms)"},
        {{"run", late_event}, late_event + ":14:6: event[0].at: 20ms is after the run's end (duration 10ms)"},
        {{"run", good, "--trace-from", "3ms", "--trace-to", "1ms"}, "--trace-to 1ms comes before --trace-from 3ms"},
        {{"demo", "--size", "100", "--min-size", "60"}, "vornix demo: --size gives every frame one size; give it "
                                                        "or --min-size, not both"},
        {{"demo", "--max-size", "200", "--size", "100"}, "give it or --max-size, not both"},
    };
    expect_refused(cases);
    for (const auto& f : {late_stop, late_event, good}) {
        std::filesystem::remove(f);
    }
}

// Values that cannot mean anything are refused in one line, whatever the
// file echoes back; times take spaces around their parts, all alike.
TEST(RunProgram, NonsenseIsRefusedInOneLine)
{
    // Replaces the first occurrence in a copy of kGood. The text to replace must be there:
    // otherwise find() gives npos and replace() throws.
    auto with = [](const std::string& from, const std::string& to) {
        std::string text = kGood;
        return text.replace(text.find(from), from.size(), to);
    };
    // The changed line reads expect = { corrupt = 1.5 }, the sixth of the file, with the number at
    // column 22; the message must point there.
    std::string fraction = scenario_file("fraction.toml", with("delivered = 5", "corrupt = 1.5"));
    // Placed above the binding's header, the expectation falls into the [[adapter]] table, so the
    // message says adapter[0].expect and not binding[0].expect.
    std::string missed = scenario_file("missed.toml", with("[[adapter.binding]]", "expect = { board_missed_min = 1.5 }\n"
                                                                                  "[[adapter.binding]]"));
    std::string fine = scenario_file("fine.toml", std::string(kGood) + "[[event]]\nat = \"0.0000001ns\"\n"
                                                                      "action = \"reset\"\nadapter = \"a\"\n");
    // The \n here is a real line break inside a TOML multi-line string. The message has to show it
    // escaped, as record\ning, to stay on one line.
    std::string lines = scenario_file("lines.toml", with("kind = \"recording\"", "kind = \"\"\"record\ning\"\"\""));
    // Serves twice: as a valid file for the refusals that come from options, and in a run of its
    // own that shows the spaces are accepted.
    std::string good = scenario_file("spaced.toml", with("duration = \"10ms\"", "duration = \"  10 ms \""));
    // An empty --stats is reported as --json, so the two are names for one option.
    const std::vector<Refusal> cases = {
        {{"run", fraction}, fraction + ":6:22: adapter[0].binding[0].expect.corrupt: 1.5 is not a whole number: "
                                       "corrupt is a count"},
        {{"run", missed}, "adapter[0].expect.board_missed_min: 1.5 is not a whole number: board_missed is a count"},
        {{"run", fine}, "event[0].at: \"0.0000001ns\" is finer than the clock's 1 ns"},
        {{"run", lines}, "adapter[0].binding[0].kind: \"record\\ning\" is not one of: traffic, recording, lwip"},
        {{"run", good, "--trace-from", "0.5ns"}, "vornix run: --trace-from: \"0.5ns\" is finer than the clock's 1 ns"},
        {{"run", good, "--stats", ""}, "vornix run: --json: an empty name"},
        {{"run", good, "--pcap", ""}, "vornix run: --pcap: an empty name"},
        {{"demo", "--pcap", ""}, "vornix demo: --pcap: an empty name"},
    };
    expect_refused(cases);
    ProgramRun spaced = run_vornix({"run", good});
    EXPECT_EQ(spaced.exit_status, 0) << spaced.out << spaced.err;
    // The padded "  10 ms " must come out as exactly 10 ms, printed in seconds.
    EXPECT_NE(spaced.out.find("0.010000 s virtual"), std::string::npos) << spaced.out;
    for (const auto& f : {fraction, missed, fine, lines, good}) {
        std::filesystem::remove(f);
    }
}

// An event with every repeats: three resets five milliseconds apart.
TEST(RunProgram, ARepeatedEventRunsEachTime)
{
    std::string file = scenario_file("repeat.toml", R"(duration = "20ms"
[[adapter]]
name = "a"
expect = { resets = 3 }
[[event]]
at = "2ms"
every = "5ms"
count = 3
action = "reset"
adapter = "a"
)");
    // The processor free of cost: the handler is entered at the event's time.
    ProgramRun run = run_vornix({"run", file, "--trace", "--cpu", "ideal"});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    // Captures the whole microseconds of each reset marker of adapter a and leaves the fraction
    // out, so 2 ms reads as 2000. The line break in front ties the match to the start of a line.
    std::regex reset_marker(R"(\n\s+([0-9]+)\.[0-9]+ us  a\s+>> reset)");
    std::vector<std::string> at;
    // A default-constructed iterator marks the end of the matches.
    for (std::sregex_iterator m(run.out.begin(), run.out.end(), reset_marker), end; m != end; ++m) {
        at.push_back((*m)[1]);
    }
    // The start at 2 ms plus two steps of 5 ms gives 2, 7 and 12 ms. The full list is compared, so
    // a missing or a fourth reset fails too, although the run lasts 20 ms.
    EXPECT_EQ(at, (std::vector<std::string>{"2000", "7000", "12000"})) << run.out.substr(0, 400);
    std::filesystem::remove(file);
}

// Bindings that start at the same time take turns: each has made its first
// send before any makes its second, whatever their order in the file.
TEST(RunProgram, BindingsThatStartTogetherBeginTogether)
{
    std::string text = "duration = \"100ms\"\n";
    const char* names[] = {"alpha", "bravo", "charlie"};
    // Each adapter gets its own resources: ports 0x300, 0x320 and 0x340, interrupts 3, 5 and 7.
    // Only bravo has a board line, so the three are not alike.
    for (int i = 0; i < 3; i++) {
        char adapter[256];
        // snprintf cuts text that does not fit without stopping the test; the longest piece here
        // is below 200 characters, so raise the buffer when adding much to it.
        std::snprintf(adapter, sizeof adapter,
                      "[[adapter]]\nname = \"%s\"\nconfig = { IoBaseAddress = 0x%x, InterruptNumber = %d }\n%s"
                      "[[adapter.binding]]\nkind = \"traffic\"\ndestination = \"sink\"\nframes = 20\n",
                      names[i], 0x300 + 0x20 * i, 3 + 2 * i, i == 1 ? "board = { slot = 8 }\n" : "");
        text += adapter;
    }
    // Three adapters with 20 frames each make the 60 that the sink must verify.
    text += "[[peer]]\nname = \"sink\"\nkind = \"sink\"\nexpect = { verified = 60 }\n";
    std::string file = scenario_file("together.toml", text);
    ProgramRun run = run_vornix({"run", file, "--trace", "--trace-from", "0"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    std::regex send_marker(R"(\n\s+[0-9.]+ us  (\w+)\s+>> send)");
    // The adapter's name for each send marker, in the order of the trace.
    std::vector<std::string> order;
    for (std::sregex_iterator m(run.out.begin(), run.out.end(), send_marker), end; m != end; ++m) {
        order.push_back((*m)[1]);
    }
    // Makes sure that second sends are in the trace as well, and that the range of three taken
    // below exists.
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"alpha", "bravo", "charlie"}));
    std::filesystem::remove(file);
}

// The driver completes a send before its frame is on the wire; a reset
// drops what its slots held. Every completed send is accounted for: on the
// wire, dropped by a reset, or still in card memory at the end; and the
// receiving stream misses exactly the failed and the dropped ones.
TEST(RunProgram, SendsDroppedByAResetAreCountedByTheirCause)
{
    // With code free the resets find frames in the slots (a period PC's
    // slower sends leave them empty at these resets' times).
    ProgramRun run = run_vornix({"run", VORNIX_SOURCE_DIR "/scenarios/reset_under_load.toml", "--cpu", "ideal"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    std::smatch m;
    // Group 1 only skips lines, as few as possible, from the heading of adapter left to its send
    // figures, so the numbers start at group 2.
    ASSERT_TRUE(std::regex_search(run.out, m,
                                  std::regex("adapter left .*\n(.*\n)*?  sends completed ([0-9]+): on the wire ([0-9]+), "
                                             "dropped from the slots by a reset ([0-9]+), in card memory at the end "
                                             "([0-9]+)\n  binding binding0 \\(traffic\\): sent [0-9]+, send_ok ([0-9]+), "
                                             "send_failed ([0-9]+)")))
        << run.out;
    uint64_t completed = std::stoull(m[2]), wire = std::stoull(m[3]), dropped = std::stoull(m[4]),
             in_card = std::stoull(m[5]), send_ok = std::stoull(m[6]), failed = std::stoull(m[7]);
    // Two separate counts of the same sends: the adapter's summary and the binding's own figures.
    EXPECT_EQ(completed, send_ok);
    // Without a dropped frame the sums below would hold without testing what a reset does.
    EXPECT_GT(dropped, 0u);
    // For example, 100 completed with 95 on the wire and 4 dropped leaves 1 that must still be in
    // card memory.
    EXPECT_EQ(completed, wire + dropped + in_card);
    EXPECT_NE(run.out.find("dropped from the slots by a reset " + std::to_string(dropped)),
              std::string::npos);
    std::smatch right;
    ASSERT_TRUE(std::regex_search(run.out, right, std::regex("adapter right (.*\n)*?  binding binding0 .*lost ([0-9]+)")));
    // Failed sends never became completed ones, so they are added to the dropped ones. Frames
    // still in card memory at the end are not part of the receiver's loss. Group 1 skips lines
    // here as well, so the number is group 2.
    EXPECT_EQ(std::stoull(right[2]), failed + dropped) << run.out;
}

// "-" is standard output for every output; the summary then goes to
// standard error, and no file named "-" appears.
TEST(RunProgram, DashIsStandardOutputForEveryOutput)
{
    // The program is started inside this directory, so a file wrongly named "-" would turn up here
    // and nowhere else.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-dash");
    std::filesystem::create_directories(dir);
    std::string good = scenario_file("dash.toml", kGood);
    struct Case {
        std::vector<std::string> option;
        std::string starts;  // what standard output begins with
    };
    // An empty beginning matches any output; what --trace-file writes is checked after the loop.
    // The pcap case wants the magic number that opens such a file.
    const Case cases[] = {
        {{"--stats", "-"}, "{"},
        {{"--timeline", "-"}, "<svg"},
        {{"--trace-file", "-"}, ""},
        {{"--pcap", "-"}, std::string("\xd4\xc3\xb2\xa1", 4)},
    };
    for (const Case& c : cases) {
        std::string command = "cd " + dir.string() + " && exec " + vornix_path() + " run " + good;
        for (const std::string& word : c.option) {
            command += " " + word;
        }
        // Through cat, standard output is a pipe and cannot be rewound, so an output has to be
        // written from front to back.
        ProgramRun run = run_program("/bin/sh", {"-c", command + " | cat"});
        EXPECT_EQ(run.exit_status, 0) << c.option[0] << run.err;
        EXPECT_EQ(run.out.rfind(c.starts, 0), 0u) << c.option[0] << ": " << run.out.substr(0, 80);
        EXPECT_EQ(run.out.find("result: PASS"), std::string::npos) << c.option[0] << ": summary on stdout";
        // The verdict is not lost when an output takes its place; it has to appear on the other
        // stream.
        EXPECT_NE(run.err.find("result: PASS"), std::string::npos) << c.option[0] << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "-")) << c.option[0];
    }
    ProgramRun trace = run_vornix({"run", good, "--trace-file", "-"});
    EXPECT_NE(trace.out.find(">> deferred handler"), std::string::npos) << trace.out.substr(0, 200);

    // Two outputs cannot share it.
    for (const std::vector<std::string>& both :
         {std::vector<std::string>{"--stats", "-", "--timeline", "-"}, {"--trace", "--stats", "-"}}) {
        // The second pair names "-" only once: --trace prints to standard output by itself and so
        // clashes with --stats there.
        std::vector<std::string> args{"run", good};
        args.insert(args.end(), both.begin(), both.end());
        ProgramRun clash = run_vornix(args);
        EXPECT_EQ(clash.exit_status, 2) << both[0];
        EXPECT_NE(clash.err.find("would share standard output"), std::string::npos) << clash.err;
        // The clash must be found before either output has written anything.
        EXPECT_EQ(clash.out, "");
    }
    std::filesystem::remove(good);
    std::filesystem::remove_all(dir);
}

// The bring-up of a scenario's trace (negative times) folds into one line
// per adapter, or goes.
TEST(RunProgram, TheTracesBringUpFoldsOrGoes)
{
    std::string good = scenario_file("bring-up.toml", kGood);
    // Looks for a trace line of adapter a with a minus sign before its time, that is, one from
    // before the scenario's start.
    auto before_start = [](const std::string& out) {
        return std::regex_search(out, std::regex("(^|\n)\\s+-[0-9]+\\.[0-9]+ us  a "));
    };
    ProgramRun shown = run_vornix({"run", good, "--trace"});
    ProgramRun folded = run_vornix({"run", good, "--trace", "--trace-bring-up", "fold"});
    ProgramRun skipped = run_vornix({"run", good, "--trace-bring-up", "skip"});  // asks for the trace too
    // The trace after the start must survive whichever way the bring-up is treated.
    for (const ProgramRun* r : {&shown, &folded, &skipped}) {
        EXPECT_EQ(r->exit_status, 0) << r->err;
        EXPECT_NE(r->out.find(">> deferred handler"), std::string::npos);
    }
    EXPECT_TRUE(before_start(shown.out));
    // Still true when folded, because the one line that stands for the bring-up carries a negative
    // time itself.
    EXPECT_TRUE(before_start(folded.out));
    EXPECT_FALSE(before_start(skipped.out));
    EXPECT_TRUE(std::regex_search(folded.out, std::regex("us  a        \\*\\* bring-up: [0-9]+ lines folded")))
        << folded.out.substr(0, 300);
    // Folding must take away more than half of the output. Doubling the smaller size avoids the
    // rounding of an integer division.
    EXPECT_LT(folded.out.size() * 2, shown.out.size()) << "the bring-up is most of a short run's trace";
    std::filesystem::remove(good);
}

// Help that was asked for is an answer and no refusal: status 0, with the text on standard output.
TEST(RunProgram, HelpPointsToTheKeyReference)
{
    ProgramRun help = run_vornix({"run", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("scenarios/README.md"), std::string::npos) << help.out;
}

} // namespace
} // namespace vornix::cli_test
