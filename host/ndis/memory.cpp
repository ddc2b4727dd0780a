/*
 * Hands out memory blocks and keeps a record of each, keyed by address, until it is freed. A free
 * is checked against that record, and whatever is left in the map can be reported as a leak. The
 * map entry owns the storage, so erasing it releases the memory.
 */
#include "host/ndis/memory.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace vornix::ndis {

namespace {

std::string describe(const void* address, UINT length)
{
    char text[64];
    std::snprintf(text, sizeof text, "block %p of %u bytes", address, length);
    return text;
}

} // namespace

NDIS_STATUS MemoryTracker::allocate(PVOID* address, UINT length, UINT flags)
{
    // Counted before a planned failure is taken, so a refused request uses up a serial too.
    serial_++;
    if (plan_.take_allocation_failure()) {
        *address = nullptr;
        return NDIS_STATUS_RESOURCES;
    }
    // A zero-length request still gets a distinct block to free.
    auto storage = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    // make_unique has zeroed the array, so the pattern has to be written after it.
    std::memset(storage.get(), kFreshMemoryPattern, length);
    uint8_t* block = storage.get();
    blocks_.emplace(block, Entry{std::move(storage), length, flags, serial_});
    *address = block;
    return NDIS_STATUS_SUCCESS;
}

void MemoryTracker::free(PVOID address, UINT length, UINT flags)
{
    auto it = blocks_.find(address);
    if (it == blocks_.end()) {
        faults_.record(Finding::BadFree, "", "free of an unknown pointer: " + describe(address, length));
        return;
    }
    // A mismatch is reported but the block is still released, so it does not turn up as a leak as
    // well.
    if (it->second.length != length || it->second.flags != flags) {
        faults_.record(Finding::BadFree, "",
                       "free of " + describe(address, it->second.length) + " with length " +
                           std::to_string(length) + " and flags " + std::to_string(flags));
    }
    blocks_.erase(it);
    frees_++;
}

std::vector<MemoryTracker::Block> MemoryTracker::live() const
{
    std::vector<Block> out;
    // Comes out in address order, not allocation order.
    for (const auto& [address, e] : blocks_) {
        out.push_back({address, e.length, e.flags, e.serial});
    }
    return out;
}

void MemoryTracker::report_leaks()
{
    for (const Block& b : live()) {
        faults_.record(Finding::Leak, "",
                       describe(b.address, b.length) + " (allocation " + std::to_string(b.serial) + ") never freed");
    }
}

} // namespace vornix::ndis
