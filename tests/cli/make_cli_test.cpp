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
    // The macros are string literals and join with the text beside them. JOBS=2 is passed so that
    // the expected command line is the same on any machine.
    std::vector<std::string> args = {"-n", "-C", VORNIX_SOURCE_DIR, "BUILD=" VORNIX_BUILD_DIR, "JOBS=2"};
    // No target must mean no argument at all, so that make falls back on its default goal, which
    // is what a plain `make` does.
    if (!target.empty()) {
        args.push_back(target);
    }
    return run_program("/usr/bin/make", args);
}

TEST(MakeTargets, PlainMakeBuilds)
{
    ProgramRun run = make_dry_run("");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The newline is part of the check: the command ends right after -j 2, so no --target follows
    // and everything is built.
    EXPECT_TRUE(has(run.out, "cmake --build " VORNIX_BUILD_DIR " -j 2\n")) << run.out;
}

TEST(MakeTargets, RunBuildsOnlyTheProgram)
{
    ProgramRun run = make_dry_run("run");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "--target vornix")) << run.out;
    // The counterpart of the check for a plain make: a line ending in -j 2 would be a build
    // without a target.
    EXPECT_FALSE(has(run.out, " -j 2\n")) << "make run builds everything:\n" << run.out;
    EXPECT_TRUE(has(run.out, "scripts/run.sh")) << run.out;
}

TEST(MakeTargets, InstallHonoursPrefix)
{
    ProgramRun run = make_dry_run("install");
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "--target vornix")) << run.out;
    // No PREFIX is given to make_dry_run, so this is the default prefix.
    EXPECT_TRUE(has(run.out, "cmake --install " VORNIX_BUILD_DIR " --prefix /usr/local --strip")) << run.out;
}

// A missing file reads as empty text, so the searches in it fail and nothing throws.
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
    // Process ids come round again, and files left by an earlier run that was cut short could hide
    // something the install no longer puts there.
    std::filesystem::remove_all(prefix);
    ProgramRun install =
        run_program(VORNIX_CMAKE, {"--install", VORNIX_BUILD_DIR, "--prefix", prefix.string(), "--strip"});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
    std::filesystem::path program = prefix / "bin" / "vornix";
    ASSERT_TRUE(std::filesystem::exists(program)) << install.out;
    // nm reports a stripped program on standard error, not on standard output. The size comparison
    // below backs this up against the program in the build directory.
    ProgramRun symbols = run_program("/usr/bin/nm", {program.string()});
    EXPECT_TRUE(has(symbols.err, "no symbols")) << "stripped: " << symbols.err;
    EXPECT_LT(std::filesystem::file_size(program), std::filesystem::file_size(VORNIX_PROGRAM));

    ProgramRun version = run_program(program.string(), {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_TRUE(has(version.out, "vornix 0.1 (commit ")) << version.out;

    std::string manual = file_text(prefix / "share" / "man" / "man1" / "vornix.1");
    for (const char* part : {".TH VORNIX", ".SH COMMANDS", ".SS run", "vornix demo [OPTIONS]", "--trace-bring-up",
                             "share/vornix/scenarios"}) {
        EXPECT_TRUE(has(manual, part)) << part;
    }
    // The page is rendered, not just read, so broken markup that hides the command shows up. grep
    // -c exits with 1 when it counts no line, so status 0 means at least one match.
    ProgramRun man = run_program("/bin/sh", {"-c", "MANWIDTH=80 man -l " + (prefix / "share/man/man1/vornix.1").string() +
                                                       " 2>&1 | grep -c 'vornix run'"});
    EXPECT_EQ(man.exit_status, 0) << man.out;

    std::filesystem::path completion = prefix / "share" / "bash-completion" / "completions" / "vornix";
    ASSERT_TRUE(std::filesystem::exists(completion));
    for (const char* name : {"README.md", "flood_8bit.toml", "lwip_ping.pcap"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix / "share" / "vornix" / "scenarios" / name)) << name;
    }
    ProgramRun help = run_program(program.string(), {"help", "run"});
    // Links and dots in the temporary directory's path are resolved first, because the help has to
    // print the resolved path of the reference.
    std::string reference = std::filesystem::weakly_canonical(prefix / "share/vornix/scenarios/README.md").string();
    EXPECT_TRUE(has(help.out, reference)) << help.out;
    // Runs a scenario from the installed copy with the installed program, so an install that lacks
    // something the run needs fails here.
    ProgramRun scenario = run_program(program.string(),
                                      {"run", "--quiet", (prefix / "share/vornix/scenarios/two_adapters.toml").string()});
    EXPECT_EQ(scenario.exit_status, 0) << scenario.out << scenario.err;
    std::filesystem::remove_all(prefix);
}

