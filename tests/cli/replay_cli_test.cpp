// vornix replay from outside: a capture made by scapy (make_replay_capture.py
// beside this file) is played under several filters; the test works out from
// the capture itself what must happen to each frame, and checks the frames
// delivered (written out by --delivered) byte for byte and in order, and the
// counts the program prints.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "host/board/multicast_hash.h"
#include "host/net/pcap_capture.h"
#include "host/wire/mac_address.h"
#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

using Address = wire::MacAddress;

// The capture script is given these addresses and the test's own model uses them again, so both
// mean the same frames. The first byte tells the kind: 02 is even, a single station; 01 and 33 are
// odd, groups.
const std::string kStation = "02:00:00:00:00:10";
const std::string kListed = "01:00:5e:00:00:01,01:00:5e:7f:00:02";
const std::string kUnlisted = "01:00:5e:00:00:03,33:33:00:00:00:01,01:80:c2:00:00:0e";
const std::string kOther = "02:00:00:00:00:99";

Address parse(const std::string& text) { return wire::parse_mac(text).value(); }

// Splits at commas. For the last address find gives npos, which min turns into the text's length.
// With two addresses of 17 characters the commas fall at 17 and then at 35, the end; `at` becomes
// 18 and then 36, which stops the loop.
std::vector<Address> parse_list(const std::string& text)
{
    std::vector<Address> list;
    for (size_t at = 0; at < text.size();) {
        size_t comma = std::min(text.find(',', at), text.size());
        list.push_back(parse(text.substr(at, comma - at)));
        at = comma + 1;
    }
    return list;
}

// The outcomes the model can give a frame. They are the keys of the counts and of the report rows
// below, so a new one needs a row in kRow, whose at() throws for a missing key.
enum class Outcome { Delivered, BoardFiltered, WrapperFiltered, Runt, TooLong };

// The flags are independent of one another. The list has an effect in expected() when `multicast`
// is set; with `all_multicast` alone it changes nothing.
struct Filter {
    bool directed = false, broadcast = false, multicast = false, all_multicast = false, promiscuous = false;
    std::vector<Address> list;
};

// Two addresses with the same index and mask look alike to the board's hash filter. That is how a
// group address that is not on the list can get past the board and has to be stopped by the
// wrapper. The position comes from the board code's own function.
bool same_bucket(const Address& a, const Address& b)
{
    board::HashPosition pa = board::multicast_hash_position(std::span<const uint8_t, 6>(a));
    board::HashPosition pb = board::multicast_hash_position(std::span<const uint8_t, 6>(b));
    return pa.index == pb.index && pa.mask == pb.mask;
}

