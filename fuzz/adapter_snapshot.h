// Bringing an adapter up costs a full memory test, far more than one fuzz
// input may take, so the receive and information fuzzers keep their machine
// and its adapters for the whole run and return the adapter an input uses,
// before the input, to the state it had
// right after initialization: the Adapter record and the card's packet
// memory as they were then, the controller reprogrammed from that record
// through the driver's own reset, the tally counters read empty, and the
// board's faults off with their generator reseeded. What is left over
// (the clock, the statistics of the stand-ins) does not steer the driver,
// so an input behaves the same as on a fresh machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/lifecycle/adapter.h"
#include "fuzz/fuzz_support.h"
#include "host/machine/machine.h"

namespace vornix::fuzz {

class AdapterSnapshot {
public:
    // Taken on an idle machine whose adapter `index` runs with this record.
    void take(machine::Machine& m, size_t index, const ADAPTER& record)
    {
        std::memcpy(&record_, &record, sizeof record_);
        ram_.clear();
        for (const board::MemoryRegion& r : m.board(index).config().ram) {
            ram_.push_back({r.start, m.board(index).peek_memory(r.start, r.size)});
        }
    }

    void restore(machine::Machine& m, size_t index, ADAPTER& record) const
    {
        board::Board& b = m.board(index);
        b.faults().clear();
        b.faults().reseed(kFaultSeed);
        for (const Region& r : ram_) {
            b.poke_memory(r.start, r.bytes);
        }
        std::memcpy(&record, &record_, sizeof record_);
        // The reset reprograms every register from the record and acknowledges ISR.
        FUZZ_CHECK(m.reset(index) == NDIS_STATUS_SUCCESS, "the reset that restores the adapter failed");
        m.run_until_idle(hal::kSecond);
        // Reading the tally counters clears them, as the driver's reads do.
        for (uint32_t offset = board::reg::CNTR0; offset <= board::reg::CNTR2; offset++) {
            (void)m.bus().read8(b.config().io_base + offset);
        }
        require_clean(m.problems(), "restoring the adapter");
    }

private:
    static constexpr uint64_t kFaultSeed = 0x5EED;
    struct Region {
        uint32_t start;
        std::vector<uint8_t> bytes;
    };
    ADAPTER record_{};
    std::vector<Region> ram_;
};

} // namespace vornix::fuzz
