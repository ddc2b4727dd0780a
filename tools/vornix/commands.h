// The subcommands of the vornix program.
#pragma once

#include <cstdint>
#include <string>

namespace vornix::tool {

struct DemoOptions {
    uint64_t frames = 2000;
    bool byte_wide = false;
    std::string pcap;
    uint32_t seed = 100;
    bool quiet = false;
};
int run_demo(const DemoOptions& options);

struct TraceOptions {
    bool byte_wide = false;
    size_t limit = 0;          // 0: every access
    bool with_frame = false;   // also send and receive one frame
};
int run_trace(const TraceOptions& options);

} // namespace vornix::tool
