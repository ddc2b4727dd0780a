// Interrupt latency (line raised to the ISR's first instruction) as a
// histogram of fixed size: exact below 64 ns, then 32 buckets per power of
// two (a bucket is 1/32 of its lower end), so that recording a sample never allocates and a window
// is the difference of two copies.
#pragma once

#include <array>
#include <cstdint>

#include "host/hal/clock.h"

namespace vornix::cpu {

class LatencyHistogram {
public:
    void add(hal::Nanoseconds ns);
    uint64_t count() const { return count_; }
    hal::Nanoseconds max() const { return max_; }
    // The value at or below which a share p (0..1) of the samples lie: the
    // lower end of its bucket (exact below 64 ns), never above max(). 0 with
    // no samples.
    hal::Nanoseconds percentile(double p) const;
    hal::Nanoseconds median() const { return percentile(0.5); }

    // The samples of this histogram that are not in earlier (taken from the
    // same one before); max is this one's when it grew in between, else the
    // largest bucket's lower end.
    LatencyHistogram since(const LatencyHistogram& earlier) const;

private:
    static constexpr unsigned kSubBits = 5;
    static constexpr unsigned kSub = 1u << kSubBits;
    static constexpr unsigned kExact = 2 * kSub;  // values below it have buckets of their own
    static constexpr size_t kBuckets = kExact + (64 - kSubBits - 1) * kSub;
    static size_t bucket_of(hal::Nanoseconds ns);
    static hal::Nanoseconds bucket_floor(size_t bucket);

    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0;
    hal::Nanoseconds max_ = 0;
};

} // namespace vornix::cpu