// What a frame must come to. The board drops runts before it looks at the
// address; it takes frames for its own address, broadcast when asked, and
// multicast through the hash of the list (all of it for all-multicast); the
// driver indicates nothing longer than 1514 bytes; the wrapper then gives
// the protocol only what its filter and list name.
Outcome expected(const std::vector<uint8_t>& frame, const Filter& f, const Address& station)
{
    // This must come first, both because a short frame to a foreign address still counts as a runt
    // and because the copy of the destination below needs six bytes. 59 bytes is a runt, 60 is
    // not.
    if (frame.size() < 60) {
        return Outcome::Runt;
    }
    Address dest;
    std::copy_n(frame.begin(), 6, dest.begin());
    // The lowest bit of the first byte marks a group address: set in 01, 33 and FF, clear in 02.
    bool group = (dest[0] & 1) != 0;
    bool broadcast = dest == Address{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool listed = std::find(f.list.begin(), f.list.end(), dest) != f.list.end();
    // Every listed address also shares a bucket with itself, so `hashed` holds whenever `listed`
    // does, but not the other way round.
    bool hashed = std::any_of(f.list.begin(), f.list.end(), [&](const Address& a) { return same_bucket(a, dest); });
    bool board_takes, wrapper_takes;
    // The board takes its own address whatever the filter says. Under "broadcast,all-multicast",
    // which lacks "directed", a frame to the station therefore passes the board and ends as
    // WrapperFiltered, not BoardFiltered.
    if (!group) {
        board_takes = dest == station || f.promiscuous;
        wrapper_takes = (f.directed && dest == station) || f.promiscuous;
    } else if (broadcast) {
        board_takes = wrapper_takes = f.broadcast || f.promiscuous;
    } else {
        // The two lines differ in hash against exact list: a group address that merely shares a
        // bucket with a listed one is taken by the board and refused by the wrapper.
        board_takes = f.promiscuous || f.all_multicast || (f.multicast && hashed);
        wrapper_takes = f.promiscuous || f.all_multicast || (f.multicast && listed);
    }
    if (!board_takes) {
        return Outcome::BoardFiltered;
    }
    // The length is judged between the two filters. A frame of 1515 bytes is BoardFiltered if the
    // board does not take its address, but TooLong if it does, even when the wrapper would have
    // refused it.
    if (frame.size() > 1514) {
        return Outcome::TooLong;
    }
    return wrapper_takes ? Outcome::Delivered : Outcome::WrapperFiltered;
}

// Reads the first number that follows the label and one space in the program's output. The label
// goes into the regular expression as it stands, so characters special to one would act as such.
uint64_t printed(const std::string& out, const std::string& label)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(label + " (\\d+)"))) {
        ADD_FAILURE() << "no '" << label << "' in:\n" << out;
        // The failure is already recorded; the largest 64-bit value lets the caller go on without
        // matching any real count.
        return ~0ull;
    }
    return std::stoull(m[1]);
}

// One set of options for the parameterized test. The name serves both as the suffix of the test's
// name and as the stem of its output files, so it must be unique and made of characters that
// googletest allows. with_list passes kListed to the program and to the model alike.
struct ReplayCase {
    const char* name;
    std::string filter;
    bool with_list;
    bool byte_wide;
};

