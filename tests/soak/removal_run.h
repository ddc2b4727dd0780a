// A PC Card pulled from its slot in the middle of traffic both ways, shared
// by the removal test and the long soak: the card (adapter 0) beside another
// board, traffic started, the card pulled at a chosen moment (wherever the
// clock then is: inside a copy, a deferred handler, a transfer, or between
// handlers), a reset asked for while it is gone, the adapter halted, the
// card put back and initialized again, and fresh traffic both ways. A
// handler that never returns aborts the process, loudly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/soak/board_fitting.h"

namespace vornix::soak {

struct RemovalConfig {
    uint32_t seed = 17;
    uint64_t frames = 3000;       // per direction, offered before the pull
    uint64_t frames_after = 500;  // per direction once the card is back
    hal::Nanoseconds pull_at = 30 * hal::kMillisecond;  // after the traffic starts
    size_t window = 8;
    BoardFitting other{};         // the board beside the card
    const cpu::Profile* processor = nullptr;  // the machine's; null: ideal

    // The pull moment (1 to 200 ms), the window and the other board drawn.
    static RemovalConfig drawn(uint32_t seed);
};

struct RemovalOutcome {
    std::string pulled_inside;  // the handler that was running, or "no handler"
    uint64_t offered = 0;       // packets handed to the two miniports, before and after
    uint64_t delivered = 0;     // verified by the receiving protocols
    // Once the card is back: frames missed for want of ring space, and
    // frames stored, then discarded with the ring when the driver served the
    // RXE of a frame missed after an overwrite.
    uint64_t missed_after = 0;
    uint64_t discarded_after_missed = 0;
    hal::Nanoseconds virtual_time = 0;
    std::vector<std::string> failures;  // empty when everything held
};

RemovalOutcome run_removal(const RemovalConfig& config);

} // namespace vornix::soak
