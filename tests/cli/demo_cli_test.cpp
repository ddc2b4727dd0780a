// vornix demo seen from outside: exit status, summary, capture file, and
// what Ctrl-C leaves behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "host/net/pcap_capture.h"
#include "tests/cli/perfetto_check.h"
#include "tests/cli/program_runner.h"
#include "tests/cli/summary_figure.h"

namespace vornix::cli_test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The process id in the name keeps test processes that run at once out of each other's files.
// Within one process the same name gives the same path again, so each test picks its own names and
// removes the files when done.
std::string temp_path(const std::string& name)
{
    return (std::filesystem::path(::testing::TempDir()) / (std::to_string(getpid()) + "-" + name)).string();
}

// Reads in binary so that two captures can be compared byte for byte. A file that cannot be opened
// gives an empty string, and two missing files would compare equal, so check that a capture holds
// frames before comparing.
std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// "segment          4000 frames, 3135873 bytes, ..." from the summary.

std::vector<net::CapturedFrame> read_capture(const std::string& path)
{
    std::vector<net::CapturedFrame> frames;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT_TRUE returns without a value and so works only in void
    // functions. After a failed read the caller still gets whatever is in the vector, and its own
    // check on the size has to catch that.
    EXPECT_TRUE(net::read_pcap(path, frames, error)) << error;
    return frames;
}

// Cut to whole seconds, so a time compared with this one can seem up to a second off; the capture
// test allows for that.
int64_t seconds_since_epoch()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(DemoProgram, ShortExchangePassesAndSaysSo)
{
    ProgramRun run = run_vornix({"demo", "-n", "200"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "demo: OK: every delivered frame checked byte for byte\n")) << run.out;
    // -n counts the frames sent each way: 200 from each of the two adapters makes 400 on the
    // segment.
    EXPECT_EQ(summary_figure(run.out, R"(segment +(\d+) frames)"), 400u);
    // Standard error stays empty on a good run as long as standard output is free for the words;
    // only with --pcap - does the summary move there.
    EXPECT_EQ(run.err, "");

    ProgramRun quiet = run_vornix({"demo", "-n", "50", "-q"});
    EXPECT_EQ(quiet.exit_status, 0);
    // Compared whole, not searched: -q must leave the verdict line and nothing else.
    EXPECT_EQ(quiet.out, "demo: OK: every delivered frame checked byte for byte\n");
}

// The limit follows from the request: the top of the range is given time
// to finish (at 3.9 ms of virtual time per frame on the wire at worst), so
// a large run can only end by finishing, stalling or being stopped.
// The processor: the default is a period PC, --cpu and VORNIX_CPU choose
// another, the summary names it with its load, and slower processors take
// longer for the same exchange.
TEST(DemoProgram, TheProcessorIsChosenAndItsLoadShown)
{
    // Takes the virtual time out of the summary. If the phrase is missing the result is -1, which
    // is below the starting value of 0 in the loop below, so a changed wording fails the
    // comparison and does not throw.
    auto virtual_seconds = [](const std::string& out) {
        std::smatch m;
        return std::regex_search(out, m, std::regex("of ([0-9.]+) s virtual")) ? std::stod(m[1]) : -1.0;
    };
    ProgramRun by_default = run_vornix({"demo", "-n", "100"});
    EXPECT_EQ(by_default.exit_status, 0) << by_default.err;
    EXPECT_TRUE(has(by_default.out, "processor        CPU 486dx2-66: busy ")) << by_default.out;
    EXPECT_TRUE(has(by_default.out, "interrupt latency median ")) << by_default.out;
    double previous = 0;
    // The order matters: each processor must take strictly longer than the one before it, so a new
    // entry has to go in at its place from fastest to slowest.
    for (const char* cpu : {"ideal", "pentium-90", "486dx2-66", "486dx-33"}) {
        ProgramRun run = run_vornix({"demo", "-n", "100", "--cpu", cpu});
        EXPECT_EQ(run.exit_status, 0) << cpu << run.err;
        EXPECT_TRUE(has(run.out, std::string("CPU ") + cpu + ": busy ")) << run.out;
        double seconds = virtual_seconds(run.out);
        EXPECT_GT(seconds, previous) << cpu << ": " << run.out;
        previous = seconds;
    }
    ProgramRun bad = run_vornix({"demo", "--cpu", "486sx-16"});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_TRUE(has(bad.err, "486sx-16")) << bad.err;
    // sh -c takes the argument after the script as $0, so the program's path needs no quoting
    // inside the script. With exec the program replaces the shell, and the exit status is its own.
    ProgramRun from_environment =
        run_program("/bin/sh", {"-c", "VORNIX_CPU=ideal exec \"$0\" demo -n 20", vornix_path()});
    EXPECT_TRUE(has(from_environment.out, "CPU ideal: busy ")) << from_environment.out << from_environment.err;
    ProgramRun bad_environment =
        run_program("/bin/sh", {"-c", "VORNIX_CPU=486sx-16 exec \"$0\" demo -n 20", vornix_path()});
    EXPECT_EQ(bad_environment.exit_status, 2);
    // The message has to name the variable as well as the value, since the person running the
    // command typed no --cpu.
    EXPECT_TRUE(has(bad_environment.err, "no such processor: 486sx-16 (from VORNIX_CPU)")) << bad_environment.err;
}

