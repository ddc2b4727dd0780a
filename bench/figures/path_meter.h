// Where the driver spends the bus: each port access and stall is charged
// to the driver routine that made it (the innermost one metered), so that
// a figure can say how many accesses sending, completing a transmission
// and receiving take per frame. The routines are metered at link time
// (--wrap): the driver itself is not changed for it.
#pragma once

#include <array>
#include <cstdint>

#include "host/hal/port_bus.h"

namespace vornix::bench {

enum class Path {
    Send,          // queueing and copying a packet into card memory, starting it
    TxComplete,    // the end of a transmission: status, next slot
    Receive,       // the receive pass: header, lookahead, boundary
    Transfer,      // copying the rest of a frame into a protocol's packet
    Interrupt,     // ISR, the deferred handler's own reads and acks, enable
    Other,         // requests, bring-up, anything outside the metered routines
};
constexpr size_t kPaths = 6;
const char* path_name(Path p);

struct PathCost {
    uint64_t accesses8 = 0;
    uint64_t accesses16 = 0;
    uint64_t stalls = 0;
    hal::Nanoseconds stall_ns = 0;
    uint64_t entries = 0;  // times the path was entered

    uint64_t accesses() const { return accesses8 + accesses16; }
    // Virtual time the processor spent: accesses at the bus's costs, plus stalls.
    hal::Nanoseconds cpu_ns(const hal::PortBus& bus) const
    {
        return accesses8 * bus.cost8() + accesses16 * bus.cost16() + stall_ns;
    }
};
using PathCosts = std::array<PathCost, kPaths>;

// Meters the bus from now on; totals start at zero.
void meter_bus(hal::PortBus* bus);
// Totals so far, each path exclusive of the paths nested in it.
PathCosts path_costs();

PathCost operator-(const PathCost& a, const PathCost& b);

} // namespace vornix::bench
