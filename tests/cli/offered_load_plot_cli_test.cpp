// The offered-load sweep's plot, as `make bench-sweep` makes it: drawn from
// a sweep's JSON where /usr/bin/python3 has matplotlib, and where it has
// not, the sweep runs on, writes its JSON and says the plot was skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = VORNIX_SOURCE_DIR "/bench/offered_load.py";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without site-packages (-S) Debian's matplotlib is out of reach.
bool python_has_matplotlib(bool site = true)
{
    std::vector<std::string> args = {"-c", "import matplotlib"};
    if (!site) {
        args.insert(args.begin(), "-S");
    }
    return run_program(kPython, args).exit_status == 0;
}

class OfferedLoadPlot : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("vornix-sweep-plot-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

// Two processors, both sizes, and a fall past the peak on one: every kind of
// line and mark the plot draws.
const char* kTinySweep = R"({
  "points": [
    {"cpu": "slow", "size": 60, "offered_per_s": 0.0, "delivered_per_s": 0.0, "idle_percent": 95.0, "protocols_percent": 1.0},
    {"cpu": "slow", "size": 60, "offered_per_s": 7440.5, "delivered_per_s": 7440.0, "idle_percent": 2.0, "protocols_percent": 20.0},
    {"cpu": "slow", "size": 60, "offered_per_s": 14881.0, "delivered_per_s": 6000.0, "idle_percent": 0.0, "protocols_percent": 18.0},
    {"cpu": "fast", "size": 60, "offered_per_s": 0.0, "delivered_per_s": 0.0, "idle_percent": 98.0, "protocols_percent": 0.1},
    {"cpu": "fast", "size": 60, "offered_per_s": 14881.0, "delivered_per_s": 14500.0, "idle_percent": 9.0, "protocols_percent": 8.0},
    {"cpu": "slow", "size": 1514, "offered_per_s": 812.7, "delivered_per_s": 800.0, "idle_percent": 45.0, "protocols_percent": 6.0}
  ],
  "livelock": [
    {"cpu": "slow", "size": 60, "offered_per_s": 14881.0, "delivered_per_s": 6000.0, "idle_percent": 0.0, "protocols_percent": 18.0}
  ]
})";

TEST_F(OfferedLoadPlot, DrawsAPngFromASweepsJson)
{
    if (!python_has_matplotlib()) {
        GTEST_SKIP() << kPython << " has no matplotlib (apt-get install python3-matplotlib)";
    }
    std::ofstream(path("sweep.json")) << kTinySweep;
    ProgramRun run = run_program(kPython, {kScript, "--from-json", path("sweep.json"), "--plot", path("sweep.png")});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::ifstream png(path("sweep.png"), std::ios::binary);
    unsigned char head[24] = {};
    ASSERT_TRUE(png.read(reinterpret_cast<char*>(head), sizeof head)) << "no PNG written";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 8), "\x89PNG\r\n\x1a\n");
    // The header's width and height: a page's width at about 100 dpi.
    unsigned width = head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19];
    unsigned height = head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23];
    EXPECT_GE(width, 600u);
    EXPECT_LE(width, 1200u);
    EXPECT_GE(height, 400u);
    EXPECT_LE(height, 900u);
}

// What is not a sweep's JSON is refused before anything is drawn, with the
// file named; a call that cannot mean anything is a usage error.
TEST_F(OfferedLoadPlot, RefusesWhatItCannotPlot)
{
    std::ofstream(path("not-a-sweep.json")) << R"({"points": [{"cpu": "slow"}]})";
    ProgramRun bad = run_program(kPython, {kScript, "--from-json", path("not-a-sweep.json"), "--plot", path("a.png")});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_TRUE(has(bad.err, path("not-a-sweep.json") + ": a point has no size")) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(path("a.png")));

    ProgramRun no_plot = run_program(kPython, {kScript, "--from-json", path("not-a-sweep.json")});
    EXPECT_EQ(no_plot.exit_status, 2);
    EXPECT_TRUE(has(no_plot.err, "--plot FILE")) << no_plot.err;
}

// The same short sweep with and without --plot: without matplotlib the plot
// is skipped in one line that says how to get it, and nothing else changes.
TEST_F(OfferedLoadPlot, SweepRunsOnWithoutMatplotlib)
{
    if (python_has_matplotlib(false)) {
        GTEST_SKIP() << kPython << " -S still finds matplotlib: cannot run the sweep without it here";
    }
    const std::vector<std::string> sweep = {"-S", kScript, VORNIX_PROGRAM, "--cpu", "pentium-90", "--steps", "2",
                                            "--duration-ms", "50"};
    std::vector<std::string> plain = sweep;
    plain.insert(plain.end(), {"--json", path("plain.json")});
    std::vector<std::string> plotted = sweep;
    plotted.insert(plotted.end(), {"--json", path("plotted.json"), "--plot", path("sweep.png")});

    ProgramRun without = run_program(kPython, plain);
    ProgramRun with = run_program(kPython, plotted);
    ASSERT_NE(without.exit_status, 2) << without.err;
    EXPECT_EQ(with.exit_status, without.exit_status) << with.err;
    EXPECT_FALSE(std::filesystem::exists(path("sweep.png")));

    std::ifstream in(path("plotted.json"));
    nlohmann::json points = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(points.is_discarded()) << "no JSON written";
    EXPECT_EQ(points["points"].size(), 6u); // one processor, two sizes, three steps
    EXPECT_TRUE(has(with.out, "| pentium-90 | 1514 |")) << with.out;

    // The one line more on stderr is the skip, with the way to the plot.
    EXPECT_EQ(with.err.substr(0, with.err.find("plot skipped")), without.err);
    std::string skip = with.err.substr(without.err.size());
    EXPECT_EQ(std::count(skip.begin(), skip.end(), '\n'), 1) << skip;
    EXPECT_TRUE(has(skip, "plot skipped")) << skip;
    EXPECT_TRUE(has(skip, "apt-get install python3-matplotlib")) << skip;
}

} // namespace
} // namespace vornix::cli_test