class ReplayProgram : public ::testing::TestWithParam<ReplayCase> {
protected:
    // Runs once per process for the suite. The process id in the directory's name keeps test
    // processes that run side by side from removing each other's files.
    static void SetUpTestSuite()
    {
        dir_ = std::filesystem::temp_directory_path() / ("vornix-replay-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    // The capture with one frame every `gap_us` microseconds, made on first
    // use (each test may run in a process of its own): 1500 lets an 8-bit
    // board keep up with every frame size, 0 is one burst.
    static const std::string& capture(const std::string& gap_us)
    {
        // Paths are kept by gap for the life of the process. A failed attempt is kept too, so the
        // script is not run again for it, and the caller's check of the path ends the test. The
        // returned reference stays valid when another gap is added, since a map does not move its
        // entries.
        static std::map<std::string, std::string> made;
        if (made.count(gap_us) == 0) {
            std::string path = (dir_ / ("gap" + gap_us + ".pcap")).string();
            // Found beside this source file through __FILE__, so the source tree has to be in
            // place when the test runs, not just when it is built.
            std::string script = (std::filesystem::path(__FILE__).parent_path() / "make_replay_capture.py").string();
            ProgramRun run = run_program("/usr/bin/python3", {script, path, "--station", kStation, "--listed", kListed,
                                                              "--unlisted", kUnlisted, "--other", kOther, "--gap-us",
                                                              gap_us});
            EXPECT_EQ(run.exit_status, 0) << "capture not made: " << run.err;
            made[gap_us] = run.exit_status == 0 ? path : "";
        }
        return made[gap_us];
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static std::filesystem::path dir_;
};
std::filesystem::path ReplayProgram::dir_;

TEST_P(ReplayProgram, EachFrameIsDeliveredByteExactOrFilteredOrDroppedAsTheFilterSays)
{
    // The paced capture leaves the board time for each frame, so what becomes of a frame depends
    // on the filter and its length and not on how full the ring is.
    const std::string& paced = capture("1500");
    ASSERT_FALSE(paced.empty());
    const ReplayCase& c = GetParam();
    Filter f;
    f.directed = c.filter.find("directed") != std::string::npos;
    f.broadcast = c.filter.find("broadcast") != std::string::npos;
    f.all_multicast = c.filter.find("all-multicast") != std::string::npos;
    // A plain search would also find "multicast" inside "all-multicast". The word has to follow a
    // comma or the start: "broadcast,all-multicast" does not set the flag,
    // "directed,broadcast,multicast" does.
    f.multicast = std::regex_search(c.filter, std::regex("(^|,)multicast"));
    f.promiscuous = c.filter.find("promiscuous") != std::string::npos;
    // The model gets the list under the same condition as the program gets --multicast further
    // down; the two must stay in step or the expectations are for another filter.
    if (c.with_list) {
        f.list = parse_list(kListed);
    }
    std::string delivered_path = (dir_ / (std::string(c.name) + ".pcap")).string();
    std::string report_path = (dir_ / (std::string(c.name) + ".csv")).string();
    std::vector<std::string> args{"replay", paced, "--station", kStation, "--filter", c.filter,
                                  "--delivered", delivered_path, "--report", report_path};
    if (c.with_list) {
        args.insert(args.end(), {"--multicast", kListed});
    }
    if (c.byte_wide) {
        args.push_back("--byte-wide");
    }
    ProgramRun run = run_vornix(args);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

    std::vector<net::CapturedFrame> capture, delivered;
    std::string error;
    ASSERT_TRUE(net::read_pcap(paced, capture, error)) << error;
    ASSERT_TRUE(net::read_pcap(delivered_path, delivered, error)) << error;
    std::vector<std::vector<uint8_t>> want;
    std::map<Outcome, uint64_t> count;
    // Plays the capture through the model: `want` collects the frames to be delivered, in capture
    // order, and `count` how many come to each outcome. An outcome that does not occur reads as 0
    // later, since operator[] creates it so.
    for (const net::CapturedFrame& frame : capture) {
        Outcome o = expected(frame.bytes, f, parse(kStation));
        count[o]++;
        if (o == Outcome::Delivered) {
            want.push_back(frame.bytes);
        }
    }
    // Fatal, because the loop after it indexes both lists by the same i.
    ASSERT_EQ(delivered.size(), want.size()) << run.out;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(delivered[i].bytes, want[i]) << "delivered frame " << i;
    }
    EXPECT_EQ(printed(run.out, "delivered"), count[Outcome::Delivered]);
    // The summary's totals must equal the sum of their causes: filtered is board plus wrapper,
    // dropped is runt plus too long. Checking total and parts catches a frame booked under the
    // wrong cause.
    EXPECT_EQ(printed(run.out, "filtered"), count[Outcome::BoardFiltered] + count[Outcome::WrapperFiltered]);
    EXPECT_EQ(printed(run.out, "board address filter"), count[Outcome::BoardFiltered]);
    EXPECT_EQ(printed(run.out, "wrapper filter"), count[Outcome::WrapperFiltered]);
    EXPECT_EQ(printed(run.out, "dropped"), count[Outcome::Runt] + count[Outcome::TooLong]);
    EXPECT_EQ(printed(run.out, "runt"), count[Outcome::Runt]);
    EXPECT_EQ(printed(run.out, "too long"), count[Outcome::TooLong]);
    // The model has no outcome for a frame lost in the receive ring, so the counts above can agree
    // only if both of these are zero.
    EXPECT_EQ(printed(run.out, "skipped at a ring resync"), 0u);
    EXPECT_EQ(printed(run.out, "ring full"), 0u);

    // The report: one row per frame of the capture, in order, with the
    // outcome and cause the frame must come to.
    static const std::map<Outcome, std::string> kRow = {
        {Outcome::Delivered, "delivered,"},         {Outcome::BoardFiltered, "filtered,board_filter"},
        {Outcome::WrapperFiltered, "filtered,wrapper_filter"}, {Outcome::Runt, "dropped,runt"},
        {Outcome::TooLong, "dropped,too_long"}};
    std::ifstream report(report_path);
    std::string line;
    ASSERT_TRUE(std::getline(report, line));
    EXPECT_EQ(line, "index,length,destination,outcome,cause");
    for (size_t i = 0; i < capture.size(); i++) {
        // Rows are numbered from 1 while the capture is indexed from 0, hence i + 1 here and in
        // the expected row.
        ASSERT_TRUE(std::getline(report, line)) << "no row for frame " << i + 1;
        const std::vector<uint8_t>& b = capture[i].bytes;
        // A runt may be too short to hold a destination. Such a frame, say one of 4 bytes, is
        // expected as "directed", and since `group` is then false the broadcast test below does
        // not read past its end.
        bool group = b.size() >= 6 && (b[0] & 1);
        bool broadcast = group && std::all_of(b.begin(), b.begin() + 6, [](uint8_t x) { return x == 0xFF; });
        std::string kind = broadcast ? "broadcast" : group ? "multicast" : "directed";
        // The text from kRow brings the comma between outcome and cause with it, so a delivered
        // frame ends in an empty cause: the first frame, if broadcast and 60 bytes long, gives
        // "1,60,broadcast,delivered,".
        EXPECT_EQ(line, std::to_string(i + 1) + "," + std::to_string(b.size()) + "," + kind + "," +
                            kRow.at(expected(b, f, parse(kStation))))
            << "frame " << i + 1;
    }
    EXPECT_FALSE(std::getline(report, line)) << "a row past the capture: " << line;
}

// A capture taken faster than the wire can carry is spaced out to wire
// timing: the replay lasts at least the frames' wire times and gaps.
TEST_F(ReplayProgram, ABurstIsPlayedNoFasterThanTheWire)
{
    // The fixture is shared with the parameterized test for its directory and capture cache. This
    // one is a TEST_F and has no parameter, so GetParam() must not be called in it.
    const std::string& burst_path = capture("0");
    ASSERT_FALSE(burst_path.empty());
    ProgramRun run = run_vornix({"replay", burst_path, "--station", kStation});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    std::vector<net::CapturedFrame> burst;
    std::string error;
    ASSERT_TRUE(net::read_pcap(burst_path, burst, error)) << error;
    hal::Nanoseconds wire = 0;
    for (const net::CapturedFrame& frame : burst) {
        wire += net::wire_time(frame.bytes.size()) + net::kInterFrameGap;
    }
    // The loop adds a gap after every frame, but a gap after the last one is no part of the
    // playing time. Three frames take three wire times and two gaps.
    wire -= net::kInterFrameGap;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, std::regex("wire (\\d+) frames in ([0-9.]+) s virtual"))) << run.out;
    EXPECT_EQ(std::stoull(m[1]), burst.size());
    // The printed seconds are turned into nanoseconds. The 1000 ns taken off is slack of one
    // microsecond for a figure that was printed as a decimal.
    EXPECT_GE(std::stod(m[2]) * 1e9, double(wire) - 1000.0);
    // A burst may overrun the board, so no count is fixed on its own; but each frame must turn up
    // under one of the three.
    EXPECT_EQ(printed(run.out, "delivered") + printed(run.out, "filtered") + printed(run.out, "dropped"), burst.size());
}

