/*
 * Routes the global operator new and delete through take and give, which share one set of counters
 * and measure a block by its usable size at both ends.
 */
#include "bench/figures/counting_allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace vornix::bench {

namespace {

HeapCounts g_counts;

void* take(std::size_t size)
{
    // A new of zero bytes must still yield a non-null pointer, while malloc(0) may return null and
    // would look like exhaustion here.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    g_counts.allocations++;
    // give is handed only the pointer, so counting the requested size here would leave live_bytes
    // drifting as blocks are freed.
    auto usable = static_cast<int64_t>(malloc_usable_size(p));
    g_counts.bytes_allocated += static_cast<uint64_t>(usable);
    g_counts.live_bytes += usable;
    if (g_counts.live_bytes > g_counts.peak_live_bytes) {
        g_counts.peak_live_bytes = g_counts.live_bytes;
    }
    return p;
}

void give(void* p)
{
    if (p != nullptr) {
        g_counts.live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
        std::free(p);
    }
}

} // namespace

HeapCounts heap_counts() { return g_counts; }
void reset_heap_peak() { g_counts.peak_live_bytes = g_counts.live_bytes; }

} // namespace vornix::bench

// Alignment above the default is never asked for by the stand-ins; the
// aligned forms fall back on the library's own.
void* operator new(std::size_t size) { return vornix::bench::take(size); }
void* operator new[](std::size_t size) { return vornix::bench::take(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // take reports failure by throwing, and an exception leaving a noexcept function would end the
    // process.
    try {
        return vornix::bench::take(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return vornix::bench::take(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { vornix::bench::give(p); }
void operator delete[](void* p) noexcept { vornix::bench::give(p); }
void operator delete(void* p, std::size_t) noexcept { vornix::bench::give(p); }
void operator delete[](void* p, std::size_t) noexcept { vornix::bench::give(p); }
