// --perfetto on demo and run: the file parses, every complete slice nests
// within its track, the wire's slices are the summary's frames on the
// wire, the ISR's slices its interrupts, and every ISR and deferred handler
// is reached by a flow from the interrupt that led to it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <cmath>

#include <nlohmann/json.hpp>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

using Json = nlohmann::json;

int64_t ns(const Json& micros) { return std::llround(micros.get<double>() * 1000.0); }

struct Slice {
    int64_t start, end;
    std::string name;
};

// The X slices of one track, and which of them holds a time.
struct Track {
    std::vector<Slice> slices;
    // The innermost slice whose name ends with `suffix` that holds t.
    const Slice* holding(int64_t t, const std::string& suffix) const
    {
        const Slice* best = nullptr;
        for (const Slice& s : slices) {
            bool named = s.name.size() >= suffix.size() && s.name.compare(s.name.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (named && s.start <= t && t <= s.end && (!best || s.end - s.start < best->end - best->start)) {
                best = &s;
            }
        }
        return best;
    }
};

struct Checked {
    uint64_t wire_slices = 0;
    uint64_t isr_slices = 0;          // from `counted_from` on
    uint64_t deferred_slices = 0;
    uint64_t lost_frames = 0;
    std::map<std::string, uint64_t> instants;
};

// Everything the format and the tracks promise; the counts for the caller.
void check_trace(const std::string& file, const std::string& mark, Checked& c)
{
    std::ifstream in(file);
    Json doc = Json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << file << " is not JSON";
    EXPECT_TRUE(doc["traceEvents"].is_array());
    EXPECT_FALSE(doc["otherData"].contains("truncated_at_us"));
    std::map<std::pair<int, int>, Track> tracks;
    int64_t counted_from = -1;
    std::set<std::string> counters;
    for (const Json& e : doc["traceEvents"]) {
        ASSERT_TRUE(e.contains("ph") && e.contains("ts") && e.contains("pid")) << e.dump();
        std::string ph = e["ph"];
        if (ph == "X") {
            Slice s{ns(e["ts"]), ns(e["ts"]) + ns(e["dur"]), e["name"]};
            EXPECT_GE(s.end, s.start) << e.dump();
            tracks[{e["pid"], e["tid"]}].slices.push_back(s);
            if (e["cat"] == "wire") {
                c.wire_slices++;
                EXPECT_TRUE(e["args"]["length"].is_number() && e["args"]["destination"].is_string()) << e.dump();
                c.lost_frames += e["args"]["outcome"] != "delivered";
            }
        } else if (ph == "C") {
            counters.insert(e["name"]);
        } else if (ph == "i") {
            c.instants[e["name"]]++;
            if (e["name"] == mark) {
                counted_from = ns(e["ts"]);
            }
        }
    }
    EXPECT_GE(counted_from, 0) << "no mark " << mark;
    EXPECT_FALSE(counters.empty());

    // Nesting: sorted by start (outer first at a tie), each slice lies
    // wholly inside every open one it starts in.
    for (auto& [id, track] : tracks) {
        std::vector<Slice> s = track.slices;
        std::sort(s.begin(), s.end(), [](const Slice& a, const Slice& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        std::vector<const Slice*> open;
        for (const Slice& x : s) {
            while (!open.empty() && open.back()->end <= x.start && !(open.back()->end == x.start && x.end == x.start)) {
                open.pop_back();
            }
            if (!open.empty()) {
                EXPECT_LE(x.end, open.back()->end) << x.name << " [" << x.start << ", " << x.end << "] overlaps "
                                                   << open.back()->name << " [" << open.back()->start << ", "
                                                   << open.back()->end << "] on track " << id.first << "/"
                                                   << id.second;
            }
            open.push_back(&x);
        }
        for (const Slice& x : track.slices) {
            bool isr = x.name.ends_with(": ISR");
            c.isr_slices += isr && x.start >= counted_from;
            c.deferred_slices += x.name.ends_with(": deferred handler");
        }
    }

    // Flows: one id runs from an IRQ's wait (flow_out) through the ISR
    // (flow_in and flow_out) to the deferred handler it queued (flow_in),
    // all of one adapter. Every ISR and every deferred handler is reached.
    std::map<std::string, std::vector<std::string>> chain;  // id: slice names in order
    for (const Json& e : doc["traceEvents"]) {
        if (e["ph"] == "X" && e.contains("bind_id")) {
            chain[e["bind_id"]].push_back(e["name"]);
        }
        std::string name = e.value("name", "");
        if (e["ph"] == "X" && (name.ends_with(": ISR") || name.ends_with(": deferred handler"))) {
            EXPECT_TRUE(e.value("flow_in", false) && e.contains("bind_id")) << e.dump();
        }
    }
    uint64_t deferred_reached = 0;
    for (const auto& [id, names] : chain) {
        ASSERT_GE(names.size(), 2u) << id;
        ASSERT_LE(names.size(), 3u) << id;
        EXPECT_TRUE(names[0].ends_with(" waiting")) << id << " " << names[0];
        EXPECT_TRUE(names[1].ends_with(": ISR")) << id << " " << names[1];
        if (names.size() == 3) {
            EXPECT_TRUE(names[2].ends_with(": deferred handler")) << id << " " << names[2];
            EXPECT_EQ(names[1].substr(0, names[1].find(':')), names[2].substr(0, names[2].find(':'))) << id;
            deferred_reached++;
        }
    }
    EXPECT_EQ(deferred_reached, c.deferred_slices);
}

uint64_t figure(const std::string& text, const char* pattern)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern << " not in\n" << text;
    return m.empty() ? 0 : std::stoull(m[1]);
}

class Perfetto : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("vornix-perfetto-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(Perfetto, DemoSlicesNestAndCountAsTheSummary)
{
    std::string file = path("demo.json");
    ProgramRun demo = run_vornix({"demo", "-n", "300", "--perfetto", file});
    ASSERT_EQ(demo.exit_status, 0) << demo.err;
    Checked c;
    check_trace(file, "exchange starts", c);
    EXPECT_EQ(c.wire_slices, figure(demo.out, R"(segment\s+(\d+) frames)"));
    EXPECT_EQ(c.isr_slices, figure(demo.out, R"(\((\d+) interrupts\))"));
    EXPECT_GT(c.deferred_slices, 0u);
}

// A flooded 8-bit board: frames lost with their causes, overwrites as
// instants; a reset under load: the resets as instants.
TEST_F(Perfetto, RunSlicesNestAndCountAsTheSummary)
{
    std::string source = VORNIX_SOURCE_DIR;
    for (const char* name : {"flood_8bit", "reset_under_load", "two_adapters"}) {
        SCOPED_TRACE(name);
        std::string file = path("run.json");
        ProgramRun run = run_vornix({"run", source + "/scenarios/" + name + ".toml", "--perfetto", file});
        ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
        Checked c;
        check_trace(file, "scenario time 0: adapters up and bound", c);
        EXPECT_EQ(c.wire_slices, figure(run.out, R"(wire: frames (\d+))"));
        EXPECT_EQ(c.isr_slices, figure(run.out, R"(\((\d+) interrupts\))"));
        if (std::string(name) == "flood_8bit") {
            EXPECT_GT(c.lost_frames, 0u);
            EXPECT_EQ(c.instants["receive ring overwritten"], figure(run.out, R"(overwrites_min: .* got (\d+))"));
        }
        if (std::string(name) == "reset_under_load") {
            EXPECT_GT(c.instants["reset"], 0u);
        }
    }
}

TEST_F(Perfetto, StandardOutputAndItsClaims)
{
    ProgramRun to_stdout = run_vornix({"demo", "-n", "20", "--perfetto", "-"});
    ASSERT_EQ(to_stdout.exit_status, 0) << to_stdout.err;
    EXPECT_FALSE(Json::parse(to_stdout.out, nullptr, false).is_discarded());
    EXPECT_NE(to_stdout.err.find("demo: OK"), std::string::npos) << to_stdout.err;

    ProgramRun both = run_vornix({"demo", "--pcap", "-", "--perfetto", "-"});
    EXPECT_EQ(both.exit_status, 2);
    EXPECT_NE(both.err.find("--pcap - and --perfetto - would share standard output"), std::string::npos) << both.err;
    std::string source = VORNIX_SOURCE_DIR;
    ProgramRun run_both =
        run_vornix({"run", source + "/scenarios/two_adapters.toml", "--json", "-", "--perfetto", "-"});
    EXPECT_EQ(run_both.exit_status, 2);
    EXPECT_NE(run_both.err.find("--perfetto -"), std::string::npos) << run_both.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"demo", "-n", "5"}, {"run", source + "/scenarios/two_adapters.toml"}}) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--perfetto", path("no/such/dir/out.json")});
        ProgramRun unwritable = run_vornix(a);
        EXPECT_EQ(unwritable.exit_status, 2) << args[0];
        EXPECT_NE(unwritable.err.find("cannot write the Perfetto trace"), std::string::npos) << unwritable.err;
    }
}

} // namespace
} // namespace vornix::cli_test
