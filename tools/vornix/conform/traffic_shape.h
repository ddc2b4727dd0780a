// Random shapes of the packets the traffic groups send: sizes drawn from the
// tag (so that the receiver knows what it should see), layouts and buffer
// counts from the case's generator.
#pragma once

#include <random>

#include "tools/vornix/conform/buffer_layout.h"
#include "tools/vornix/conform/test_frame.h"

namespace vornix::conform {

constexpr size_t kMaxBuffers = 16;

// A length from kTagged to kMaxSend that follows from the tag alone.
inline size_t tagged_length(uint64_t tag)
{
    uint64_t x = (tag + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    return kTagged + size_t(x % (kMaxSend - kTagged + 1));
}

inline Layout random_layout(std::mt19937& rng)
{
    return kLayouts[std::uniform_int_distribution<size_t>(0, std::size(kLayouts) - 1)(rng)];
}

inline size_t random_buffers(std::mt19937& rng) { return std::uniform_int_distribution<size_t>(1, kMaxBuffers)(rng); }

} // namespace vornix::conform
