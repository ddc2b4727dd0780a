// Whole runs in-process: the summary, the expectations, the trace's handler
// markers, and the timeline, whose lanes must hold what the run did and
// which must render (rsvg-convert) to a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/net/pcap_capture.h"
#include "tools/vornix/scenario/scenario_runner.h"
#include "tools/vornix/scenario/stats_json.h"
#include "tools/vornix/scenario/timeline_svg.h"

namespace vornix::scenario {
namespace {

// A text that does not parse records a failure with the parser's message, and the caller goes on
// with a default Scenario. An ASSERT is not possible here, because gtest's fatal checks need a
// function that returns void.
Scenario parse(const std::string& text)
{
    std::string error;
    auto s = parse_scenario(text, "test.toml", error);
    EXPECT_TRUE(s) << error;
    return s.value_or(Scenario{});
}

// Counts matches that do not overlap, since the search resumes behind each one: "aa" is found
// twice in "aaaa". The text searched for must not be empty, because the position would then never
// advance.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

// A figure that is absent fails the test by name and yields -1 instead of a null dereference.
// Callers with only an upper bound would accept -1, so the recorded failure is what exposes a
// misspelt name there.
double figure(const Figures& f, const char* name)
{
    const double* v = find_figure(f, name);
    EXPECT_NE(v, nullptr) << name;
    return v ? *v : -1;
}

// The numbers after `field` in the elements that begin with `element`, added.
size_t sum_of(const std::string& text, const std::string& element, const std::string& field)
{
    size_t total = 0;
    // The search moves on by one character, so a match that carries no such field is passed over
    // and the next element is still found.
    for (size_t at = text.find(element); at != std::string::npos; at = text.find(element, at + 1)) {
        size_t f = text.find(field, at);
        // The field has to stand before the element's closing bracket. Without that bound an
        // element lacking the field would take the number of a later one, and that number would be
        // added twice.
        if (f != std::string::npos && f < text.find('>', at)) {
            // std::stoul stops at the first character that is not a digit, here the closing quote,
            // so data-frames="12" adds 12. It throws if no digit follows the field, which ends the
            // test.
            total += std::stoul(text.substr(f + field.size()));
        }
    }
    return total;
}

// The process id in front keeps test processes that run side by side from writing over each
// other's files. Within one process the same name gives the same path, so tests that need separate
// files must pass different names.
std::string temp_path(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
}

// The scenario comes from the source tree, so the test needs the checkout as well as the binary.
// The run is compared in two stages: the recorded timeline against the summary's figures, then the
// drawn picture against both.
TEST(ScenarioRun, FloodedBoardsTimelineHoldsEveryFrameLossAndOverwrite)
{
    std::string error;
    auto s = load_scenario(std::string(VORNIX_SOURCE_DIR) + "/scenarios/flood_8bit.toml", error);
    ASSERT_TRUE(s) << error;
    RunOptions options;
    // Has to be set before the runner is built, because the runner gets its options in the
    // constructor.
    options.record_timeline = true;
    ScenarioRunner runner(*s, options);
    ASSERT_TRUE(runner.prepare(error)) << error;
    runner.run();
    RunSummary summary = runner.summary();
    EXPECT_TRUE(summary.passed) << format_summary(summary);
    const Timeline& t = runner.timeline();

    // Frames: one per frame on the wire, all in the source's lane.
    double wire_frames = figure(summary.wire, "frames");
    // Keeps the comparisons below from holding on an empty run, and stops at once on the -1 that
    // stands for a missing figure.
    ASSERT_GT(wire_frames, 100);
    EXPECT_EQ(double(t.frames.size()), wire_frames);
    ASSERT_EQ(t.lanes.size(), 2u);
    EXPECT_EQ(t.lanes[1].name, "flood");
    // A frame's lane is an index into the timeline's lanes: 0 is the board under flood and 1 the
    // source, as the name check above confirms.
    size_t from_flood = std::count_if(t.frames.begin(), t.frames.end(), [](const TimelineFrame& f) { return f.lane == 1; });
    EXPECT_EQ(double(from_flood), figure(summary.peers[0].figures, "sent"));
    // Losses: every frame the board missed or took while recovering is marked in its lane.
    const AdapterSummary& slow = summary.adapters[0];
    // Counts pairs of frame and lane, not frames: a frame lost at two boards would add 2. With one
    // adapter in this run, lane 0 is the only place where a loss may be marked.
    size_t marked = 0;
    for (const TimelineFrame& f : t.frames) {
        marked += f.lost_at.size();
        for (size_t lane : f.lost_at) {
            EXPECT_EQ(lane, 0u);
        }
    }
    uint64_t lost = 0;
    for (const auto& [cause, n] : slow.losses) {
        lost += n;
    }
    EXPECT_EQ(double(marked), double(lost));
    EXPECT_EQ(double(t.lanes[0].overwrites.size()), figure(slow.figures, "overwrites"));
    EXPECT_FALSE(t.lanes[0].handlers.empty());
    for (const TimelineSpan& span : t.lanes[0].handlers) {
        EXPECT_NE(span.handler, 0) << "the bring-up's initialize handler lies before the run";
        EXPECT_LE(span.start, span.end);
    }
    EXPECT_FALSE(t.lanes[0].ring_fill.empty());

    // Drawn at the picture's resolution: a mark per pixel column, its count
    // with it; the counts add up to the summary's.
    std::string svg = render_timeline_svg(t);
    // One mark can stand for several frames, so the number of marks says nothing about the
    // traffic. The sum of their data-frames must still give every frame on the wire.
    EXPECT_EQ(double(sum_of(svg, "<rect class=\"frame ", "data-frames=\"")), wire_frames);
    EXPECT_LE(count(svg, "<rect class=\"frame "), 1600u);
    EXPECT_EQ(sum_of(svg, "class=\"loss\"", "data-count=\""), marked);
    // Here a frame counts once however many lanes lost it, while the loss marks above count it per
    // lane. A frame lost at two boards would add 2 there and 1 here.
    EXPECT_EQ(sum_of(svg, "<rect class=\"frame ", "data-lost=\""),
              size_t(std::count_if(t.frames.begin(), t.frames.end(), [](const TimelineFrame& f) { return !f.lost_at.empty(); })));
    EXPECT_EQ(sum_of(svg, "class=\"overwrite\"", "data-count=\""), t.lanes[0].overwrites.size());
    // Both lanes are drawn, but the ring level appears once, for the adapter; the source has no
    // receive ring to show.
    EXPECT_EQ(count(svg, "class=\"ring\""), 1u);
    EXPECT_EQ(count(svg, "class=\"lane\""), 2u);

    std::string svg_path = temp_path("timeline.svg"), png_path = temp_path("timeline.png");
    ASSERT_TRUE(write_timeline_svg(t, svg_path, error)) << error;
    // The quotes keep a temporary directory with spaces in its name as one argument. A machine
    // without rsvg-convert fails the next check, because the shell then returns a status other
    // than 0.
    std::string command = "rsvg-convert -o '" + png_path + "' '" + svg_path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream png(png_path, std::ios::binary);
    char signature[8] = {};
    png.read(signature, 8);
    // A PNG file begins with one byte that is not text, followed by the letters PNG, hence the
    // offset of 1. If the file could not be read the array stays zero and the comparison fails.
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");
    EXPECT_GT(std::filesystem::file_size(png_path), 10000u);
    std::filesystem::remove(svg_path);
    std::filesystem::remove(png_path);
}

// The driver is told to look for its ports at 0x310 while the board sits at 0x380, so
// initialization is refused. The value logged with the error is the configured address, 0x310.
TEST(ScenarioRun, ARefusedConfigurationShowsTheDriversErrorLogEntryByName)
{
    Scenario s = parse(R"(duration = "1ms"
[[adapter]]
name = "bad"
config = { IoBaseAddress = 0x310 }
board = { io_base = 0x380 }
)");
    ScenarioRunner runner(s, {});
    std::string error;
    // Preparation succeeds although the adapter is refused: a refusal is a result to report in the
    // summary, not an error in setting up the run.
    ASSERT_TRUE(runner.prepare(error)) << error;
    runner.run();
    RunSummary summary = runner.summary();
    EXPECT_FALSE(summary.passed) << "a refusal nobody declared fails the run";
    ASSERT_EQ(summary.adapters.size(), 1u);
    EXPECT_EQ(summary.adapters[0].state, "refused");
    std::string text = format_summary(summary);
    EXPECT_NE(text.find("adapter bad (02:00:00:00:00:10): refused (initialize returned NDIS_STATUS_FAILURE, 0xC0000001)"),
              std::string::npos) << text;
    EXPECT_NE(text.find("NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION 0x00000310"), std::string::npos) << text;
    std::string json = stats_json(summary);
    EXPECT_NE(json.find("\"code\": \"NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"passed\": false"), std::string::npos);
}

// Ten broadcast frames at 1000 per second take about 10 ms of the 20 ms run, so all of them
// arrive. The limit delivered_max = 9 is wrong on purpose, to show that one failed expectation
// fails the whole run.
TEST(ScenarioRun, ExpectationsPassAndFailOnTheFiguresOfTheRun)
{
    Scenario s = parse(R"(duration = "20ms"
[[adapter]]
name = "a"
[[adapter.binding]]
kind = "recording"
expect = { delivered = 10, broadcast = 10 }
[adapter.expect]
delivered_max = 9
error_log = []
[[peer]]
name = "p"
kind = "source"
destination = "broadcast"
frames = 10
rate = 1000
expect = { sent = 10 }
[expect]
wire_frames_min = 10
)");
    ScenarioRunner runner(s, {});
    std::string error;
    ASSERT_TRUE(runner.prepare(error)) << error;
    runner.run();
    RunSummary summary = runner.summary();
    EXPECT_FALSE(summary.passed);
    size_t failed = 0;
    for (const CheckOutcome& c : summary.checks) {
        if (!c.passed) {
            failed++;
            EXPECT_EQ(c.scope + " " + c.key + " " + c.expected + " " + c.actual, "adapter a delivered_max at most 9 10");
        }
    }
    // Makes sure the comparison in the loop was reached, and only once; with no failed check the
    // loop would pass without testing anything.
    EXPECT_EQ(failed, 1u);
    // Two checks come from the binding (delivered, broadcast), two from the adapter
    // (delivered_max, error_log), one from the peer (sent) and one from the whole run
    // (wire_frames_min). An expectation that is parsed but not evaluated would show up here.
    EXPECT_EQ(summary.checks.size(), 6u);
}

TEST(ScenarioRun, TraceMarksEveryHandlerEntryAndExitAroundItsAccesses)
{
    Scenario s = parse(R"(duration = "5ms"
[[adapter]]
name = "a"
[[adapter.binding]]
kind = "recording"
[[peer]]
name = "p"
kind = "source"
destination = "a"
frames = 3
rate = 1000
)");
    std::FILE* out = std::tmpfile();
    TraceFilter filter;
    filter.from = 0;
    auto writer = std::make_unique<TraceWriter>(out, filter);
    RunOptions options;
    options.trace = writer.get();
    ScenarioRunner runner(s, options);
    std::string error;
    ASSERT_TRUE(runner.prepare(error)) << error;
    runner.run();
    // The writer is destroyed before the file is read back, so anything its destructor still
    // writes is in the text. The stream is rewound and closed by this test, so the writer must
    // leave it open.
    writer.reset();
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(out);
    EXPECT_EQ(count(text, "wire     frame "), 3u) << text;
    EXPECT_EQ(count(text, ">> ISR"), count(text, "<< ISR"));
    EXPECT_EQ(count(text, ">> deferred handler"), count(text, "<< deferred handler"));
    // The equalities above would also hold at zero on both sides; this shows that the deferred
    // handler did run.
    EXPECT_GE(count(text, ">> deferred handler"), 1u);
    // The ISR masks the card and nothing else.
    size_t isr = text.find(">> ISR");
    ASSERT_NE(isr, std::string::npos);
    // Starts at the line after the first ISR entry and takes 200 characters, so the mask write has
    // to come among the handler's first accesses.
    std::string next = text.substr(text.find('\n', isr) + 1, 200);
    EXPECT_NE(next.find("IMR    0x00  = all masked"), std::string::npos) << next;
    EXPECT_NE(text.find("ISR    0x01  = PRX"), std::string::npos);
    // A window from 0 leaves the bring-up (negative times) out.
    for (size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
        EXPECT_GE(std::strtod(text.c_str() + line, nullptr), 0.0) << text.substr(line, 80);
    }
}

} // namespace
} // namespace vornix::scenario