TEST(DemoProgram, TimeLimitFollowsTheRequest)
{
    // Ten million frames are not meant to finish here. The signal is tied to a line the program
    // prints at the start, and the limit is then read from the output of the stopped run.
    ProgramOptions stop_soon;
    stop_soon.signal_to_send = SIGTERM;
    stop_soon.signal_when_out_has = "Ctrl-C stops the run";
    ProgramRun run = run_vornix({"demo", "-n", "10000000"}, stop_soon);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 128 + SIGTERM) << run.out << run.err;
    uint64_t limit = summary_figure(run.out, R"(time limit +(\d+) s virtual for 10000000 frames)");
    // The worst case of 3.9 ms a frame in whole numbers: 10,000,000 frames times 2 directions
    // times 39 / 10000 s is 78,000 s. The division comes last, as 39 / 10000 alone would be 0.
    EXPECT_GE(limit, 10'000'000ull * 2 * 39 / 10000);
    EXPECT_TRUE(has(run.out, "demo: stopped by SIGTERM")) << run.out;
}

// 8-bit boards copy more slowly than the wire. Whatever they lose is
// explained in plain words, and the driver's counters are shown by adapter.
TEST(DemoProgram, ByteWideSummaryExplainsWhatItShows)
{
    ProgramRun run = run_vornix({"demo", "--byte-wide", "-n", "600"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    for (const char* part : {"two 8-bit adapters, left (port 0x300, IRQ 3) and right (port 0x320, IRQ 5)",
                             "driver counters, by adapter", "left      right", "frames received (RcvOk)",
                             "missed, ring full (RcvNoBuffer)"}) {
        EXPECT_TRUE(has(run.out, part)) << part << " missing from\n" << run.out;
    }
    // The fourth number in each direction's row is its count of lost frames; the two directions
    // are added up, so a loss on either side calls for the explanation.
    uint64_t lost = summary_figure(run.out, R"(left -> right +\d+ +\d+ +\d+ +(\d+))") +
                    summary_figure(run.out, R"(right -> left +\d+ +\d+ +\d+ +(\d+))");
    // Either outcome passes, but the words must agree with the figures: with losses the summary
    // has to give the reasons, and without them it must not mention any and must end with the
    // plain OK.
    if (lost != 0) {
        for (const char* part : {"why they were lost", "What the losses mean", "slower than the wire",
                                 "frames lost, as expected with 8-bit boards"}) {
            EXPECT_TRUE(has(run.out, part)) << part << " missing from\n" << run.out;
        }
    } else {
        EXPECT_FALSE(has(run.out, "why they were lost")) << run.out;
        EXPECT_TRUE(has(run.out, "demo: OK: every delivered frame checked byte for byte\n")) << run.out;
    }
}

// The shapes the benchmark uses can be asked for from the command line.
TEST(DemoProgram, FrameSizesWindowAndBufferShapes)
{
    struct Case {
        std::vector<std::string> args;
        uint64_t bytes_on_wire;  // 0: any
    };
    // With one fixed size the total is exact: 150 frames each way at 1514 bytes is 2 * 150 * 1514
    // = 454,200 bytes. Equal --min-size and --max-size fix the size too. The last case sets only
    // buffers and window, so its total is left unchecked.
    const std::vector<Case> cases = {
        {{"--size", "1514"}, 2 * 150 * 1514},
        {{"--size", "60", "--window", "1"}, 2 * 150 * 60},
        {{"--min-size", "100", "--max-size", "100", "--single-buffer"}, 2 * 150 * 100},
        {{"--transfer-buffers", "35,14,61", "--window", "32"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"demo", "-n", "150"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun run = run_vornix(args);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 0) << c.args[0] << "\n" << run.out << run.err;
        if (c.bytes_on_wire != 0) {
            EXPECT_EQ(summary_figure(run.out, R"(frames, (\d+) bytes)"), c.bytes_on_wire) << run.out;
        }
    }
    // Each bound is fine alone; only together do they contradict each other, and the message has
    // to quote both.
    ProgramRun crossed = run_vornix({"demo", "--min-size", "200", "--max-size", "100"});
    EXPECT_EQ(crossed.exit_status, 2);
    EXPECT_TRUE(has(crossed.err, "--min-size 200 is larger than --max-size 100")) << crossed.err;
}

TEST(DemoProgram, CaptureIsReadableAndStampedWithTheTimeOfTheRun)
{
    std::string path = temp_path("demo.pcap");
    // The clock is read on both sides of the run, so the first frame's stamp must fall between the
    // two readings however long the run takes.
    int64_t before = seconds_since_epoch();
    ProgramRun run = run_vornix({"demo", "-n", "40", "--pcap", path});
    int64_t after = seconds_since_epoch();
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    std::vector<net::CapturedFrame> frames = read_capture(path);
    ASSERT_EQ(frames.size(), 80u);
    // Capture times are in nanoseconds; dividing by 10^9 gives whole seconds to set against the
    // clock. The second of slack on either side covers the rounding.
    int64_t first = int64_t(frames.front().time / 1'000'000'000);
    EXPECT_GE(first, before - 1);
    EXPECT_LE(first, after + 1);

    // A second reader, independent of the project's own read_pcap, has to accept the file as well.
    ProgramRun tcpdump = run_program("/usr/bin/tcpdump", {"-r", path, "-c", "1"});
    EXPECT_EQ(tcpdump.exit_status, 0) << tcpdump.err;
    std::filesystem::remove(path);
}

TEST(DemoProgram, TimeZeroCapturesAreTheSameOnEveryRun)
{
    std::string a = temp_path("zero-a.pcap"), b = temp_path("zero-b.pcap");
    ASSERT_EQ(run_vornix({"demo", "-n", "30", "--pcap", a, "--pcap-time-zero", "-q"}).exit_status, 0);
    ASSERT_EQ(run_vornix({"demo", "-n", "30", "--pcap", b, "--pcap-time-zero", "-q"}).exit_status, 0);
    std::vector<net::CapturedFrame> frames = read_capture(a);
    ASSERT_EQ(frames.size(), 60u);
    // Stamps count from zero, not from the time of day: a first frame under 10 s after the epoch
    // shows that the clock did not get in. Without that the byte comparison below could not hold
    // between runs.
    EXPECT_LT(frames.front().time, 10ull * 1'000'000'000);
    EXPECT_EQ(file_bytes(a), file_bytes(b));
    std::filesystem::remove(a);
    std::filesystem::remove(b);
}

// The capture on standard output, the words on standard error: the
// stream is a pcap file from its first byte to its last.
TEST(DemoProgram, CaptureToStandardOutput)
{
    ProgramRun run = run_vornix({"demo", "-n", "25", "--pcap", "-"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.err, "demo: OK")) << run.err;
    EXPECT_TRUE(has(run.err, "direction")) << run.err;
    std::string path = temp_path("stdout.pcap");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_capture opens it.
    std::ofstream(path, std::ios::binary) << run.out;
    EXPECT_EQ(read_capture(path).size(), 50u);
    EXPECT_FALSE(has(run.out, "demo: OK"));

    // A pipeline's status is that of its last command, here tcpdump, so it says nothing about the
    // demo. The demo's own success is read from its verdict on standard error.
    ProgramRun piped = run_program(
        "/bin/sh", {"-c", vornix_path() + " demo -n 25 --pcap - | /usr/bin/tcpdump -r - > /dev/null"});
    EXPECT_EQ(piped.exit_status, 0) << piped.err;
    EXPECT_TRUE(has(piped.err, "demo: OK")) << piped.err;
    std::filesystem::remove(path);
}

// A capture is never poured onto a terminal (script(1) gives the run one).
TEST(DemoProgram, CaptureToATerminalIsRefused)
{
    // With -e script(1) returns the command's own status, and -c gives the command. The terminal
    // carries both output streams together, which is why the refusal is looked for in run.out and
    // not in run.err.
    ProgramRun run =
        run_program("/usr/bin/script", {"-qec", vornix_path() + " demo -n 5 --pcap -", "/dev/null"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "standard output is a terminal")) << run.out;
}

TEST(DemoProgram, CaptureThatCannotBeWrittenExitsTwo)
{
    struct Case {
        std::string path;
        std::string says;
    };
    // Two different moments of failure: /dev/full opens but refuses every write for lack of space,
    // while the missing directory already fails at the open.
    const std::vector<Case> cases = {
        {"/dev/full", "cannot write the capture /dev/full: No space left on device"},
        {"/nonexistent-dir/x.pcap", "cannot write the capture /nonexistent-dir/x.pcap: No such file or directory"},
    };
    for (const Case& c : cases) {
        ProgramRun run = run_vornix({"demo", "-n", "20", "--pcap", c.path});
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 2) << c.path << run.out;
        EXPECT_TRUE(has(run.err, c.says)) << run.err;
        EXPECT_FALSE(has(run.out, "OK")) << run.out;
    }
}

// Ctrl-C in the middle of a run: the run stops at the next event, the
// adapters are halted, the capture and the Perfetto file are complete and
// readable, and the summary tells what ran.
TEST(DemoProgram, InterruptKeepsWhatRan)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        std::string path = temp_path("interrupted.pcap"), perfetto = temp_path("interrupted.json");
        ProgramOptions interrupt;
        interrupt.signal_to_send = signal_number;
        interrupt.signal_when_out_has = "Ctrl-C stops the run";
        interrupt.signal_after = std::chrono::milliseconds(300);
        ProgramRun run = run_vornix({"demo", "-n", "5000000", "--pcap", path, "--perfetto", perfetto}, interrupt);
        ASSERT_FALSE(run.timed_out);
        // A handled signal ends in an ordinary exit with 128 plus its number, 130 for SIGINT and
        // 143 for SIGTERM. Death by the signal itself would mean that the closing steps were
        // skipped, so the two are told apart first.
        ASSERT_FALSE(run.signalled) << "killed by signal " << run.signal;
        EXPECT_EQ(run.exit_status, 128 + signal_number) << run.out << run.err;
        EXPECT_TRUE(has(run.out, std::string("demo: stopped by ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM")))
            << run.out;
        EXPECT_TRUE(has(run.out, "every delivered frame checked byte for byte")) << run.out;
        // The summary's count is the yardstick: the capture must hold as many frames and the
        // Perfetto file as many wire slices, so neither file may lose its last entries when the
        // run is cut short.
        uint64_t on_wire = summary_figure(run.out, R"(segment +(\d+) frames)");
        EXPECT_GT(on_wire, 0u);

        ProgramRun tcpdump = run_program("/usr/bin/tcpdump", {"-r", path, "-q"});
        EXPECT_EQ(tcpdump.exit_status, 0) << tcpdump.err;
        // tcpdump complains of a truncated file when the last record is cut off in the middle.
        EXPECT_FALSE(has(tcpdump.err, "truncated")) << tcpdump.err;
        EXPECT_EQ(read_capture(path).size(), on_wire);
        Checked c;
        check_trace(perfetto, "exchange starts", c);
        EXPECT_EQ(c.wire_slices, on_wire);
        // The second signal uses the same two names, so the files go before the next pass;
        // otherwise it could read what this one left.
        std::filesystem::remove(path);
        std::filesystem::remove(perfetto);
    }
}

} // namespace
} // namespace vornix::cli_test
