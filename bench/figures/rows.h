// The rows of the benchmark table: one adapter sending to a sink,
// receiving from a source at line rate, both at once (the source at line
// rate, then at half of it), and the two-adapter
// exchange, for each board width and frame size. Each row runs a warm-up,
// then measures a window of virtual time.
#pragma once

#include <cstdint>
#include <string>

#include "bench/figures/path_meter.h"
#include "host/cpu/processor.h"
#include "host/hal/clock.h"

namespace vornix::bench {

// Both: the adapter sends while a source sends to it at line rate (the
// source holds the line: the adapter defers and sends little); HalfBoth:
// the same with the source at half the line, so both directions move.
enum class Workload { Send, Receive, Both, HalfBoth, Exchange };
enum class Sizes { Min, Max, Mixed };

struct RowSpec {
    bool byte_wide = false;
    Sizes sizes = Sizes::Mixed;
    Workload workload = Workload::Send;
    const cpu::Profile* processor = nullptr;  // null: ideal
};
std::string row_name(const RowSpec& row);
const char* workload_name(Workload w);
const char* sizes_name(Sizes s);

struct RowTiming {
    hal::Nanoseconds warmup = 100 * hal::kMillisecond;
    hal::Nanoseconds window = 1 * hal::kSecond;
};

struct RowFigures {
    RowSpec row;
    bool ok = false;          // every frame intact, nothing flagged
    std::string problems;

    double seconds = 0;               // virtual, the window
    uint64_t frames = 0;              // intact at their receiver (sink, protocol)
    // Of them, each direction: from the boards under test (for the exchange,
    // the first adapter's), and to them.
    uint64_t frames_out = 0, frames_in = 0;
    double out_per_s = 0, in_per_s = 0;
    uint64_t frames_sent = 0;         // by the boards under test
    uint64_t frames_received = 0;     // stored in their rings
    uint64_t line_frames = 0;
    double frames_per_s = 0;
    double wire_utilisation = 0;
    uint64_t missed = 0;              // frames for the boards that were lost: ring full, or stopped to recover
    uint64_t overwrites = 0;          // times a ring filled up
    double cpu_share = 0;             // of virtual time, in the driver's port accesses and stalls
    // The processor over the window: virtual time by kind, interrupt latency.
    cpu::Load load;
    cpu::LatencyHistogram latency;
    double bytes_per_s = 0;           // of the frames delivered intact, headers included

    // Port accesses per frame by path.
    double send_accesses = 0;         // per frame sent
    double completion_accesses = 0;   // per frame sent
    double receive_accesses = 0;      // per frame received: lookahead only
    double transfer_accesses = 0;     // per frame received: the transfer's share
    double interrupt_accesses = 0;    // per frame sent or received
    PathCosts paths{};

    double wire_ceiling_fps = 0;      // the line back to back with these sizes
    double wire_ceiling_utilisation = 0;
    double algorithm_ceiling_fps = 0; // the driver's bus time per frame, nothing else
    double ratio = 0;                 // measured / the lower ceiling

    double allocations_per_frame = 0;
    double heap_bytes_per_frame = 0;
    int64_t heap_growth = 0;          // live heap at the window's end minus at its start
    int64_t heap_live = 0;            // at the window's end

    double host_ns_per_event = 0;     // real time per port access or stall
    double simulated_per_real = 0;    // virtual seconds per real second
};

RowFigures run_row(const RowSpec& row, const RowTiming& timing);

} // namespace vornix::bench