namespace vornix::scenario {
namespace {

// Two stations that send to each other. The second names its own port base and interrupt so that
// it does not collide with the first, which runs on the defaults. Tests append further tables to
// this text, so it must end in a newline.
constexpr const char* kExchange = R"(duration = "30ms"
[[adapter]]
name = "a"
[[adapter.binding]]
kind = "traffic"
destination = "b"
frames = 1000
[[adapter]]
name = "b"
config = { IoBaseAddress = 0x320, InterruptNumber = 5 }
[[adapter.binding]]
kind = "traffic"
destination = "a"
frames = 1000
)";

RunSummary run_text(const std::string& text)
{
    Scenario s = parse(text);
    ScenarioRunner runner(s, {});
    std::string error;
    EXPECT_TRUE(runner.prepare(error)) << error;
    runner.run();
    return runner.summary();
}

TEST(ScenarioRun, AFaultLandsOnItsBoardAndTheDriverCountsWhatItDid)
{
    RunSummary s = run_text(std::string(kExchange) + R"([[fault]]
at = "5ms"
kind = "crc_errors"
adapter = "b"
count = 3
)");
    ASSERT_EQ(s.adapters.size(), 2u);
    // The board's count is exact, while the driver's may lag behind it, which is why the driver's
    // figure is only held between 1 and 3. The zero on the other adapter shows that the fault
    // stayed on the board it named.
    EXPECT_EQ(figure(s.adapters[1].figures, "board_errored"), 3);
    // The driver has read the tally counters at least once since.
    EXPECT_GE(figure(s.adapters[1].driver, "rcv_error"), 1);
    EXPECT_LE(figure(s.adapters[1].driver, "rcv_error"), 3);
    EXPECT_EQ(figure(s.adapters[0].figures, "board_errored"), 0);
    EXPECT_TRUE(s.passed) << format_summary(s);
}

TEST(ScenarioRun, RandomFaultsWithOneSeedGiveTheSameRun)
{
    std::string text = std::string(kExchange) + R"([random_faults]
seed = 7
rate = 300
kinds = ["damage_headers", "crc_errors", "abort_transmits", "overflow_tally"]
)";
    RunSummary first = run_text(text), second = run_text(text);
    // Real time differs between two runs of the same scenario, so these fields are cleared before
    // the JSON texts are compared. A new summary field taken from the real clock would have to be
    // cleared here too.
    first.real_seconds = second.real_seconds = 0;
    first.start_unix_ns = second.start_unix_ns = 0;  // the wall clock at the start
    EXPECT_EQ(stats_json(first), stats_json(second));
    EXPECT_TRUE(first.passed) << format_summary(first);
    std::string reseeded = text;
    // The 8 is the length of "seed = 7", so exactly that text is exchanged and the rest of the
    // scenario stays as it was.
    reseeded.replace(reseeded.find("seed = 7"), 8, "seed = 8");
    RunSummary third = run_text(reseeded);
    third.real_seconds = 0;
    EXPECT_NE(stats_json(first), stats_json(third));
}

} // namespace
} // namespace vornix::scenario

