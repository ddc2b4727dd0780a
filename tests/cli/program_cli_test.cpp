// The vornix program as a whole: help, version, usage errors and the exit
// statuses its help promises.
#include <gtest/gtest.h>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

// Plain substring search, case included, so the expected texts below can hold brackets and dots
// without any escaping.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What every help text must carry: the commands and the exit statuses.
void expect_program_help(const ProgramRun& run)
{
    // A run killed at the time bound keeps exit_status at -1, so this stops here rather than add
    // misleading failures about the status and the text. The assertion returns from this helper
    // alone; the calling test goes on to its next run.
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "Usage: vornix")) << run.out;
    // Each part is looked for on its own, so that a failure names the one that is missing.
    for (const char* part : {"demo", "trace", "help", "Exit status", "bad input", "128+N"}) {
        EXPECT_TRUE(has(run.out, part)) << part << " missing from\n" << run.out;
    }
}

TEST(Program, NoArgumentsAndHelpShowTheHelp)
{
    // No arguments at all counts as asking for help: status 0 and the text on standard output, not
    // a usage error.
    expect_program_help(run_vornix({}));
    expect_program_help(run_vornix({"help"}));
    expect_program_help(run_vornix({"--help"}));
}

TEST(Program, HelpOfOneCommand)
{
    ProgramRun run = run_vornix({"help", "demo"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "Usage: vornix demo")) << run.out;
    EXPECT_TRUE(has(run.out, "--frames")) << run.out;
    EXPECT_TRUE(has(run.out, "Exit status")) << run.out;
    // The first and the last occurrence are at the same place when the text occurs once. Were it
    // absent both would be npos and equal too, which the check before this one rules out.
    EXPECT_EQ(run.out.find("Exit status"), run.out.rfind("Exit status")) << "the statuses once\n" << run.out;

    // Help on a command that does not exist is a usage error: status 2, with the message on
    // standard error.
    ProgramRun unknown = run_vornix({"help", "bogus"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_TRUE(has(unknown.err, "no command \"bogus\"")) << unknown.err;
}

// Every help a person reads fits in 80 columns.
TEST(Program, HelpIsWrappedToEightyColumns)
{
    for (const char* command : {"", "demo", "trace", "explore", "replay", "host", "run", "help"}) {
        // `*command` is false for a string without characters, which picks the program's own help
        // instead of one command's.
        ProgramRun run = *command ? run_vornix({"help", command}) : run_vornix({"--help"});
        EXPECT_EQ(run.exit_status, 0) << command;
        size_t at = 0, longest = 0;
        // Walks the text line by line: `at` is the start of a line and `end` its newline, which is
        // not counted. For "ab\ncdef\n" the lengths are 2 and 4, so longest ends as 4. Lengths are
        // in bytes.
        for (size_t end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
            longest = std::max(longest, end - at);
        }
        EXPECT_LE(longest, 80u) << command << "\n" << run.out;
        // An empty help would pass the width check with a longest line of 0; the minimum size
        // keeps that from counting as success.
        EXPECT_GT(run.out.size(), 400u) << command;
    }
}

TEST(Program, Version)
{
    ProgramRun run = run_vornix({"--version"});
    EXPECT_EQ(run.exit_status, 0);
    // The digits after "0." are left open, so a new minor version needs no change here, while a
    // version 1 would.
    EXPECT_TRUE(has(run.out, "vornix 0.")) << run.out;
    EXPECT_TRUE(has(run.out, "(commit ")) << run.out;
}

// CLI11's refusals read like the program's own: one line, the command's
// prefix, and where to look.
TEST(Program, UsageErrorsAreOneLineWithTheCommandsPrefix)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // These are whole messages, compared for equality with the newline included. An option given
    // by its short name is reported by its long one (-n as --frames), and a newline inside an
    // argument comes back as a backslash and an n, which keeps the message on one line.
    const Case cases[] = {
        {{"bogus"}, "vornix: unknown command 'bogus' (see vornix --help)\n"},
        {{"--frames", "3"}, "vornix: unknown option '--frames' (see vornix --help)\n"},
        {{"demo", "--bogus"}, "vornix demo: unknown option '--bogus' (see vornix demo --help)\n"},
        {{"trace", "extra"}, "vornix trace: unexpected argument 'extra' (see vornix trace --help)\n"},
        {{"demo", "-n"}, "vornix demo: --frames: 1 required N missing (see vornix demo --help)\n"},
        {{"replay"}, "vornix replay: capture is required (see vornix replay --help)\n"},
        {{"host", "--tap", "a", "--vde", "b", "--ip", "10.0.0.2/24"},
         "vornix host: --tap excludes --vde (see vornix host --help)\n"},
        {{"demo", "-n", "1\n2"},
         "vornix demo: --frames: \"1\\n2\" is not a number; give a whole number from 1 to 10000000\n"},
    };
    for (const Case& c : cases) {
        ProgramRun run = run_vornix(c.args);
        EXPECT_EQ(run.exit_status, 2) << c.args[0];
        EXPECT_EQ(run.err, c.says);
        // Nothing may reach standard output on a usage error, so a script that reads it gets no
        // stray text.
        EXPECT_EQ(run.out, "");
    }
}

// One message for each kind of mistake in a number, and the range in it.
TEST(Program, NumberOptionsSayWhatIsWrong)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Here `says` is a fragment; the prefix and the single line are checked apart from it. Many
    // values lie just past an end of the range: 0 and 10000001 around 1 to 10000000, 59 below 60,
    // 4294967296 (2^32) and 18446744073709551616 (2^64). The 23-digit number gets a message of its
    // own, for length.
    const std::vector<Case> cases = {
        {{"demo", "-n", "abc"}, "--frames: \"abc\" is not a number; give a whole number from 1 to 10000000"},
        {{"demo", "-n", "12x"}, "\"12x\" is not a number"},
        {{"demo", "-n", ""}, "\"\" is not a number"},
        {{"demo", "-n", "0"}, "--frames: 0 is out of range; give a whole number from 1 to 10000000"},
        {{"demo", "-n", "10000001"}, "10000001 is out of range"},
        {{"demo", "-n", "-5"}, "--frames: -5 is negative; give a whole number from 1 to 10000000"},
        {{"demo", "--seed", "4294967296"}, "--seed: 4294967296 is out of range; give a whole number from 0 to 4294967295"},
        {{"demo", "--size", "59"}, "--size: 59 is out of range; give a whole number from 60 to 1514"},
        {{"demo", "--window", "0"}, "--window: 0 is out of range; give a whole number from 1 to 256"},
        {{"demo", "--transfer-buffers", "35,x"}, "--transfer-buffers: \"x\" is not a number"},
        {{"trace", "--limit", "-1"}, "--limit: -1 is negative"},
        {{"trace", "--limit", "12345678901234567890123"}, "--limit: 12345678901234567890123 is too long for a number"},
        {{"trace", "--limit", "18446744073709551616"}, "18446744073709551616 is out of range"},
        {{"host", "--irq", "16", "--vde", "x", "--ip", "10.0.0.2/24"},
         "--irq: 16 is out of range; give a whole number from 2 to 15"},
        {{"host", "--irq", "1", "--vde", "x", "--ip", "10.0.0.2/24"}, "--irq: 1 is out of range"},
        {{"host", "--count", "ten", "--vde", "x", "--ip", "10.0.0.2/24"}, "--count: \"ten\" is not a number"},
        {{"host", "--echo-bytes", "-1", "--vde", "x", "--ip", "10.0.0.2/24"}, "--echo-bytes: -1 is negative"},
    };
    for (const Case& c : cases) {
        ProgramRun run = run_vornix(c.args);
        // The failure text reads args[1] and args[2], so every case in the table needs at least
        // three arguments.
        EXPECT_EQ(run.exit_status, 2) << c.args[1] << " " << c.args[2];
        EXPECT_TRUE(has(run.err, c.says)) << "expected: " << c.says << "\ngot: " << run.err;
        // rfind with position 0 can match at the very start alone, so this asks whether the
        // message begins with, for example, "vornix demo: ".
        EXPECT_EQ(run.err.rfind("vornix " + c.args[0] + ": ", 0), 0u) << run.err;
        // The first newline must be the last character. An empty text would also pass, both sides
        // being npos, but the checks above have failed it by then.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
}

// Summaries that cannot be written are an error, not a silent success.
TEST(Program, FullStandardOutputExitsTwo)
{
    for (const char* command : {"demo -n 20", "trace --limit 3", "help"}) {
        // A shell is needed because run_program puts standard output on a pipe; the redirection
        // replaces it with /dev/full, where writes fail for want of space. Standard error still
        // goes to the pipe and is collected.
        ProgramRun run = run_program("/bin/sh", {"-c", vornix_path() + " " + command + " > /dev/full"});
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 2) << command;
        EXPECT_TRUE(has(run.err, "cannot write standard output: No space left on device")) << command << run.err;
    }
}

} // namespace
} // namespace vornix::cli_test
