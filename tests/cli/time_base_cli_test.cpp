// One time base for every output: the trace, the pcap and the JSON count
// from the run's start, and stamp a frame where its last bit crossed the
// wire; the pcap puts the wall-clock start (or 1970) at that origin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "host/net/pcap_capture.h"
#include "tests/cli/program_runner.h"

namespace vornix::cli_test {
namespace {

std::string temp(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
}

// The first frame on the wire in a trace, in nanoseconds since the origin.
hal::Nanoseconds first_traced_frame(const std::string& trace)
{
    std::smatch m;
    static const std::regex kFrame(R"(\s(\d+)\.(\d{3}) us  wire     frame )");
    EXPECT_TRUE(std::regex_search(trace, m, kFrame)) << trace.substr(0, 500);
    return m.empty() ? 0 : std::stoull(m[1]) * 1000 + std::stoull(m[2]);
}

TEST(TimeBase, TraceCaptureAndJsonShareTheRunsStart)
{
    std::string scenario = std::string(VORNIX_SOURCE_DIR) + "/scenarios/two_adapters.toml";
    std::string pcap = temp("time.pcap"), trace = temp("time.trace"), json = temp("time.json"),
                perfetto = temp("time.perfetto.json");
    for (bool zero : {true, false}) {
        std::vector<std::string> args{"run", scenario, "--pcap", pcap, "--trace-file", trace, "--json", json,
                                      "--perfetto", perfetto};
        if (zero) {
            args.push_back("--pcap-time-zero");
        }
        ProgramRun run = run_vornix(args);
        ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
        std::ifstream t(trace), j(json);
        std::string trace_text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
        uint64_t start = nlohmann::json::parse(j)["start_unix_ns"].get<uint64_t>();
        std::vector<net::CapturedFrame> frames;
        std::string error;
        ASSERT_TRUE(net::read_pcap(pcap, frames, error)) << error;
        ASSERT_FALSE(frames.empty());
        // The pcap keeps microseconds.
        uint64_t start_us = start / 1000;
        EXPECT_EQ(frames[0].time / 1000 - start_us, first_traced_frame(trace_text) / 1000) << zero;
        // Perfetto: the first frame's slice ends where the trace stamps it.
        std::ifstream p(perfetto);
        nlohmann::json events = nlohmann::json::parse(p)["traceEvents"];
        auto wire = std::find_if(events.begin(), events.end(),
                                 [](const nlohmann::json& e) { return e.value("cat", "") == "wire"; });
        ASSERT_NE(wire, events.end());
        double end_us = (*wire)["ts"].get<double>() + (*wire)["dur"].get<double>();
        EXPECT_EQ(std::llround(end_us * 1000), int64_t(first_traced_frame(trace_text))) << zero;
        if (zero) {
            EXPECT_EQ(start, 0u);
        } else {
            uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
            EXPECT_LT(now - start, uint64_t(600) * 1000000000) << "the wall clock of the run's start";
        }
    }
    for (const std::string& f : {pcap, trace, json, perfetto}) {
        std::filesystem::remove(f);
    }
}

// demo's capture and JSON: the same origin, its first frame a frame's wire
// time after the start at the earliest.
TEST(TimeBase, DemoCaptureCountsFromTheExchangesStart)
{
    std::string pcap = temp("demo.pcap"), json = temp("demo.json");
    ProgramRun run = run_vornix({"demo", "-n", "20", "--size", "60", "--pcap", pcap, "--pcap-time-zero", "--json", json});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    std::vector<net::CapturedFrame> frames;
    std::string error;
    ASSERT_TRUE(net::read_pcap(pcap, frames, error)) << error;
    ASSERT_EQ(frames.size(), 40u);
    // A 60-byte frame takes 57.6 us on the wire with its preamble and CRC;
    // before the origin moved, the first frame sat after some 200 ms of bring-up.
    EXPECT_GE(frames[0].time, 57 * hal::kMicrosecond);
    EXPECT_LT(frames[0].time, 5 * hal::kMillisecond);
    std::filesystem::remove(pcap);
    std::filesystem::remove(json);
}

} // namespace
} // namespace vornix::cli_test
