// vornix trace from outside: the port accesses of a bring-up, for people.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

// Counts newline characters, so a last line without one would not be counted.
size_t lines_of(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

TEST(TraceProgram, LimitPrintsThatManyAccessesThenTheTotal)
{
    // The empty text stands for the default width and is not passed on, since the program would
    // receive it as an empty argument.
    for (const char* width : {"", "--byte-wide"}) {
        std::vector<std::string> args = {"trace", "--limit", "7"};
        if (*width) {
            args.push_back(width);
        }
        ProgramRun run = run_vornix(args);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        // Seven accesses and one line with the total.
        EXPECT_EQ(lines_of(run.out), 7u + 1u) << run.out;
        EXPECT_NE(run.out.find(" CR "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("port accesses, "), std::string::npos) << run.out;
    }
}

TEST(TraceProgram, WithAFrameTheTraceGrows)
{
    ProgramRun bare = run_vornix({"trace", "--limit", "1"});
    ProgramRun frame = run_vornix({"trace", "--frame", "--limit", "1"});
    ASSERT_EQ(bare.exit_status, 0) << bare.err;
    ASSERT_EQ(frame.exit_status, 0) << frame.err;
    auto total = [](const std::string& out) {
        // Starting two from the end skips the final newline and finds the one before the last
        // line. stoull() then reads that line's leading number, the total, which --limit does not
        // cut.
        size_t at = out.rfind('\n', out.size() - 2);
        return std::stoull(out.substr(at + 1));
    };
    EXPECT_GT(total(frame.out), total(bare.out));
}

} // namespace
} // namespace vornix::cli_test
