/*
 * Hands out packets and buffers from two fixed pools and strings the buffers into chains that hang
 * on a packet. Pool storage is sized once at construction, so a pointer handed out stays good
 * while the pool lives; a stack of free indices and a flag per slot record what is out. Chaining
 * or releasing marks the packet's counts stale, and validate_counts works them out again on
 * demand. Releasing a chain does not free its packet, which goes back to its own pool separately.
 */
#include "host/ndis/packets.h"

#include <cstring>

namespace vornix::ndis {

ULONG buffer_span_pages(const NDIS_BUFFER& buffer)
{
    if (buffer.Length == 0) {
        return 0;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer.VirtualAddress);
    // Address of the last byte, not one past it, so a buffer that ends on a page boundary does not
    // count the next page. From 0x1FFE, Length 2 ends at 0x1FFF and gives 1 page; Length 4 ends at
    // 0x2001 and gives 2 - 1 + 1 = 2.
    uintptr_t last = start + buffer.Length - 1;
    return static_cast<ULONG>(last / kPageSize - start / kPageSize + 1);
}

void validate_counts(NDIS_PACKET& packet)
{
    // Code that edits the chain or a Length by hand must clear this flag, or the old counts stand.
    if (packet.Private.ValidCounts) {
        return;
    }
    UINT count = 0;
    UINT total = 0;
    UINT pages = 0;
    for (const NDIS_BUFFER* b = packet.Private.Head; b != nullptr; b = b->Next) {
        count++;
        total += b->Length;
        // Summed per buffer: two buffers that lie in the same page count it twice.
        pages += buffer_span_pages(*b);
    }
    packet.Private.Count = count;
    packet.Private.TotalLength = total;
    packet.Private.PhysicalCount = pages;
    packet.Private.ValidCounts = TRUE;
}

// ---- buffer pool ----------------------------------------------------------

BufferPool::BufferPool(size_t capacity) : buffers_(capacity), in_use_(capacity, false)
{
    free_.reserve(capacity);
    // Pushed in descending order so that the lowest index is on top: capacity 3 stacks 2, 1, 0 and
    // the first allocation takes slot 0.
    for (size_t i = capacity; i > 0; i--) {
        free_.push_back(i - 1);
    }
}

NDIS_BUFFER* BufferPool::allocate(void* address, UINT length)
{
    if (free_.empty()) {
        return nullptr;
    }
    size_t i = free_.back();
    free_.pop_back();
    in_use_[i] = true;
    buffers_[i] = NDIS_BUFFER{nullptr, address, length};
    return &buffers_[i];
}

bool BufferPool::free(NDIS_BUFFER* buffer)
{
    if (buffers_.empty() || buffer < buffers_.data() || buffer >= buffers_.data() + buffers_.size()) {
        return false;
    }
    size_t i = static_cast<size_t>(buffer - buffers_.data());
    // Without this check a second free would push the index twice and one slot could go to two
    // callers.
    if (!in_use_[i]) {
        return false;
    }
    in_use_[i] = false;
    free_.push_back(i);
    return true;
}

// ---- packet pool ------------------------------------------------------------

PacketPool::PacketPool(size_t capacity) : tag_{this}, packets_(capacity), in_use_(capacity, false)
{
    free_.reserve(capacity);
    for (size_t i = capacity; i > 0; i--) {
        free_.push_back(i - 1);
    }
}

NDIS_PACKET* PacketPool::allocate()
{
    if (free_.empty()) {
        return nullptr;
    }
    size_t i = free_.back();
    free_.pop_back();
    in_use_[i] = true;
    NDIS_PACKET& p = packets_[i];
    // Clearing also wipes Private.Pool, so the pool tag has to be written afterwards.
    std::memset(&p, 0, sizeof p);
    p.Private.Pool = &tag_;
    return &p;
}

bool PacketPool::owns(const NDIS_PACKET* packet) const
{
    return !packets_.empty() && packet >= packets_.data() && packet < packets_.data() + packets_.size();
}

bool PacketPool::free(NDIS_PACKET* packet)
{
    if (!owns(packet)) {
        return false;
    }
    size_t i = static_cast<size_t>(packet - packets_.data());
    if (!in_use_[i]) {
        return false;
    }
    in_use_[i] = false;
    free_.push_back(i);
    return true;
}

// ---- chains -------------------------------------------------------------------

void chain_at_back(NDIS_PACKET& packet, NDIS_BUFFER& buffer)
{
    buffer.Next = nullptr;
    if (packet.Private.Head == nullptr) {
        packet.Private.Head = &buffer;
    } else {
        packet.Private.Tail->Next = &buffer;
    }
    packet.Private.Tail = &buffer;
    packet.Private.ValidCounts = FALSE;
}

void release_chain(NDIS_PACKET& packet, BufferPool& buffers)
{
    NDIS_BUFFER* b = packet.Private.Head;
    while (b != nullptr) {
        // Read before the free, after which the slot may be handed out again.
        NDIS_BUFFER* next = b->Next;
        buffers.free(b);
        b = next;
    }
    packet.Private.Head = nullptr;
    packet.Private.Tail = nullptr;
    packet.Private.ValidCounts = FALSE;
}

} // namespace vornix::ndis
