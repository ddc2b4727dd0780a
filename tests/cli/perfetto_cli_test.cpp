// --perfetto on demo and run: the file parses, every complete slice nests
// within its track, the wire's slices are the summary's frames on the
// wire, the ISR's slices its interrupts, and every ISR and deferred handler
// is reached by a flow from the interrupt that led to it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/cli/perfetto_check.h"
#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

using Json = nlohmann::json;

class Perfetto : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("vornix-perfetto-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

// Code that costs nothing lets both adapters send at once: collisions.
TEST_F(Perfetto, DemoSlicesNestAndCountAsTheSummary)
{
    std::string file = path("demo.json"), json = path("summary.json");
    ProgramRun demo = run_vornix({"demo", "-n", "1000", "--cpu", "ideal", "--perfetto", file, "--json", json});
    ASSERT_EQ(demo.exit_status, 0) << demo.err;
    Checked c;
    check_trace(file, "exchange starts", c);
    EXPECT_EQ(c.wire_slices, summary_figure(demo.out, R"(segment\s+(\d+) frames)"));
    EXPECT_EQ(c.isr_slices, summary_figure(demo.out, R"(\((\d+) interrupts\))"));
    EXPECT_GT(c.deferred_slices, 0u);
    EXPECT_GT(c.protocol_slices, 0u);
    std::ifstream in(json);
    uint64_t collisions = Json::parse(in)["wire"]["collisions"];
    EXPECT_GT(collisions, 0u);
    EXPECT_EQ(c.instants["collision"], collisions);
    EXPECT_EQ(c.collided_attempts, collisions);
}

// A flooded 8-bit board: frames lost with their causes, overwrites as
// instants; a reset under load: the resets as instants.
TEST_F(Perfetto, RunSlicesNestAndCountAsTheSummary)
{
    std::string source = VORNIX_SOURCE_DIR;
    for (const char* name : {"flood_8bit", "reset_under_load", "two_adapters"}) {
        SCOPED_TRACE(name);
        std::string file = path("run.json");
        ProgramRun run = run_vornix({"run", source + "/scenarios/" + name + ".toml", "--perfetto", file});
        ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
        Checked c;
        check_trace(file, "scenario time 0: adapters up and bound", c);
        EXPECT_EQ(c.wire_slices, summary_figure(run.out, R"(wire: frames (\d+))"));
        EXPECT_EQ(c.isr_slices, summary_figure(run.out, R"(\((\d+) interrupts\))"));
        if (std::string(name) == "flood_8bit") {
            EXPECT_GT(c.lost_frames, 0u);
            EXPECT_EQ(c.instants["receive ring overwritten"], summary_figure(run.out, R"(overwrites_min: .* got (\d+))"));
        }
        if (std::string(name) == "reset_under_load") {
            EXPECT_GT(c.instants["reset"], 0u);
        }
    }
}

// The scenario file's [output] names the file as the option does.
TEST_F(Perfetto, TheScenarioFilesOutputKeyWritesIt)
{
    std::ifstream in(std::string(VORNIX_SOURCE_DIR) + "/scenarios/two_adapters.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string file = path("from-key.json"), scenario = path("two.toml");
    std::ofstream(scenario) << text.str() << "\n[output]\nperfetto = \"" << file << "\"\n";
    ProgramRun run = run_vornix({"run", scenario});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    Checked c;
    check_trace(file, "scenario time 0: adapters up and bound", c);
    EXPECT_EQ(c.wire_slices, summary_figure(run.out, R"(wire: frames (\d+))"));
}

// Past its limit the file ends, still whole, with a note of where; the
// run goes on to its verdict.
TEST_F(Perfetto, TheLimitEndsTheFileWithANote)
{
    std::string file = path("limited.json");
    ProgramRun run = run_vornix({"run", std::string(VORNIX_SOURCE_DIR) + "/scenarios/flood_8bit.toml", "--perfetto",
                                 file, "--perfetto-limit", "100"});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("vornix run: --perfetto: 100 events written, the file's limit"), std::string::npos)
        << run.err;
    std::ifstream in(file);
    Json doc = Json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["traceEvents"].size(), 100u);
    EXPECT_TRUE(doc["otherData"]["truncated_at_us"].is_number());
    ProgramRun refused = run_vornix({"demo", "--perfetto-limit", "0"});
    EXPECT_EQ(refused.exit_status, 2);
}

TEST_F(Perfetto, StandardOutputAndItsClaims)
{
    ProgramRun to_stdout = run_vornix({"demo", "-n", "20", "--perfetto", "-"});
    ASSERT_EQ(to_stdout.exit_status, 0) << to_stdout.err;
    EXPECT_FALSE(Json::parse(to_stdout.out, nullptr, false).is_discarded());
    EXPECT_NE(to_stdout.err.find("demo: OK"), std::string::npos) << to_stdout.err;

    ProgramRun both = run_vornix({"demo", "--pcap", "-", "--perfetto", "-"});
    EXPECT_EQ(both.exit_status, 2);
    EXPECT_NE(both.err.find("--pcap - and --perfetto - would share standard output"), std::string::npos) << both.err;
    std::string source = VORNIX_SOURCE_DIR;
    ProgramRun run_both =
        run_vornix({"run", source + "/scenarios/two_adapters.toml", "--json", "-", "--perfetto", "-"});
    EXPECT_EQ(run_both.exit_status, 2);
    EXPECT_NE(run_both.err.find("--perfetto -"), std::string::npos) << run_both.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"demo", "-n", "5"}, {"run", source + "/scenarios/two_adapters.toml"}}) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--perfetto", path("no/such/dir/out.json")});
        ProgramRun unwritable = run_vornix(a);
        EXPECT_EQ(unwritable.exit_status, 2) << args[0];
        EXPECT_NE(unwritable.err.find("cannot write the Perfetto trace"), std::string::npos) << unwritable.err;
    }
}

} // namespace
} // namespace vornix::cli_test