// The fields are name, filter, with_list and byte_wide. The last argument makes the case's name
// the test's suffix in place of a number.
INSTANTIATE_TEST_SUITE_P(Filters, ReplayProgram,
                         ::testing::Values(ReplayCase{"DirectedAndBroadcast", "directed,broadcast", false, false},
                                           ReplayCase{"MulticastList", "directed,multicast", true, false},
                                           ReplayCase{"AllMulticast", "broadcast,all-multicast", true, false},
                                           ReplayCase{"PromiscuousByteWide", "promiscuous", false, true},
                                           ReplayCase{"ListByteWide", "directed,broadcast,multicast", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplayProgramInput, BadInputOrOutputExitsTwoWithOneLine)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vornix-replay-in-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string garbage = (dir / "garbage.pcap").string(), good = (dir / "good.pcap").string();
    FILE* g = std::fopen(garbage.c_str(), "w");
    ASSERT_NE(g, nullptr);
    std::fputs("not a capture\n", g);
    std::fclose(g);
    {
        // The block ends the writer's life before any replay opens the file. Sixty bytes of FF
        // make a broadcast frame of the least length that is not a runt.
        net::PcapWriter writer(good);
        std::vector<uint8_t> frame(60, 0xFF);
        writer.frame(0, frame);
    }
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each case has one thing wrong with it. Among the addresses that is a group bit where a
    // station is wanted, or its absence where a group is wanted, five bytes instead of six, a
    // single digit for a byte, or mixed separators. /dev/full can be opened, so that case reaches
    // the error through a write instead.
    const Case cases[] = {
        {{"replay", "/nonexistent/capture.pcap"}, "cannot read /nonexistent/capture.pcap: No such file or directory"},
        {{"replay", garbage}, "cannot read " + garbage},
        {{"replay", good, "--filter", "directed,everything"}, "unknown filter 'everything'"},
        {{"replay", good, "--filter", "directed,every\nthing"}, "unknown filter 'every\\nthing'"},
        {{"replay", good, "--station", "01:00:5e:00:00:01"},
         "bad station address '01:00:5e:00:00:01': a group address (its first byte is odd), not a station's"},
        {{"replay", good, "--station", "ff:ff:ff:ff:ff:ff"}, "a group address"},
        {{"replay", good, "--station", "00:00:00:00:00:00"},
         "bad station address '00:00:00:00:00:00': the zero address is no station's"},
        {{"replay", good, "--station", "02:00:00:00:00"}, "bad station address"},
        {{"replay", good, "--station", "2:0:0:0:0:10"}, "bad station address"},
        {{"replay", good, "--station", "02:00-00:00:00:10"}, "bad station address"},
        {{"replay", good, "--multicast", "02:00:00:00:00:01"}, "bad multicast address"},
        {{"replay", good, "--multicast", "1:0:5e:0:0:1"}, "bad multicast address '1:0:5e:0:0:1' (a group address"},
        {{"replay", good, "--delivered", "/nonexistent/out.pcap"},
         "cannot write the delivered frames to /nonexistent/out.pcap: No such file or directory"},
        {{"replay", good, "--delivered", "/dev/full"}, "cannot write the delivered frames to /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        ProgramRun run = run_vornix(c.args);
        EXPECT_EQ(run.exit_status, 2) << c.args.back() << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
    // The same capture with proper options succeeds, which shows that the refusals above came from
    // the options and not from the file. The verdict is printed even with -q.
    ProgramRun run = run_vornix({"replay", good, "--filter", "broadcast", "-q"});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("OK"), std::string::npos) << run.out;
    std::filesystem::remove_all(dir);
}

// A capture of `count` broadcast frames of `size` bytes, 1 us apart.
std::string broadcast_capture(const std::string& name, size_t count, size_t size)
{
    // The process id goes before the name, as the file lies directly in the shared temporary
    // directory. The caller removes it.
    std::string path =
        (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
    net::PcapWriter writer(path);
    std::vector<uint8_t> frame(size, 0x5A);
    std::fill_n(frame.begin(), 6, 0xFF);
    for (size_t i = 0; i < count; i++) {
        // Byte 14 is the first after the Ethernet header, so `size` must be at least 15. It
        // carries the frame's number modulo 256, which makes neighbouring frames differ.
        frame[14] = uint8_t(i);
        writer.frame(hal::Nanoseconds(i) * hal::kMicrosecond, frame);
    }
    // finish() is checked so that a capture cut short on disk fails here rather than as a puzzling
    // result of the replay.
    EXPECT_TRUE(writer.finish()) << writer.error();
    return path;
}

// The delivered frames' file fills up in the middle of the replay (files
// limited to 16 KiB, SIGXFSZ ignored): named, exit 2, no verdict.
TEST(ReplayProgramOutput, DeliveredFramesThatCannotBeWrittenGiveNoVerdict)
{
    // 200 frames of 1000 bytes are far more than the limit. With a 24-byte file header and 16
    // bytes before each frame, 16 frames come to 16280 bytes and the next one does not fit in
    // 16384.
    std::string capture = broadcast_capture("fills.pcap", 200, 1000);
    std::string out = capture + ".out";
    // An ignored signal stays ignored across exec, so the write fails with "File too large"
    // instead of the signal ending the program. The word "bash" after the script becomes $0, and
    // "$@" then holds the program and its arguments with no further quoting. Through exec the
    // status is the program's own.
    ProgramRun run = run_program("/bin/bash", {"-c", "trap '' XFSZ; ulimit -f 16; exec \"$@\"", "bash", vornix_path(),
                                               "replay", capture, "--delivered", out});
    EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("vornix replay: cannot write the delivered frames to " + out + ": File too large"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("OK"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("replay: no verdict"), std::string::npos) << run.out;
    std::filesystem::remove(capture);
    std::filesystem::remove(out);
}

TEST(ReplayProgramOutput, SignalStopsTheReplayAndClosesTheDeliveredFrames)
{
    // So many frames that the replay should still be going when the signal arrives; the checks on
    // the stopped count below depend on it.
    std::string capture = broadcast_capture("long.pcap", 300000, 60);
    std::string out = capture + ".out";
    for (int signal_number : {SIGINT, SIGTERM}) {
        ProgramOptions interrupt;
        interrupt.signal_to_send = signal_number;
        // The 200 ms count from this line of output, so a slow start cannot bring the signal in
        // before the program has printed it.
        interrupt.signal_when_out_has = "Ctrl-C stops the replay";
        interrupt.signal_after = std::chrono::milliseconds(200);
        ProgramRun run = run_vornix({"replay", capture, "--delivered", out}, interrupt);
        // The program has to catch the signal, finish its files and exit by itself with 128 plus
        // the number: 130 for SIGINT, 143 for SIGTERM. Death by the signal itself is a failure.
        ASSERT_FALSE(run.signalled) << "killed by signal " << run.signal;
        EXPECT_EQ(run.exit_status, 128 + signal_number) << run.out << run.err;
        std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
        std::smatch stopped, delivered;
        ASSERT_TRUE(std::regex_search(run.out, stopped,
                                      std::regex("replay: STOPPED by " + name + " after ([0-9]+) of 300000 frames")))
            << run.out;
        // Neither 0 nor all 300000: the signal must have landed in the middle for the test to show
        // anything.
        EXPECT_GT(std::stoull(stopped[1]), 0u);
        EXPECT_LT(std::stoull(stopped[1]), 300000u);
        ASSERT_TRUE(std::regex_search(run.out, delivered, std::regex("delivered ([0-9]+) ")));
        // The file is whole and holds the frames the summary counts.
        std::vector<net::CapturedFrame> frames;
        std::string error;
        ASSERT_TRUE(net::read_pcap(out, frames, error)) << error;
        EXPECT_EQ(frames.size(), std::stoull(delivered[1]));
        EXPECT_NE(run.out.find("delivered frames written to " + out), std::string::npos) << run.out;
    }
    std::filesystem::remove(capture);
    std::filesystem::remove(out);
}

} // namespace
} // namespace vornix::cli_test

namespace vornix::cli_test {
namespace {

// A pcap file written byte by byte, so that its records can say what no
// writer would: times that wrap or go back, lengths that disagree.
struct RawRecord {
    uint32_t seconds, microseconds;
    std::vector<uint8_t> bytes;
    uint32_t original_length = 0;  // 0: the captured length
};

// Sixty bytes keep the frame from being a runt. The tag fills the 54 bytes after the destination,
// so a delivered frame can be told from its neighbours.
std::vector<uint8_t> broadcast_frame(uint8_t tag)
{
    std::vector<uint8_t> frame(60, tag);
    std::fill_n(frame.begin(), 6, 0xFF);
    return frame;
}

// cut_last takes that many bytes off the end after all lengths are written, so the last record
// claims more than the file holds. It must not exceed the size of the data. The caller removes the
// file.
std::string raw_capture(const std::string& name, const std::vector<RawRecord>& records, size_t cut_last = 0)
{
    std::string path = (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
    std::string data;
    // Writes the low `bytes` bytes of v, lowest first: 0xa1b2c3d4 goes out as d4 c3 b2 a1. `bytes`
    // may be at most 4, as a shift by 32 is undefined for a 32-bit value.
    auto put = [&data](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) {
            data += char(v >> (8 * i));
        }
    };
    // The pcap file header, 24 bytes: the magic number for microsecond times, version 2.4, two
    // fields left zero, the longest captured length and link type 1, Ethernet.
    put(0xa1b2c3d4, 4), put(2, 2), put(4, 2), put(0, 4), put(0, 4), put(65535, 4), put(1, 4);
    for (const RawRecord& r : records) {
        put(r.seconds, 4), put(r.microseconds, 4), put(uint32_t(r.bytes.size()), 4);
        // The captured length comes first, then the original one. They agree unless the record
        // asks for a different original length.
        put(r.original_length != 0 ? r.original_length : uint32_t(r.bytes.size()), 4);
        data.append(r.bytes.begin(), r.bytes.end());
    }
    data.resize(data.size() - cut_last);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// Seconds are the format's unsigned 32 bits: a capture that ends near 2^32
// plays its 136-year gap in virtual time (an idle machine skips it) and
// ends; a record earlier than the one before keeps its place in the order.
TEST(ReplayProgramTime, SecondsNearTheFormatsEndAndTimeGoingBackPlayInOrder)
{
    // 0xFFFFFFFF is 4294967295 seconds after the first record, and the wire time printed must
    // begin with that number. Read as a signed value it would be -1, before the first record.
    std::string far = raw_capture("far.pcap", {{0, 0, broadcast_frame(1)}, {0xFFFFFFFF, 0, broadcast_frame(2)}});
    ProgramOptions bounded;
    // Wall time, not virtual: a replay that really waited through the gap would be killed here and
    // fail as timed out.
    bounded.timeout = std::chrono::seconds(30);
    ProgramRun run = run_vornix({"replay", far}, bounded);
    ASSERT_FALSE(run.timed_out) << "the replay never ended";
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("wire 2 frames in 4294967295."), std::string::npos) << run.out;
    EXPECT_EQ(printed(run.out, "byte-exact"), 2u);

    // The times are 10.0, 10.5, 10.2 and 10.6 seconds. Just the third is earlier than the record
    // before it, so the count below is 1; the fourth is later than the third.
    std::string back = raw_capture("back.pcap", {{10, 0, broadcast_frame(1)},
                                                 {10, 500000, broadcast_frame(2)},
                                                 {10, 200000, broadcast_frame(3)},
                                                 {10, 600000, broadcast_frame(4)}});
    std::string delivered = back + ".out";
    run = run_vornix({"replay", back, "--delivered", delivered}, bounded);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(printed(run.out, "byte-exact"), 4u);
    EXPECT_EQ(printed(run.out, "earlier than the record before"), 1u);
    std::vector<net::CapturedFrame> frames;
    std::string error;
    ASSERT_TRUE(net::read_pcap(delivered, frames, error)) << error;
    ASSERT_EQ(frames.size(), 4u);
    // The tags 1 to 4 follow the order of the file. Sorting by time would have swapped the second
    // and third frames.
    for (uint8_t i = 0; i < 4; i++) {
        EXPECT_EQ(frames[i].bytes, broadcast_frame(uint8_t(i + 1))) << "in the capture's order";
    }
    for (const std::string& f : {far, back, delivered}) {
        std::filesystem::remove(f);
    }
}

TEST(ReplayProgramInput, ABadRecordIsRefusedByItsNumberBeforeAnythingRuns)
{
    std::vector<RawRecord> good{{1, 0, broadcast_frame(1)}, {1, 10, broadcast_frame(2)}, {1, 20, broadcast_frame(3)}};
    std::vector<RawRecord> long_capture = good;
    // A frame cannot have more bytes captured than it had on the wire, and here 60 are claimed for
    // an original 30. Index 1 is record 2 in the message, which counts from 1.
    long_capture[1].original_length = 30;
    struct Case {
        std::string path;
        std::string says;
    };
    // In the second case 10 bytes are cut from the end, leaving 50 of the 60 that record 3
    // announces.
    const Case cases[] = {
        {raw_capture("caplen.pcap", long_capture), "record 2: captured length 60 exceeds its original length 30"},
        {raw_capture("cut.pcap", good, 10), "record 3: truncated dump file"},
    };
    for (const Case& c : cases) {
        ProgramRun run = run_vornix({"replay", c.path});
        EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
        EXPECT_EQ(run.err.rfind("vornix replay: cannot read " + c.path + ": " + c.says, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        EXPECT_EQ(run.out, "") << "refused before the replay";
        std::filesystem::remove(c.path);
    }
}

// A million empty records: memory stays that of a few frames (the whole
// capture held took some 230 MB for these, and minutes).
TEST(ReplayProgramInput, MemoryStaysBoundedWhateverTheCaptureHolds)
{
    // Each record is a 16-byte header with no data, so the file is about 16 MB. A length of 0 is
    // below 60, which makes every frame a runt.
    std::string path = raw_capture("million.pcap", std::vector<RawRecord>(1000000, RawRecord{1000, 0, {}}));
    ProgramRun run = run_vornix({"replay", path});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("wire 1000000 frames"), std::string::npos) << run.out;
    EXPECT_EQ(printed(run.out, "runt"), 1000000u);
#if !defined(__SANITIZE_ADDRESS__)
    // (A sanitized program keeps what it frees in quarantine, some 256 MB.)
    EXPECT_LT(run.max_rss_kb, 64 * 1024) << "held " << run.max_rss_kb << " KB";
#endif
    std::filesystem::remove(path);
}

// --delivered naming the capture itself, through a symbolic or a hard link
// too, would empty it before it is read.
TEST(ReplayProgramInput, TheDeliveredFramesNeverOverwriteTheCapture)
{
    std::string capture = raw_capture("self.pcap", {{1, 0, broadcast_frame(1)}, {1, 10, broadcast_frame(2)}});
    // A hard link is a second name for the same file with nothing in it to resolve, so comparing
    // paths would not be enough to recognise it.
    std::string symbolic = capture + ".sym", hard = capture + ".hard";
    std::filesystem::create_symlink(capture, symbolic);
    std::filesystem::create_hard_link(capture, hard);
    // Taken before the first run. Opening the capture for writing would truncate it, and the size
    // check after each run would show that even if the message were right.
    auto size = std::filesystem::file_size(capture);
    for (const std::string& out : {capture, symbolic, hard}) {
        ProgramRun run = run_vornix({"replay", capture, "--delivered", out});
        EXPECT_EQ(run.exit_status, 2) << out << run.out << run.err;
        // The message repeats the name as it was given, be it the link or the capture, and not
        // what it leads to.
        EXPECT_EQ(run.err, "vornix replay: --delivered " + out + " is the capture being replayed; name another file\n");
        EXPECT_EQ(std::filesystem::file_size(capture), size);
    }
    ProgramRun run = run_vornix({"replay", capture, "--delivered", ""});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "vornix replay: --delivered: an empty name; give a file or device\n");
    for (const std::string& f : {capture, symbolic, hard}) {
        std::filesystem::remove(f);
    }
}

} // namespace
} // namespace vornix::cli_test
