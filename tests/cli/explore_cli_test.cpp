// vornix explore from outside: a path is explored schedule by schedule, and
// a name that is no path is refused, never reported as passed.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Explore, OnePathRunsEverySchedule)
{
    ProgramRun run = run_vornix({"explore", "--path", "filter_promiscuous"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // One row per event, each with as many schedules as accesses, and more than none.
    std::istringstream rows(run.out);
    std::string line;
    int explored = 0;
    while (std::getline(rows, line)) {
        if (line.rfind("filter_promiscuous", 0) != 0) {
            continue;
        }
        // The last five columns: accesses, schedules, taken, lost, result.
        std::vector<std::string> words;
        std::istringstream fields(line);
        for (std::string w; fields >> w;) {
            words.push_back(w);
        }
        ASSERT_GE(words.size(), 5u) << line;
        std::string accesses = words[words.size() - 5], schedules = words[words.size() - 4];
        EXPECT_EQ(accesses, schedules) << line;
        EXPECT_GT(std::stoul(schedules), 0u) << line;
        EXPECT_EQ(words.back(), "passed") << line;
        explored++;
    }
    EXPECT_EQ(explored, 2) << run.out;
    EXPECT_TRUE(has(run.out, "every schedule passed")) << run.out;
}

TEST(Explore, ANameThatIsNoPathIsRefused)
{
    for (const char* name : {"lookahead", "bogus"}) {
        ProgramRun run = run_vornix({"explore", "--path", name});
        EXPECT_EQ(run.exit_status, 2) << name << run.out;
        EXPECT_TRUE(has(run.err, std::string("no path named '") + name + "'")) << run.err;
        EXPECT_TRUE(has(run.err, "reset")) << "the paths are listed: " << run.err;
        EXPECT_FALSE(has(run.out, "passed")) << run.out;
    }
}

} // namespace
} // namespace vornix::cli_test
