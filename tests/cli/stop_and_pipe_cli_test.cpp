// The program under signals and closed pipes: a stop signal that arrives
// before a run is even set up still stops it cleanly, and an output whose
// reader has gone (tcpdump -c, head) ends the command with status 2 and
// no word, never by SIGPIPE.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/net/pcap_capture.h"
#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

std::string shipped(const char* name) { return std::string(VORNIX_SOURCE_DIR) + "/scenarios/" + name; }

// The signal is pending when the program's first line runs: it is taken as
// soon as the handlers are in, long before the scenario is read.
TEST(ProgramSignals, AStopBeforeTheRunIsSetUpStillStopsItCleanly)
{
    std::string stats = (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-early.json")).string();
    for (int signal_number : {SIGTERM, SIGINT}) {
        std::filesystem::remove(stats);
        ProgramOptions early;
        early.signal_pending_at_start = signal_number;
        ProgramRun run = run_vornix({"run", shipped("flood_8bit.toml"), "--stats", stats}, early);
        ASSERT_FALSE(run.signalled) << "killed by signal " << run.signal;
        EXPECT_EQ(run.exit_status, 128 + signal_number) << run.out << run.err;
        std::string name = signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_NE(run.out.find("STOPPED by " + name), std::string::npos) << run.out;
        std::ifstream json(stats);
        std::stringstream text;
        text << json.rdbuf();
        EXPECT_NE(text.str().find("STOPPED by " + name), std::string::npos) << "statistics written: " << text.str();
    }
    std::filesystem::remove(stats);
}

// A command with no run to stop leaves the signal its default action.
TEST(ProgramSignals, ACommandWithoutARunDiesByTheSignal)
{
    ProgramOptions early;
    early.signal_pending_at_start = SIGTERM;
    ProgramRun run = run_vornix({"trace", "--limit", "3"}, early);
    EXPECT_TRUE(run.signalled) << run.exit_status << run.out;
    EXPECT_EQ(run.signal, SIGTERM);
}

// `$@` | reader; prints the program's status and its standard error.
ProgramRun piped(const std::string& reader, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"-c", "\"$@\" 2>\"$0\" | " + reader + " >/dev/null 2>&1; "
                                        "echo status ${PIPESTATUS[0]}; cat \"$0\"",
                                  (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-pipe.err")).string(),
                                  vornix_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("/bin/bash", argv);
}

// The shipped 8-bit flood for a second: some 15,000 frames, a megabyte of capture.
std::string flood_for_a_second()
{
    std::ifstream in(shipped("flood_8bit.toml"));
    std::stringstream text;
    text << in.rdbuf();
    std::string scenario = text.str();
    scenario.replace(scenario.find("duration = \"60ms\""), std::string("duration = \"60ms\"").size(),
                     "duration = \"1s\"");
    std::string path = (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-flood.toml")).string();
    std::ofstream(path) << scenario;
    return path;
}

// 50,000 frames of 60 bytes for the station: a report of some 1.3 MB.
std::string frames_for_a_report()
{
    std::string path = (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-many.pcap")).string();
    net::PcapWriter w(path);
    std::vector<uint8_t> frame(60, 0);
    frame[0] = 0x02;
    frame[5] = 0x10;
    for (int i = 0; i < 50000; i++) {
        w.frame(hal::Nanoseconds(i) * 100 * hal::kMicrosecond, frame);
    }
    EXPECT_TRUE(w.finish()) << w.error();
    return path;
}

TEST(ProgramPipes, AReaderThatStopsEndsTheCommandWithStatusTwoAndNoWord)
{
    struct Case {
        std::string reader;
        std::vector<std::string> args;
    };
    std::string flood = flood_for_a_second(), many = frames_for_a_report();
    // Each writes far more than a pipe holds, so the reader is gone before the end.
    const Case cases[] = {
        {"tcpdump -r - -c 5", {"demo", "-n", "100000", "--pcap", "-"}},
        {"head -c 100", {"run", shipped("flood_8bit.toml"), "--trace"}},
        {"tcpdump -r - -c 5", {"run", flood, "--pcap", "-"}},
        {"head -c 100", {"demo", "-n", "100000", "--perfetto", "-"}},
        {"head -c 100", {"run", flood, "--perfetto", "-"}},
        {"head -c 100", {"replay", many, "--report", "-"}},
    };
    for (const Case& c : cases) {
        ProgramRun run = piped(c.reader, c.args);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.out, "status 2\n") << c.args[0] << " | " << c.reader;
    }
    std::filesystem::remove(flood);
    std::filesystem::remove(many);
}

} // namespace
} // namespace vornix::cli_test
