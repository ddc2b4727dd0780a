// NdisAllocateMemory and NdisFreeMemory: every block is tracked with its
// length and flags, so that a free with the wrong length, an unknown pointer
// or a block never freed shows up as a fault. New blocks are filled with a
// pattern, never zero, so code that forgets to clear its record is caught.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/ndis/fault_plan.h"
#include "host/ndis/faults.h"

namespace vornix::ndis {

constexpr uint8_t kFreshMemoryPattern = 0xCC;

class MemoryTracker {
public:
    MemoryTracker(FaultLog& faults, WrapperFaultPlan& plan) : faults_(faults), plan_(plan) {}

    NDIS_STATUS allocate(PVOID* address, UINT length, UINT flags);
    void free(PVOID address, UINT length, UINT flags);

    struct Block {
        const void* address;
        UINT length;
        UINT flags;
        uint64_t serial;  // 1 for the first allocation
    };
    std::vector<Block> live() const;
    uint64_t allocations() const { return serial_; }
    uint64_t frees() const { return frees_; }
    // Records a leak fault for every block still allocated.
    void report_leaks();

private:
    struct Entry {
        std::unique_ptr<uint8_t[]> storage;
        UINT length;
        UINT flags;
        uint64_t serial;
    };

    FaultLog& faults_;
    WrapperFaultPlan& plan_;
    std::map<const void*, Entry> blocks_;
    uint64_t serial_ = 0;
    uint64_t frees_ = 0;
};

} // namespace vornix::ndis
