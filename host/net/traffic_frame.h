// Frames of a deterministic traffic stream, so that a receiver can check
// every byte without keeping a copy of what was sent: frame `sequence` of
// stream `stream` carries, after its Ethernet header, the stream and the
// sequence number and then bytes drawn from a generator seeded by both.
// Peers on the segment and the protocols above the wrapper share it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/wire/mac_address.h"

namespace vornix::net {

using wire::MacAddress;

constexpr uint16_t kTrafficEtherType = 0x88B5;  // IEEE local experimental
constexpr size_t kTrafficHeader = 14 + 8;       // Ethernet header, stream, sequence
constexpr size_t kMaxTrafficFrame = 1514;

struct TrafficId {
    uint32_t stream;
    uint32_t sequence;
};

// Writes the whole frame into out (its size is the frame's length, at
// least kTrafficHeader); allocates nothing.
void write_traffic_frame(std::span<uint8_t> out, const MacAddress& destination, const MacAddress& source,
                         TrafficId id);
// length counts the whole frame (header included, FCS excluded); at least
// kTrafficHeader.
std::vector<uint8_t> build_traffic_frame(const MacAddress& destination, const MacAddress& source, TrafficId id,
                                         size_t length);
// Reads the stream and sequence from the first bytes of a frame.
std::optional<TrafficId> parse_traffic_id(std::span<const uint8_t> frame_start);
// The byte at `offset` (from the frame's first byte, >= kTrafficHeader) of
// the frame with this id.
uint8_t traffic_payload_byte(TrafficId id, size_t offset);
// True when every byte of `bytes`, which start at frame offset `offset`,
// matches the frame with this id.
bool traffic_bytes_match(TrafficId id, size_t offset, std::span<const uint8_t> bytes);

} // namespace vornix::net
