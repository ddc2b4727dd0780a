// The frames the conformance run sends: an Ethernet header, then, in frames
// of 22 bytes or more, the frame's tag (eight bytes, so that a receiver that
// may lose frames can tell which arrived), then bytes drawn from the tag and
// the offset. A receiver checks every byte without a copy of what was sent.
// Frames shorter than 60 bytes go on the wire padded with 0x20 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"

namespace vornix::conform {

using Mac = std::array<uint8_t, 6>;

constexpr size_t kHeader = 14;
constexpr size_t kTagged = kHeader + 8;   // the shortest frame that carries its tag
constexpr size_t kMinSend = kHeader;      // the shortest frame a protocol sends
constexpr size_t kMaxSend = 1514;
constexpr size_t kMinWire = 60;
constexpr uint8_t kPadByte = 0x20;
constexpr uint16_t kEtherType = 0x88B5;

std::vector<uint8_t> test_frame(const Mac& destination, const Mac& source, uint64_t tag, size_t length);
// The frame as the receiver must see it: padded to the wire's minimum.
std::vector<uint8_t> on_the_wire(std::span<const uint8_t> sent);
// The tag of a frame of kTagged bytes or more.
std::optional<uint64_t> frame_tag(std::span<const uint8_t> frame);

// One frame as a protocol saw it indicated and then fetched.
struct Arrival {
    std::vector<uint8_t> header;      // as indicated
    std::vector<uint8_t> lookahead;   // as indicated
    UINT packet_size = 0;             // bytes after the header, as indicated
    NDIS_STATUS transfer_status = NDIS_STATUS_SUCCESS;
    UINT transfer_asked = 0;
    UINT transfer_bytes = 0;
    std::vector<uint8_t> frame;       // header, lookahead before the transfer offset, transferred bytes
    uint64_t at_ns = 0;
};

// Empty when the arrival is the expected wire frame in every byte, with a
// lookahead of exactly min(lookahead_limit, data bytes); otherwise what
// differs first.
std::string arrival_difference(const Arrival& arrival, std::span<const uint8_t> expected_wire,
                               UINT lookahead_limit);

} // namespace vornix::conform
