// The build's own commands as a person types them: a plain `make` builds,
// `make run` builds only the program it runs, and the install rule puts
// the program where it can be run from.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `make -n` prints what a target would run without running it.
ProgramRun make_dry_run(const std::string& target)
{
    std::vector<std::string> args = {"-n", "-C", VORNIX_SOURCE_DIR, "BUILD=" VORNIX_BUILD_DIR, "JOBS=2"};
    if (!target.empty()) {
        args.push_back(target);
    }
    return run_program("/usr/bin/make", args);
}

TEST(MakeTargets, PlainMakeBuilds)
{
    ProgramRun run = make_dry_run("");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "cmake --build " VORNIX_BUILD_DIR " -j 2\n")) << run.out;
}

TEST(MakeTargets, RunBuildsOnlyTheProgram)
{
    ProgramRun run = make_dry_run("run");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "--target vornix")) << run.out;
    EXPECT_FALSE(has(run.out, " -j 2\n")) << "make run builds everything:\n" << run.out;
    EXPECT_TRUE(has(run.out, "scripts/run.sh")) << run.out;
}

TEST(MakeTargets, InstallHonoursPrefix)
{
    ProgramRun run = make_dry_run("install");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "--target vornix")) << run.out;
    EXPECT_TRUE(has(run.out, "cmake --install " VORNIX_BUILD_DIR " --prefix /usr/local")) << run.out;
}

TEST(Install, PutsTheProgramInPrefixBin)
{
    std::filesystem::path prefix =
        std::filesystem::path(::testing::TempDir()) / ("vornix-install-" + std::to_string(getpid()));
    std::filesystem::remove_all(prefix);
    ProgramRun install = run_program(VORNIX_CMAKE, {"--install", VORNIX_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    std::filesystem::path program = prefix / "bin" / "vornix";
    ASSERT_TRUE(std::filesystem::exists(program)) << install.out;
    ProgramRun version = run_program(program.string(), {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_TRUE(has(version.out, "vornix 0.")) << version.out;
    std::filesystem::remove_all(prefix);
}

} // namespace
} // namespace vornix::cli_test
