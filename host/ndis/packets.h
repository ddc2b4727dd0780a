// Packets and buffers as protocols build them: preallocated pools (nothing
// is allocated while sending), buffer chains of any shape, and the packet
// and buffer queries the miniport makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/platform/ndis.h"

namespace vornix::ndis {
class PacketPool;
}

// The pool a packet came from, as its Private.Pool names it.
struct _NDIS_PACKET_POOL {
    vornix::ndis::PacketPool* owner;
};

namespace vornix::ndis {

constexpr uintptr_t kPageSize = 4096;

// Pages of kPageSize that the buffer's virtual range touches. An empty
// buffer spans no page, wherever it points.
ULONG buffer_span_pages(const NDIS_BUFFER& buffer);
// Recomputes Count, TotalLength and PhysicalCount from the chain unless
// ValidCounts says they are current, and then sets it.
void validate_counts(NDIS_PACKET& packet);

class BufferPool {
public:
    explicit BufferPool(size_t capacity);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // Null when the pool is exhausted.
    NDIS_BUFFER* allocate(void* address, UINT length);
    // False for a buffer not from this pool or already free.
    bool free(NDIS_BUFFER* buffer);
    size_t available() const { return free_.size(); }
    size_t capacity() const { return buffers_.size(); }

private:
    std::vector<NDIS_BUFFER> buffers_;
    std::vector<bool> in_use_;
    std::vector<size_t> free_;
};

class PacketPool {
public:
    explicit PacketPool(size_t capacity);
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // A cleared packet with no buffers; null when the pool is exhausted.
    NDIS_PACKET* allocate();
    bool free(NDIS_PACKET* packet);
    bool owns(const NDIS_PACKET* packet) const;
    size_t available() const { return free_.size(); }
    size_t capacity() const { return packets_.size(); }

private:
    _NDIS_PACKET_POOL tag_;
    std::vector<NDIS_PACKET> packets_;
    std::vector<bool> in_use_;
    std::vector<size_t> free_;
};

// Appends a buffer to the chain; the counts are no longer valid.
void chain_at_back(NDIS_PACKET& packet, NDIS_BUFFER& buffer);
// Gives every buffer of the chain back to the pool and empties the chain.
void release_chain(NDIS_PACKET& packet, BufferPool& buffers);

} // namespace vornix::ndis
