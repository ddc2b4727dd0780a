// vornix trace from outside: the port accesses of a bring-up, for people.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

// Counts newline characters, so a last line without one is not counted; the expected counts below
// rely on each printed line, the total included, ending in a newline.
size_t lines_of(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

TEST(TraceProgram, LimitPrintsThatManyAccessesThenTheTotal)
{
    // The empty string stands for a run without the flag; the check below keeps it from being
    // passed on as an empty argument.
    for (const char* width : {"", "--byte-wide"}) {
        std::vector<std::string> args = {"trace", "--limit", "7"};
        if (*width) {
            args.push_back(width);
        }
        ProgramRun run = run_vornix(args);
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        // Seven access lines plus the closing total, which the limit does not count.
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
    // Reads the number that opens the last line. The search starts at size minus 2 to step over
    // the final newline and find the one before it; with "a\n12 x\n" it starts at index 5, finds
    // index 1 and parses "12 x" as 12. If there is only one line, rfind gives npos, and npos + 1
    // wraps to 0, the start of the text. stoull throws when no number is there, hence the status
    // checks first.
    auto total = [](const std::string& out) {
        size_t at = out.rfind('\n', out.size() - 2);
        return std::stoull(out.substr(at + 1));
    };
    // Both runs print a single access, so the totals can differ only if they count accesses beyond
    // the limit.
    EXPECT_GT(total(frame.out), total(bare.out));
}

// A final newline adds no empty element: "a\nb\n" gives two lines. Without one, end is npos and
// substr cuts the oversized length at the end of the text. Empty text gives an empty vector, on
// which back() must not be called.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The decoded trace is the one vornix run --trace prints: values in words,
// handler markers, frames on the wire; the plain one stays as it was.
TEST(TraceProgram, DecodedAsRunTracesIt)
{
    ProgramRun plain = run_vornix({"trace", "--frame"});
    ProgramRun decoded = run_vornix({"trace", "--frame", "--decode"});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
    EXPECT_FALSE(has(plain.out, " = ")) << "no decoding unless asked";
    EXPECT_FALSE(has(plain.out, ">> "));
    // The column spacing is part of each match, so a change in the trace's layout fails here too.
    for (const char* part : {"W8  CR     0x21  = page 0, abort DMA, stop", ">> initialize handler", ">> send handler",
                             "<< deferred handler", "ISR    0x42  = PTX RDC", "broadcast, 666 bytes, from adapter",
                             "directed, 100 bytes, from peer"}) {
        EXPECT_TRUE(has(decoded.out, part)) << part;
    }
    // The same accesses, counted alike, whichever way they are printed.
    EXPECT_EQ(split_lines(plain.out).back(), split_lines(decoded.out).back());
}

// The bring-up (negative times) shown, folded into one line, or skipped;
// data-port runs folded; --limit counts the lines printed.
TEST(TraceProgram, BringUpFoldedOrSkipped)
{
    // The three runs differ only in how they treat the bring-up, which is what makes their line
    // counts comparable.
    ProgramRun shown = run_vornix({"trace", "--frame", "--fold-data"});
    ProgramRun folded = run_vornix({"trace", "--frame", "--fold-data", "--bring-up", "fold"});
    ProgramRun skipped = run_vornix({"trace", "--frame", "--fold-data", "--bring-up", "skip"});
    for (const ProgramRun* r : {&shown, &folded, &skipped}) {
        ASSERT_EQ(r->exit_status, 0) << r->err;
        EXPECT_TRUE(has(r->out, "W16 DATA   x333  (until ")) << "folded data runs";
    }
    // Counts lines whose first non-blank character is a minus sign. For an empty or all-blank line
    // the search returns npos, and the size comparison stops it from being used as an index.
    auto negative = [](const ProgramRun& r) {
        auto lines = split_lines(r.out);
        return size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find_first_not_of(' ') < l.size() && l[l.find_first_not_of(' ')] == '-';
        }));
    };
    // Counted with data runs already folded, so this is a number of printed lines, not of port
    // accesses; the folded run must report the same figure.
    size_t bring_up = negative(shown);
    EXPECT_GT(bring_up, 1000u);
    EXPECT_EQ(negative(skipped), 0u);
    // The one negative line left is the fold's own summary, which carries a negative time itself.
    EXPECT_EQ(negative(folded), 1u);
    EXPECT_TRUE(has(folded.out, "** bring-up: " + std::to_string(bring_up) + " lines folded")) << folded.out.substr(0, 200);
    // With 1,200 bring-up lines and 300 others, shown has 1,500 lines, skipped 300 and folded 301.
    EXPECT_EQ(lines_of(shown.out), lines_of(skipped.out) + bring_up);
    EXPECT_EQ(lines_of(folded.out), lines_of(skipped.out) + 1);

    ProgramRun limited = run_vornix({"trace", "--frame", "--bring-up", "skip", "--limit", "5"});
    // Skipped bring-up lines do not use up the limit: five later lines still appear, then the
    // total.
    EXPECT_EQ(lines_of(limited.out), 5u + 1u) << limited.out;
    ProgramRun bad = run_vornix({"trace", "--bring-up", "hide"});
    EXPECT_EQ(bad.exit_status, 2);
}

// The range of --limit is one a person can read.
TEST(TraceProgram, HelpGivesSaneBounds)
{
    ProgramRun help = run_vornix({"trace", "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_TRUE(has(help.out, "0 to 100000000")) << help.out;
    // This is 2^64 - 1, the largest 64-bit unsigned value, which the help would show if the
    // option's bound were simply its type's maximum.
    EXPECT_FALSE(has(help.out, "18446744073709551615")) << help.out;
}

} // namespace
} // namespace vornix::cli_test
