// What a run leaves behind, taken without touching anything: the
// controller's registers (read and write halves, by mnemonic), the card's
// packet memory, the Adapter record (all but its pointers and handles,
// which differ from one machine to the next) and the board's frame
// counters. Two states are compared and the differences named, so that a
// schedule can say exactly what an interrupt changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/lifecycle/adapter.h"
#include "host/board/board.h"

namespace vornix::explore {

struct CardState {
    std::map<std::string, uint32_t> registers;  // "ISR", "CURR", "MAR3", "TBCR", ...
    uint32_t memory_start = 0;
    std::vector<uint8_t> memory;
    std::vector<uint8_t> record;                // the Adapter record with its pointers blanked
    board::Board::Counters counters{};
};

CardState capture(const board::Board& board, const ADAPTER& adapter);

struct StateDifference {
    std::vector<std::string> registers;
    std::vector<std::pair<uint32_t, uint32_t>> memory;  // card address ranges, first and last byte
    std::vector<std::string> record_fields;
    bool counters = false;
    bool empty() const { return registers.empty() && memory.empty() && record_fields.empty() && !counters; }
    bool only_registers(const std::vector<std::string>& allowed) const;
};

StateDifference compare(const CardState& a, const CardState& b);
// "registers ISR IMR; memory 0x4c00-0x4c67; record ReadPage", or "nothing".
std::string describe(const StateDifference& d);

} // namespace vornix::explore