namespace vornix::scenario {
namespace {

// A capture taken on a host holds its ARP request as the stack sent it, 42
// bytes; the card padded it on the wire. The replaying peer pads it as the
// TAP and VDE ports do, so the host answers instead of its board dropping a
// runt.
TEST(ScenarioRun, AHostCapturesShortFramesArePaddedOntoTheWire)
{
    std::string pcap = temp_path("arp42.pcap");
    {
        net::PcapWriter w(pcap);
        std::vector<uint8_t> arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x77, 0x01, 0x08, 0x06,
                                    0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0x77, 0x01, 10, 0, 0, 1,
                                    0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
        // An Ethernet header of 14 bytes and an ARP body of 28 make 42, which is 18 short of the
        // 60 a frame needs before its checksum.
        ASSERT_EQ(arp.size(), 42u);
        w.frame(0, arp);
        // The capture has to be complete on disk before the scenario below opens it, so the writer
        // is finished and leaves its scope first.
        ASSERT_TRUE(w.finish()) << w.error();
    }
    Scenario s = parse("duration = \"20ms\"\n"
                       "[[adapter]]\nname = \"stack\"\nconfig = { IoBaseAddress = 0x300, InterruptNumber = 3 }\n"
                       "[[adapter.binding]]\nname = \"lwip\"\nkind = \"lwip\"\nip = \"10.0.0.2/24\"\n"
                       "[[peer]]\nname = \"capture\"\nkind = \"pcap\"\nfile = \"" + pcap + "\"\nstart = \"1ms\"\n");
    ScenarioRunner runner(s, {});
    std::string error;
    ASSERT_TRUE(runner.prepare(error)) << error;
    runner.run();
    RunSummary summary = runner.summary();
    ASSERT_EQ(summary.adapters.size(), 1u);
    const AdapterSummary& a = summary.adapters[0];
    EXPECT_EQ(figure(a.bindings[0].figures, "frames_in"), 1) << format_summary(summary);
    // The causes are checked one by one rather than as a total, so that a failure names the cause.
    for (const auto& [cause, n] : a.losses) {
        EXPECT_EQ(n, 0u) << report::loss_cause(cause).id;
    }
    std::filesystem::remove(pcap);
}

// An adapter the driver refused is no station on the wire: frames for
// another station are not its losses (its board would not have taken
// them), and neither are the broadcasts its filter was never set to take.
TEST(ScenarioRun, ARefusedAdapterLosesNothingMeantForAnother)
{
    Scenario s = parse("duration = \"20ms\"\n"
                       "[[adapter]]\nname = \"refused\"\nconfig = { IoBaseAddress = 0x310 }\n"
                       "board = { io_base = 0x380, irq = 4 }\nexpect = { refused = true }\n"
                       "[[adapter]]\nname = \"good\"\nconfig = { IoBaseAddress = 0x300, InterruptNumber = 3 }\n"
                       "[[adapter.binding]]\nname = \"rx\"\nkind = \"recording\"\nfilter = [\"directed\"]\n"
                       "[[peer]]\nname = \"src\"\nkind = \"source\"\ndestination = \"good\"\nframes = 20\n"
                       "rate = 2000\nlength = 100\n");
    ScenarioRunner runner(s, {});
    std::string error;
    ASSERT_TRUE(runner.prepare(error)) << error;
    runner.run();
    RunSummary summary = runner.summary();
    ASSERT_EQ(summary.adapters.size(), 2u);
    const AdapterSummary& refused = summary.adapters[0];
    EXPECT_EQ(refused.state, "refused");
    EXPECT_EQ(report::total(refused.losses), 0u) << format_summary(summary);
    // The refused board still sees the 20 frames on the shared wire. They are counted as filtered,
    // which keeps them out of its losses.
    EXPECT_EQ(figure(refused.figures, "board_filtered"), 20);
    EXPECT_EQ(figure(summary.adapters[1].figures, "delivered"), 20) << format_summary(summary);
}

// Ten seconds at line rate (some 150,000 frames, and the handlers, IRQ
// edges and ring levels that go with them) draw in bounded elements, which
// rsvg-convert loads and renders; the marks' counts are the summary's.
TEST(ScenarioRun, ALongLineRateRunsTimelineRendersInBoundedElements)
{
    Scenario s = parse("duration = \"10s\"\n"
                       "[[adapter]]\nname = \"rx\"\nconfig = { IoBaseAddress = 0x300, InterruptNumber = 3 }\n"
                       "[[adapter.binding]]\nname = \"rec\"\nkind = \"recording\"\nfilter = [\"directed\"]\n"
                       "[[peer]]\nname = \"flood\"\nkind = \"source\"\ndestination = \"rx\"\nrate = \"line\"\n"
                       "length = 60\n");
    RunOptions options;
    options.record_timeline = true;
    ScenarioRunner runner(s, options);
    std::string error;
    ASSERT_TRUE(runner.prepare(error)) << error;
    runner.run();
    RunSummary summary = runner.summary();
    ASSERT_TRUE(runner.finish(error)) << error;
    double wire_frames = figure(summary.wire, "frames");
    // A 60-byte frame takes 84 byte times with checksum, preamble and gap, or 67.2 microseconds at
    // 10 Mbit/s, which gives about 148,800 frames in ten seconds. The limit leaves room below
    // that.
    ASSERT_GT(wire_frames, 100000);
    std::string svg = render_timeline_svg(runner.timeline());
    EXPECT_EQ(double(sum_of(svg, "<rect class=\"frame ", "data-frames=\"")), wire_frames);
    // The figure is a double, and std::to_string would print it with six decimals, so it is
    // converted to a whole number first.
    EXPECT_NE(svg.find(std::to_string(size_t(wire_frames)) + " frames on the wire"), std::string::npos);
    // Closing tags contain the opening bracket too and are taken off again: a group around one
    // rectangle has three brackets, one of them closing, and counts as 2.
    size_t elements = count(svg, "<") - count(svg, "</");
    // With two lanes the limit is 50,200, about a third of the frames sent, so a drawing with one
    // element per frame would fail.
    EXPECT_LT(elements, 25000u * runner.timeline().lanes.size() + 200);
    std::string svg_path = temp_path("long.svg"), png_path = temp_path("long.png");
    ASSERT_TRUE(write_timeline_svg(runner.timeline(), svg_path, error)) << error;
    std::string command = "rsvg-convert -o '" + png_path + "' '" + svg_path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_GT(std::filesystem::file_size(png_path), 10000u);
    std::filesystem::remove(svg_path);
    std::filesystem::remove(png_path);
}

} // namespace
} // namespace vornix::scenario
