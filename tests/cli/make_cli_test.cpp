// The build's own commands as a person types them: a plain `make` builds,
// `make run` builds only the program it runs, and the install rule puts
// the program where it can be run from.
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    EXPECT_TRUE(has(run.out, "cmake --install " VORNIX_BUILD_DIR " --prefix /usr/local --strip")) << run.out;
}

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Installed as a tool: the program stripped, its manual page, its bash
// completion, the scenarios with their key reference, which the installed
// program names where it finds them (beside it, whatever the prefix).
TEST(Install, PutsTheToolWithItsManualCompletionAndScenariosInPrefix)
{
    std::filesystem::path prefix =
        std::filesystem::path(::testing::TempDir()) / ("vornix-install-" + std::to_string(getpid()));
    std::filesystem::remove_all(prefix);
    ProgramRun install =
        run_program(VORNIX_CMAKE, {"--install", VORNIX_BUILD_DIR, "--prefix", prefix.string(), "--strip"});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    std::filesystem::path program = prefix / "bin" / "vornix";
    ASSERT_TRUE(std::filesystem::exists(program)) << install.out;
    ProgramRun symbols = run_program("/usr/bin/nm", {program.string()});
    EXPECT_TRUE(has(symbols.err, "no symbols")) << "stripped: " << symbols.err;
    EXPECT_LT(std::filesystem::file_size(program), std::filesystem::file_size(VORNIX_PROGRAM) / 4);

    ProgramRun version = run_program(program.string(), {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_TRUE(has(version.out, "vornix 0.1 (commit ")) << version.out;

    std::string manual = file_text(prefix / "share" / "man" / "man1" / "vornix.1");
    for (const char* part : {".TH VORNIX", ".SH COMMANDS", ".SS run", "vornix demo [OPTIONS]", "--trace-bring-up",
                             "share/vornix/scenarios"}) {
        EXPECT_TRUE(has(manual, part)) << part;
    }
    ProgramRun man = run_program("/bin/sh", {"-c", "MANWIDTH=80 man -l " + (prefix / "share/man/man1/vornix.1").string() +
                                                       " 2>&1 | grep -c 'vornix run'"});
    EXPECT_EQ(man.exit_status, 0) << man.out;

    std::filesystem::path completion = prefix / "share" / "bash-completion" / "completions" / "vornix";
    ASSERT_TRUE(std::filesystem::exists(completion));
    for (const char* name : {"README.md", "flood_8bit.toml", "lwip_ping.pcap"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix / "share" / "vornix" / "scenarios" / name)) << name;
    }
    ProgramRun help = run_program(program.string(), {"help", "run"});
    std::string reference = std::filesystem::weakly_canonical(prefix / "share/vornix/scenarios/README.md").string();
    EXPECT_TRUE(has(help.out, reference)) << help.out;
    ProgramRun scenario = run_program(program.string(),
                                      {"run", "--quiet", (prefix / "share/vornix/scenarios/two_adapters.toml").string()});
    EXPECT_EQ(scenario.exit_status, 0) << scenario.out << scenario.err;
    std::filesystem::remove_all(prefix);
}

// The completion reads the commands and options from the program itself.
TEST(Install, BashCompletesCommandsAndOptions)
{
    auto complete = [](const std::string& words, int current) {
        std::string script = "source " VORNIX_SOURCE_DIR "/tools/vornix/completion.bash; COMP_WORDS=(" VORNIX_PROGRAM
                             " " + words + "); COMP_CWORD=" + std::to_string(current) +
                             "; _vornix; echo \"${COMPREPLY[*]}\"";
        return run_program("/bin/bash", {"-c", script}).out;
    };
    EXPECT_EQ(complete("de", 1), "demo\n");
    EXPECT_EQ(complete("r", 1), "replay run\n");
    EXPECT_TRUE(has(complete("trace --bri", 2), "--bring-up")) << complete("trace --bri", 2);
    EXPECT_EQ(complete("trace --bring-up f", 3), "fold\n");
}

// Outside a git tree the version says so instead of failing the build.
TEST(Install, VersionWithoutAGitTree)
{
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("vornix-version-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    ProgramRun run = run_program(VORNIX_CMAKE, {"-DSOURCE_DIR=" + dir.string(), "-DOUTPUT=" + (dir / "v.cpp").string(),
                                                "-DVERSION=0.1", "-P", VORNIX_SOURCE_DIR "/tools/vornix/version.cmake"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(file_text(dir / "v.cpp"), "kCommit = \"unknown, not built from a git tree\"")) << file_text(dir / "v.cpp");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vornix::cli_test
