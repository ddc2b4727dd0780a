// What a finished soak run must show, and the figures it leaves, shared by
// the soak tests and the long-soak program: whatever the faults did, the
// run ended (no hang), every packet was completed exactly once, nothing was
// delivered corrupted, twice or out of order, no board rule was broken, the
// counters agree with what the boards saw, every frame on the line has a
// fate and every lost one a named cause, and once the faults stopped
// traffic flowed both ways again, losing frames only for want of ring space
// on a small ring.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/soak/soak_run.h"

namespace vornix::soak {

// One line per broken invariant; empty when the run held.
std::vector<std::string> check_run(SoakRun& run, bool finished);
// The same lines as one text, for a test to expect empty.
std::string check_run_text(SoakRun& run, bool finished);

// Figures of one run, or of many added together.
struct SoakFigures {
    uint64_t runs = 0;
    uint64_t failed_runs = 0;
    uint64_t stalled_runs = 0;    // faults stopped for want of progress (soak_run.h), the tail checked
    hal::Nanoseconds virtual_time = 0;
    uint64_t offered = 0;         // packets the protocols handed to the miniports
    uint64_t aborted = 0;         // of them, completed as aborted by a reset
    uint64_t never_on_wire = 0;   // completed, then dropped from the transmit slots by a reset
    FrameFates fates;             // the frames on the line, both directions
    uint64_t delivered = 0;       // verified by the receiving protocol
    std::array<uint64_t, kFaultKinds> faults{};
    uint64_t resets = 0;
    uint64_t tail_capacity = 0;   // frames lost for want of ring space after the faults stopped
    uint64_t removals = 0;        // removal runs (removal_run.h), and those that failed
    uint64_t failed_removals = 0;

    SoakFigures& operator+=(const SoakFigures& more);
};
SoakFigures figures_of(SoakRun& run, bool failed);

// "12 runs, 80.1 s virtual: 36000 offered, ..." over several lines.
std::string format_summary(const SoakFigures& f);

} // namespace vornix::soak
