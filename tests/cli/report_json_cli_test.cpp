// Every command's --json, and replay's --report in JSON, against the one
// schema in docs/; the loss causes and figures in them against the text
// summary the same run printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "host/net/pcap_capture.h"
#include "tests/cli/program_runner.h"
#include "tests/cli/report_schema.h"

namespace vornix::cli_test {
namespace {

// Runs the vornix program as a child process, has its JSON documents validated against the shared
// schema, then checks figures in them against the printed summary, against each other and against
// a capture whose content is known. The fixture gives the test process a directory of its own,
// made before a test and deleted with its content afterwards. Tests name files there with path()
// and read documents back through load(). mixed_capture() builds replay's input, so the counts
// expected of replay follow from the frames it writes.
class ReportJson : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("vornix-json-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    static nlohmann::json load(const std::string& file)
    {
        std::ifstream in(file);
        // With the last argument false a malformed document gives a discarded value instead of an
        // exception.
        return nlohmann::json::parse(in, nullptr, false);
    }
    std::filesystem::path dir_;
};

// A capture with every kind of fate: delivered, filtered by the board,
// a runt, a frame too long for the driver.
std::string mixed_capture(const std::string& file)
{
    net::PcapWriter w(file);
    // Frames differ only in length and in the last byte of the destination; every byte after the
    // address is 0x5A. The length must be at least 6, since the address is copied in unchecked.
    auto frame = [](uint8_t last, size_t length) {
        std::vector<uint8_t> f(length, 0x5A);
        const uint8_t dest[6] = {0x02, 0, 0, 0, 0, last};
        std::copy(dest, dest + 6, f.begin());
        return f;
    };
    hal::Nanoseconds t = 0;
    // Four rounds of four frames give 16 in all, four of each fate. The time moves on before each
    // frame, so the stamps run from 2 ms to 32 ms in file order.
    for (int i = 0; i < 4; i++) {
        w.frame(t += 2 * hal::kMillisecond, frame(0x10, 100));   // for the station
        w.frame(t += 2 * hal::kMillisecond, frame(0x99, 100));   // for another
        w.frame(t += 2 * hal::kMillisecond, frame(0x10, 40));    // a runt
        w.frame(t += 2 * hal::kMillisecond, frame(0x10, 1600));  // too long
    }
    // An empty name tells the caller that the capture could not be completed; the tests assert on
    // it before they replay.
    return w.finish() ? file : "";
}

TEST_F(ReportJson, EveryCommandsDocumentIsValidAndAgreesWithItsSummary)
{
    std::string source = VORNIX_SOURCE_DIR;
    std::string run_json = path("run.json"), refused_json = path("refused.json"), demo_json = path("demo.json"),
                replay_json = path("replay.json"), report_json = path("report.json"), conform_json = path("conform.json");
    ProgramRun run = run_vornix({"run", source + "/scenarios/flood_8bit.toml", "--json", run_json});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // --stats is used here where the first run used --json; the result must still validate as a
    // run document.
    ProgramRun refused = run_vornix({"run", source + "/scenarios/refused_configurations.toml", "--stats", refused_json});
    EXPECT_EQ(refused.exit_status, 0) << refused.err;
    ProgramRun demo = run_vornix({"demo", "-n", "3000", "--byte-wide", "--size", "60", "--window", "64",
                                  "--json", demo_json});
    EXPECT_EQ(demo.exit_status, 0) << demo.err;
    std::string capture = mixed_capture(path("mixed.pcap"));
    ASSERT_FALSE(capture.empty());
    // One run writes both documents, so the counts compared below describe the same replay. No
    // --report-format is given, and the .json file is still expected to hold JSON.
    ProgramRun replay = run_vornix({"replay", capture, "--json", replay_json, "--report", report_json});
    EXPECT_EQ(replay.exit_status, 0) << replay.out << replay.err;
    ProgramRun conform = run_vornix({"conform", "--quick", "--group", "oids", "--json", conform_json});
    EXPECT_EQ(conform.exit_status, 0) << conform.err;

    ProgramRun valid = validate_reports({{run_json, "run"}, {refused_json, "run"}, {demo_json, "demo"},
                                         {replay_json, "replay"}, {report_json, "replay_report"},
                                         {conform_json, "conform"}});
    EXPECT_EQ(valid.exit_status, 0) << valid.out << valid.err;

    // run: losses by id, the driver's figures once, expectations as numbers.
    nlohmann::json r = load(run_json);
    const nlohmann::json& slow = r["adapters"][0];
    // The scenario must really overrun the ring, or the comparison with the printed text would
    // have no loss to show.
    EXPECT_GT(slow["losses"]["ring_full"].get<uint64_t>(), 0u);
    EXPECT_NE(run.out.find("ring full " + std::to_string(slow["losses"]["ring_full"].get<uint64_t>())),
              std::string::npos) << run.out;
    EXPECT_EQ(slow["driver"]["rcv_ok"], slow["bindings"][0]["figures"]["delivered"]);
    // The driver's counter belongs under "driver" alone; a second copy among the adapter's figures
    // fails here.
    EXPECT_FALSE(slow["figures"].contains("rcv_ok"));
    for (const nlohmann::json& e : r["expectations"]) {
        // Only minimums are held to this: a figure written as a quoted string would fail.
        if (e["compare"] == "at_least") {
            EXPECT_TRUE(e["expected"].is_number() && e["actual"].is_number()) << e.dump();
        }
    }
    EXPECT_TRUE(r["problems"].is_array());

    // demo: what each direction lost adds up to its causes.
    nlohmann::json d = load(demo_json);
    for (const nlohmann::json& dir : d["directions"]) {
        uint64_t causes = 0;
        for (const auto& [id, n] : dir["losses"].items()) {
            causes += n.get<uint64_t>();
        }
        // The smaller of two figures is wanted. With 100 sent, 90 delivered and causes adding up
        // to 12, lost must be 10; with causes adding up to 7 it must be 7.
        EXPECT_EQ(dir["lost"].get<uint64_t>(), std::min(causes, dir["sent"].get<uint64_t>() -
                                                                    dir["delivered"].get<uint64_t>()));
    }
    // Its processor: the kinds of work add up to the busy share, and interrupts were taken.
    const nlohmann::json& c = d["cpu"];
    EXPECT_EQ(c["profile"], "486dx2-66") << c;
    double kinds = c["interrupt_percent"].get<double>() + c["deferred_percent"].get<double>() +
                   c["handlers_percent"].get<double>() + c["protocols_percent"].get<double>();
    // The shares are decimal fractions, so their sum is compared with a small tolerance for
    // rounding.
    EXPECT_NEAR(kinds, c["busy_percent"].get<double>(), 0.01) << c;
    EXPECT_GT(c["interrupts"].get<uint64_t>(), 0u) << c;
    EXPECT_LE(c["latency_median_us"].get<double>(), c["latency_max_us"].get<double>()) << c;

    // replay: the summary's counts are the report's rows counted.
    nlohmann::json p = load(replay_json), rows = load(report_json)["frames"];
    // Four rounds of four frames in mixed_capture(), each with a row, whatever its fate.
    ASSERT_EQ(rows.size(), 16u);
    std::map<std::string, uint64_t> by_cause;
    for (const nlohmann::json& row : rows) {
        // A null cause means that the frame was delivered. The four counts of 4 expected below use
        // up all 16 rows, so no other cause can be present.
        by_cause[row["cause"].is_null() ? "delivered" : row["cause"].get<std::string>()]++;
    }
    EXPECT_EQ(by_cause["delivered"], 4u);
    EXPECT_EQ(by_cause["board_filter"], 4u);
    EXPECT_EQ(by_cause["runt"], 4u);
    EXPECT_EQ(by_cause["too_long"], 4u);
    EXPECT_EQ(p["losses"]["runt"], 4);
    EXPECT_EQ(p["losses"]["too_long"], 4);
    EXPECT_EQ(p["losses"]["skipped_at_resync"], 0);
    // A frame the board filtered out is counted under "filtered", apart from the losses.
    EXPECT_EQ(p["filtered"]["board_filter"], 4);
    EXPECT_EQ(p["delivered"]["total"], 4);
}

// Standard output takes one document; a second output there is refused.
TEST_F(ReportJson, DashIsStandardOutputForOneOutputAtATime)
{
    std::string capture = mixed_capture(path("mixed.pcap"));
    ASSERT_FALSE(capture.empty());
    ProgramRun csv = run_vornix({"replay", capture, "--report", "-"});
    EXPECT_EQ(csv.exit_status, 0) << csv.err;
    // rfind at position 0 tests for a prefix: the heading and the first round of mixed_capture().
    // A delivered frame leaves the cause column empty, where the JSON report has null.
    EXPECT_EQ(csv.out.rfind("index,length,destination,outcome,cause\n1,100,directed,delivered,\n"
                            "2,100,directed,filtered,board_filter\n3,40,directed,dropped,runt\n"
                            "4,1600,directed,dropped,too_long\n", 0), 0u) << csv.out;
    EXPECT_NE(csv.err.find("replay: every frame accounted for"), std::string::npos) << csv.err;
    ProgramRun json = run_vornix({"replay", capture, "--report", "-", "--report-format", "json"});
    // The text parses only if the summary stays out of standard output.
    EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false)["frames"].size(), 16u) << json.out;
    for (const std::vector<std::string>& both :
         {std::vector<std::string>{"replay", capture, "--report", "-", "--json", "-"},
          std::vector<std::string>{"demo", "-n", "5", "--pcap", "-", "--json", "-"}}) {
        ProgramRun refused = run_vornix(both);
        EXPECT_EQ(refused.exit_status, 2) << both[0];
        EXPECT_NE(refused.err.find("would share standard output"), std::string::npos) << refused.err;
    }
    // Used alone, "-" is accepted, and the verdict moves to standard error.
    ProgramRun demo = run_vornix({"demo", "-n", "5", "--json", "-"});
    EXPECT_EQ(demo.exit_status, 0) << demo.err;
    EXPECT_EQ(nlohmann::json::parse(demo.out, nullptr, false)["command"], "demo") << demo.out;
    EXPECT_NE(demo.err.find("demo: OK"), std::string::npos) << demo.err;
}

} // namespace
} // namespace vornix::cli_test
