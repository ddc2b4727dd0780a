// The subcommands of the vornix program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vornix/perfetto/event_limit.h"

namespace vornix::tool {

struct DemoOptions {
    uint64_t frames = 2000;
    bool byte_wide = false;
    size_t min_size = 60;        // whole frame, header included
    size_t max_size = 1514;
    size_t window = 8;           // packets each protocol keeps with its miniport
    bool single_buffer = false;  // each packet one buffer, not a random chain
    std::vector<unsigned> transfer_buffers;  // sizes of the receive buffers; the last takes the rest
    std::string pcap;            // "-": standard output
    bool pcap_time_zero = false; // timestamps from 1970-01-01, not the time of the run
    std::string json;            // the summary as JSON; "-": standard output
    std::string perfetto;        // a Chrome Trace Event file of the run; "-": standard output
    uint64_t perfetto_limit = perfetto::kDefaultEventLimit;  // events in it at most
    uint32_t seed = 100;
    bool quiet = false;
    std::string cpu;             // profile name; empty: the default
};
int run_demo(const DemoOptions& options);

struct TraceOptions {
    bool byte_wide = false;
    size_t limit = 0;          // 0: every access
    bool with_frame = false;   // also send and receive one frame
    // As vornix run --trace prints it: values in words, handler markers,
    // frames on the wire; any of the three below asks for it.
    bool decode = false;
    bool fold_data = false;
    std::string bring_up;      // "show", "fold", "skip"; empty: show
    bool decoded() const { return decode || fold_data || !bring_up.empty(); }
    std::string cpu;           // profile name; empty: the default
};
int run_trace(const TraceOptions& options);

} // namespace vornix::tool