// The completion reads the commands and options from the program itself.
TEST(Install, BashCompletesCommandsAndOptions)
{
    // Does by hand what bash does on Tab: fills COMP_WORDS, sets COMP_CWORD to the word under the
    // cursor, calls _vornix and prints COMPREPLY on one line. Word 0 is the program, so in "trace
    // --bri" the index 2 stands for "--bri".
    auto complete = [](const std::string& words, int current) {
        std::string script = "source " VORNIX_SOURCE_DIR "/tools/vornix/completion.bash; COMP_WORDS=(" VORNIX_PROGRAM
                             " " + words + "); COMP_CWORD=" + std::to_string(current) +
                             "; _vornix; echo \"${COMPREPLY[*]}\"";
        return run_program("/bin/bash", {"-c", script}).out;
    };
    EXPECT_EQ(complete("de", 1), "demo\n");
    // Equality also pins the order and rules out further commands starting with r.
    EXPECT_EQ(complete("r", 1), "replay run\n");
    EXPECT_TRUE(has(complete("trace --bri", 2), "--bring-up")) << complete("trace --bri", 2);
    // The word after --bring-up is completed as that option's value, not as another option.
    EXPECT_EQ(complete("trace --bring-up f", 3), "fold\n");
}

// Outside a git tree the version says so instead of failing the build.
TEST(Install, VersionWithoutAGitTree)
{
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("vornix-version-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The script runs on its own in cmake's -P mode, which needs the -D definitions before -P. The
    // new directory under the temporary one serves as a source tree without git.
    ProgramRun run = run_program(VORNIX_CMAKE, {"-DSOURCE_DIR=" + dir.string(), "-DOUTPUT=" + (dir / "v.cpp").string(),
                                                "-DVERSION=0.1", "-P", VORNIX_SOURCE_DIR "/tools/vornix/version.cmake"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(file_text(dir / "v.cpp"), "kCommit = \"unknown, not built from a git tree\"")) << file_text(dir / "v.cpp");
    std::filesystem::remove_all(dir);
}

// The README's example outputs are this build's; an example changed by
// hand (a figure gone stale) fails the check, which names the line, and
// `make examples` writes it back.
TEST(ReadmeExamples, AStaleExampleFailsTheCheckAndUpdateMendsIt)
{
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("vornix-readme-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "scenarios");
    std::filesystem::copy_file(VORNIX_SOURCE_DIR "/scenarios/flood_8bit.toml", dir / "scenarios/flood_8bit.toml");
    std::string text = file_text(VORNIX_SOURCE_DIR "/README.md");
    size_t at = text.find("  binding rx (recording): delivered ");
    // This has to stop the test: replace() at npos would throw.
    ASSERT_NE(at, std::string::npos) << "the flood example is in the README";
    std::string stale = text;
    // Puts a 1 in front of the figure, so a delivered count of 250 would read 1250. The example is
    // stale whatever number the README holds at the time.
    stale.replace(at, std::string("  binding rx (recording): delivered ").size(), "  binding rx (recording): delivered 1");
    std::ofstream(dir / "README.md") << stale;
    const std::string script = VORNIX_SOURCE_DIR "/scripts/readme_examples.py";
    std::string readme = (dir / "README.md").string();
    // The copy has only the flood scenario: keep its examples alone.
    std::string only_flood;
    // Copies line by line, one out for each one in, so line numbers stay as they were. Opening
    // markers of other scenarios' examples turn into a plain comment, which leaves their text as
    // ordinary prose. End markers are kept.
    for (size_t line = 0; line < stale.size();) {
        size_t end = stale.find('\n', line);
        std::string l = stale.substr(line, end - line);
        if (l.rfind("<!-- example", 0) != 0 || l.find("flood_8bit") != std::string::npos || l == "<!-- example: end -->") {
            only_flood += l + "\n";
        } else {
            only_flood += "<!-- not an example -->\n";
        }
        // A last line without a newline gives npos, and the loop then ends; substr has already cut
        // that line at the end of the text.
        line = end == std::string::npos ? stale.size() : end + 1;
    }
    std::ofstream(readme) << only_flood;
    ProgramRun check = run_program("/usr/bin/python3", {script, readme, "--vornix", VORNIX_PROGRAM, "--check"});
    EXPECT_EQ(check.exit_status, 1) << check.out << check.err;
    // The check has to quote the stale line itself, with the added 1.
    EXPECT_TRUE(has(check.out, "README: " + std::string("  binding rx (recording): delivered 1"))) << check.out;
    ProgramRun update = run_program("/usr/bin/python3", {script, readme, "--vornix", VORNIX_PROGRAM, "--update"});
    EXPECT_EQ(update.exit_status, 0) << update.err;
    // The same check that failed before now has to pass, which shows that the update wrote the
    // file and not merely that it exited with 0.
    ProgramRun again = run_program("/usr/bin/python3", {script, readme, "--vornix", VORNIX_PROGRAM, "--check"});
    EXPECT_EQ(again.exit_status, 0) << again.out;
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vornix::cli_test
