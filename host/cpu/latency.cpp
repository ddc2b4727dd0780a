#include "host/cpu/latency.h"

#include <algorithm>
#include <bit>

namespace vornix::cpu {

// Below kExact a bucket per value; above, the top kSubBits bits after the
// leading one pick one of kSub buckets in its power of two.
size_t LatencyHistogram::bucket_of(hal::Nanoseconds ns)
{
    if (ns < kExact) {
        return static_cast<size_t>(ns);
    }
    unsigned top = 63 - static_cast<unsigned>(std::countl_zero(ns));
    unsigned mantissa = static_cast<unsigned>(ns >> (top - kSubBits)) & (kSub - 1);
    return kExact + (top - kSubBits - 1) * kSub + mantissa;
}

hal::Nanoseconds LatencyHistogram::bucket_floor(size_t bucket)
{
    if (bucket < kExact) {
        return bucket;
    }
    size_t above = bucket - kExact;
    unsigned top = static_cast<unsigned>(above / kSub) + kSubBits + 1;
    hal::Nanoseconds mantissa = above % kSub;
    return (kSub + mantissa) << (top - kSubBits);
}

void LatencyHistogram::add(hal::Nanoseconds ns)
{
    counts_[bucket_of(ns)]++;
    count_++;
    max_ = std::max(max_, ns);
}

hal::Nanoseconds LatencyHistogram::percentile(double p) const
{
    if (count_ == 0) {
        return 0;
    }
    // The rank of the sample asked for, 1-based: the median of 4 is the 2nd.
    auto rank = static_cast<uint64_t>(p * double(count_) + 0.999999);
    rank = std::clamp<uint64_t>(rank, 1, count_);
    uint64_t seen = 0;
    for (size_t b = 0; b < kBuckets; b++) {
        seen += counts_[b];
        if (seen >= rank) {
            return std::min(bucket_floor(b), max_);
        }
    }
    return max_;
}

LatencyHistogram LatencyHistogram::since(const LatencyHistogram& earlier) const
{
    LatencyHistogram d;
    for (size_t b = 0; b < kBuckets; b++) {
        d.counts_[b] = counts_[b] - earlier.counts_[b];
        if (d.counts_[b] != 0) {
            d.max_ = bucket_floor(b);
        }
    }
    d.count_ = count_ - earlier.count_;
    if (max_ > earlier.max_) {
        d.max_ = max_;
    }
    return d;
}

} // namespace vornix::cpu
