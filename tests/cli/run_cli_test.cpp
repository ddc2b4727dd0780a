// vornix run seen from outside: exit status 0, 1 or 2, one clear line for a
// bad file, the outputs it writes, and help that points to the key reference.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

std::string scenario_file(const char* name, const std::string& text)
{
    std::string path = (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
    std::ofstream(path) << text;
    return path;
}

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

    std::string failing = scenario_file("failing.toml", std::string(kGood) + "[expect]\nwire_frames_min = 6\n");
    ProgramRun fail = run_vornix({"run", "--quiet", failing});
    EXPECT_EQ(fail.exit_status, 1) << fail.out << fail.err;
    EXPECT_NE(fail.out.find("FAIL  run: wire_frames_min: expected at least 6, got 5"), std::string::npos) << fail.out;

    std::string bad = scenario_file("bad.toml", "colour = \"red\"\n" + std::string(kGood));
    ProgramRun refused = run_vornix({"run", bad});
    EXPECT_EQ(refused.exit_status, 2);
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
    std::string stats = good + ".json", timeline = good + ".svg", pcap = good + ".pcap";
    ProgramRun run = run_vornix({"run", good, "--stats", stats, "--timeline", timeline, "--pcap", pcap, "--trace",
                                 "--trace-adapter", "a", "--trace-from", "0", "--trace-fold-data"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find(">> deferred handler"), std::string::npos);
    EXPECT_NE(run.out.find("R16 DATA   x"), std::string::npos);
    for (const auto& f : {stats, timeline, pcap}) {
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
        EXPECT_GT(std::filesystem::file_size(f), 100u) << f;
        std::filesystem::remove(f);
    }
    ProgramRun unknown = run_vornix({"run", good, "--trace-adapter", "zz"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_NE(unknown.err.find("has no adapter named \"zz\""), std::string::npos) << unknown.err;
    std::filesystem::remove(good);
}

TEST(RunProgram, HelpPointsToTheKeyReference)
{
    ProgramRun help = run_vornix({"run", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("scenarios/README.md"), std::string::npos) << help.out;
}

} // namespace
} // namespace vornix::cli_test
