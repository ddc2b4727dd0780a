// vornix explore from outside: a path is explored schedule by schedule, and
// a name that is no path is refused, never reported as passed.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One row per event, each with a schedule per access and per charge, and
// more than none; charges only on a processor whose code costs time, which
// the checker runs on only when --cpu names it.
TEST(Explore, OnePathRunsEverySchedule)
{
    for (const char* cpu : {"", "486dx2-66"}) {
        std::vector<std::string> args{"explore", "--path", "filter_promiscuous"};
        if (*cpu != '\0') {
            args.insert(args.end(), {"--cpu", cpu});
        }
        ProgramRun run = run_vornix(args);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_TRUE(has(run.out, std::string("processor ") + (*cpu != '\0' ? cpu : "ideal"))) << run.out;
        std::istringstream rows(run.out);
        std::string line;
        int explored = 0;
        while (std::getline(rows, line)) {
            if (line.rfind("filter_promiscuous", 0) != 0) {
                continue;
            }
            // The last six columns: accesses, charges, schedules, taken, lost, result.
            std::vector<std::string> words;
            std::istringstream fields(line);
            for (std::string w; fields >> w;) {
                words.push_back(w);
            }
            ASSERT_GE(words.size(), 6u) << line;
            unsigned long accesses = std::stoul(words[words.size() - 6]);
            unsigned long charges = std::stoul(words[words.size() - 5]);
            EXPECT_EQ(accesses + charges, std::stoul(words[words.size() - 4])) << line;
            EXPECT_GT(accesses, 0u) << line;
            EXPECT_EQ(charges > 0, *cpu != '\0') << line;
            EXPECT_EQ(words.back(), "passed") << line;
            explored++;
        }
        EXPECT_EQ(explored, 2) << run.out;
        EXPECT_TRUE(has(run.out, "every schedule passed")) << run.out;
    }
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
