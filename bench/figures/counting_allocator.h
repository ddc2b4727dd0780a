// Counts every heap allocation the process makes (the bench replaces the
// global operator new and delete), and the bytes live at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornix::bench {

struct HeapCounts {
    uint64_t allocations = 0;
    uint64_t bytes_allocated = 0;
    int64_t live_bytes = 0;
    int64_t peak_live_bytes = 0;
};

HeapCounts heap_counts();
// Starts a new peak from what is live now.
void reset_heap_peak();

} // namespace vornix::bench
