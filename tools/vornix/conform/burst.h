// A burst: packets handed to one station's miniport all at once, then the
// machine runs until every one has come back and arrived at the other
// station. Every packet must be completed exactly once, with success and in
// the order sent, and arrive once, in order, as it was sent in every byte.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "tools/vornix/conform/buffer_layout.h"
#include "tools/vornix/conform/station_pair.h"

namespace vornix::conform {

constexpr UINT kDefaultLookahead = 238;

struct OutPacket {
    uint64_t tag = 0;
    std::vector<uint8_t> frame;
    std::vector<UINT> layout;
    Layout kind = Layout::Even;
};

// A frame of `length` from station `from` to the other, cut by `layout`.
OutPacket make_packet(StationPair& pair, size_t from, uint64_t tag, size_t length, Layout layout, size_t buffers,
                      std::mt19937& rng);
// "257 bytes in 5 buffers (odd: 1,3,5,7,241)"
std::string describe(const OutPacket& packet);

// Empty when the burst went as it must; otherwise the first faults, each
// naming the packet by its place in the burst.
std::string run_burst(StationPair& pair, size_t from, const std::vector<OutPacket>& packets,
                      UINT lookahead = kDefaultLookahead);

} // namespace vornix::conform
