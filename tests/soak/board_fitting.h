// The boards a soak run puts in the machine: the form (ISA, Micro Channel,
// PC Card), the slot width and the packet memory's layout, each by name, so
// that a run can be asked for by options or drawn from its seed.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "host/machine/machine.h"
#include "host/ndis/config_store.h"

namespace vornix::soak {

struct MemoryLayout {
    const char* name;
    board::MemoryRegion region;
};

// 16 KB at 0x4000 (the PC Card's), to the top of the card space (32 KB at
// 0x8000, 48 KB at 0x4000), ending at 0xFC00, the smallest the memory test
// and the layout accept (5 KB), 8 KB, and a start off the usual boundaries.
const std::vector<MemoryLayout>& memory_layouts();
std::optional<MemoryLayout> memory_layout(const std::string& name);

struct BoardFitting {
    board::BoardForm form = board::BoardForm::Isa;
    bool slot_16bit = true;
    MemoryLayout memory = {"16k", {0x4000, 0x4000}};

    // "isa8", "isa16", "mca" or "pccard".
    std::string form_name() const;
    // "isa8/8k", "pccard/16k".
    std::string describe() const;
    // Fits adapter i (0 or 1) of an exchange and gives it the keywords its
    // form needs; the exchange's own base and interrupt are kept.
    void fit(size_t i, machine::AdapterSpec& fitting) const;
    void configure(size_t i, ndis::ConfigStore& keywords) const;
};

// A fitting by form name and layout name; a PC Card always carries its
// fixed 16 KB, Micro Channel boards and PC Cards are always 16-bit.
std::optional<BoardFitting> board_fitting(const std::string& form, const std::string& layout);
// Drawn: mostly 16 KB ISA boards of either width, now and then another form
// or layout.
BoardFitting draw_fitting(std::mt19937& rng);

} // namespace vornix::soak
