// The vornix program seen from outside: exit status and output.
#include <gtest/gtest.h>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

TEST(DemoProgram, ShortExchangePassesAndSaysSo)
{
    ProgramRun run = run_vornix({"demo", "-n", "200"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("OK"), std::string::npos) << run.out;
}

} // namespace
} // namespace vornix::cli_test
