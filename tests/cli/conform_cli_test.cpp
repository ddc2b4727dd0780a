// vornix conform from outside: the quick form passes on this driver, prints
// one row per case, and its JSON parses with the shape scripts rely on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A Python one-liner that parses the JSON from standard input and prints
// what a script would check: every field there with its type, the counts
// adding up.
const char* const kCheckJson =
    "import json,sys\n"
    "d=json.load(sys.stdin)\n"
    "assert d['schema_version']==2 and d['command']=='conform', d\n"
    "cs=d['cases']\n"
    "assert all(isinstance(c['name'],str) and isinstance(c['group'],str) and isinstance(c['passed'],bool) "
    "and isinstance(c['reason'],str) and c['reason'] for c in cs)\n"
    "assert isinstance(d['passed'],int) and isinstance(d['failed'],int)\n"
    "assert d['passed']+d['failed']==len(cs)\n"
    "assert d['passed']==sum(c['passed'] for c in cs)\n"
    "print(len(cs), d['failed'], sorted(set(c['group'] for c in cs)), d['processor'])\n";

TEST(ConformProgram, QuickFormPassesWithJsonOnStandardOutput)
{
    ProgramRun run = run_vornix({"conform", "--quick", "--json", "-"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // The table went to standard error, one row per case, none failing.
    EXPECT_TRUE(has(run.err, "quick form")) << run.err;
    EXPECT_TRUE(has(run.err, "cases passed, 0 failed")) << run.err;
    for (const char* row : {"send_recv/16-bit/packet_counts", "send_recv/8-bit/buffers_per_packet",
                            "send_recv_reply/16-bit/both_ways", "stress/8-bit/bursts_and_resets", "stress/8-bit/line_rate_flood",
                            "oids/16-bit/query_short_buffers", "reset_halt/8-bit/halt_sender"}) {
        EXPECT_TRUE(has(run.err, row)) << row << " missing from\n" << run.err;
    }
    ProgramOptions input;
    input.stdin_data = run.out;
    ProgramRun parsed = run_program("/usr/bin/python3", {"-c", kCheckJson}, input);
    EXPECT_EQ(parsed.exit_status, 0) << parsed.err << run.out.substr(0, 400);
    EXPECT_TRUE(has(parsed.out, "0 ['oids', 'reset_halt', 'send_recv', 'send_recv_reply', 'stress'] ideal"))
        << parsed.out;
}

// The checker runs on the ideal processor unless --cpu names another, even
// with $VORNIX_CPU set for the commands that run traffic; on a period PC the
// quick form passes too, and the table and the JSON say which it ran on.
TEST(ConformProgram, TheProcessorIsIdealUnlessNamed)
{
    ProgramRun environment =
        run_program("/bin/sh", {"-c", "VORNIX_CPU=486dx-33 exec \"$0\" conform --quick --group oids", vornix_path()});
    EXPECT_EQ(environment.exit_status, 0) << environment.err;
    EXPECT_TRUE(has(environment.out, "processor ideal")) << environment.out;
    ProgramRun period = run_vornix({"conform", "--quick", "--cpu", "486dx2-66", "--json", "-"});
    ASSERT_FALSE(period.timed_out);
    EXPECT_EQ(period.exit_status, 0) << period.err;
    EXPECT_TRUE(has(period.err, "processor 486dx2-66")) << period.err;
    ProgramOptions input;
    input.stdin_data = period.out;
    ProgramRun parsed = run_program("/usr/bin/python3", {"-c", kCheckJson}, input);
    EXPECT_EQ(parsed.exit_status, 0) << parsed.err;
    EXPECT_TRUE(has(parsed.out, " 0 ['oids', 'reset_halt', 'send_recv', 'send_recv_reply', 'stress'] 486dx2-66"))
        << parsed.out;
    ProgramRun bogus = run_vornix({"conform", "--quick", "--cpu", "486sx-16"});
    EXPECT_EQ(bogus.exit_status, 2);
    EXPECT_TRUE(has(bogus.err, "486sx-16")) << bogus.err;
}

TEST(ConformProgram, AGroupAloneAndTheJsonInAFile)
{
    std::string path = std::filesystem::temp_directory_path() / ("conform_" + std::to_string(getpid()) + ".json");
    ProgramRun run = run_vornix({"conform", "--quick", "--group", "oids", "--json", path});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "oids/8-bit/set_refused")) << run.out;
    EXPECT_FALSE(has(run.out, "send_recv/")) << run.out;
    std::ifstream in(path);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ProgramOptions input;
    input.stdin_data = json;
    ProgramRun parsed = run_program("/usr/bin/python3", {"-c", kCheckJson}, input);
    EXPECT_EQ(parsed.exit_status, 0) << parsed.err;
    EXPECT_TRUE(has(parsed.out, "14 0 ['oids'] ideal")) << parsed.out;
    std::filesystem::remove(path);
}

// A stop signal ends the run after the case under way, with what ran in
// the table and the JSON, and the signal's status.
TEST(ConformProgram, SigtermStopsAfterTheCaseUnderWay)
{
    std::string path = std::filesystem::temp_directory_path() / ("conform_stop_" + std::to_string(getpid()) + ".json");
    ProgramOptions options;
    options.signal_to_send = SIGTERM;
    options.signal_when_out_has = "send_recv/16-bit/packet_counts";
    ProgramRun run = run_vornix({"conform", "--json", path}, options);
    ASSERT_FALSE(run.timed_out);
    ASSERT_FALSE(run.signalled) << "ended by the signal's default action";
    EXPECT_EQ(run.exit_status, 143) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "stopped by SIGTERM after")) << run.out;
    EXPECT_FALSE(has(run.out, "reset_halt/8-bit/halt_receiver")) << "the run went on to its end\n" << run.out;
    std::ifstream in(path);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(has(json, "\"stopped_by\": \"SIGTERM\"")) << json.substr(0, 300);
    std::filesystem::remove(path);
}

TEST(ConformProgram, BadInputExitsTwo)
{
    ProgramRun bogus = run_vornix({"conform", "--group", "bogus"});
    EXPECT_EQ(bogus.exit_status, 2);
    EXPECT_TRUE(has(bogus.err, "no group \"bogus\"")) << bogus.err;
    ProgramRun unwritable = run_vornix({"conform", "--quick", "--group", "oids", "--json", "/nonexistent/x.json"});
    EXPECT_EQ(unwritable.exit_status, 2);
    EXPECT_TRUE(has(unwritable.err, "cannot write the results to /nonexistent/x.json")) << unwritable.err;
}

} // namespace
} // namespace vornix::cli_test
