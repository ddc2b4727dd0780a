// The Ethernet CRC as the controller uses it: the frame check sequence it
// appends to stored frames, and the multicast hash position of a
// destination address (the top six bits of the CRC register kept
// most-significant-bit first: bits 31-29 pick MAR0-MAR7, bits 28-26 the bit).
#pragma once

#include <cstdint>
#include <span>

namespace vornix::board {

// The CRC register after the bytes, in the reflected (LSB-first) form,
// starting from all ones and without the final complement.
uint32_t crc32_register(std::span<const uint8_t> bytes);

// The 32-bit frame check sequence that follows a frame on the wire, as the
// value whose low byte is sent first.
uint32_t frame_check_sequence(std::span<const uint8_t> frame);

struct HashPosition {
    unsigned index;  // MAR register 0-7
    uint8_t mask;    // one bit
};

HashPosition multicast_hash_position(std::span<const uint8_t, 6> address);

} // namespace vornix::board
