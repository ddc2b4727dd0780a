/*
 * Builds and checks test frames whose payload follows from the stream and sequence numbers in
 * their header, so a receiver needs no copy of what was sent. Builder and checker take each
 * payload byte from mix at its offset from the start of the whole frame; if the two ever counted
 * offsets differently, good frames would read as damaged.
 */
#include "protocols/traffic_frame.h"

namespace vornix::protocols {

namespace {

// A cheap mix of (stream, sequence, offset): every byte of every frame is
// different from its neighbours', so a shifted or swapped byte shows.
uint8_t mix(uint32_t stream, uint32_t sequence, size_t offset)
{
    // Offsets below 65536 stay clear of the sequence, which takes bits 16 to 47; the low 16 bits
    // of the stream sit above it.
    uint64_t x = (uint64_t(stream) << 48) ^ (uint64_t(sequence) << 16) ^ offset;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<uint8_t>(x);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

std::vector<uint8_t> build_traffic_frame(const MacAddress& destination, const MacAddress& source, TrafficId id,
                                         size_t length)
{
    if (length < kTrafficHeader) {
        length = kTrafficHeader;
    }
    std::vector<uint8_t> f(length);
    std::copy(destination.begin(), destination.end(), f.begin());
    std::copy(source.begin(), source.end(), f.begin() + 6);
    f[12] = uint8_t(kTrafficEtherType >> 8);
    f[13] = uint8_t(kTrafficEtherType);
    put32(&f[14], id.stream);
    put32(&f[18], id.sequence);
    for (size_t i = kTrafficHeader; i < length; i++) {
        f[i] = mix(id.stream, id.sequence, i);
    }
    return f;
}

std::optional<TrafficId> parse_traffic_id(std::span<const uint8_t> frame_start)
{
    // The size test must come first: it keeps the indexing after it inside the span.
    if (frame_start.size() < kTrafficHeader || frame_start[12] != uint8_t(kTrafficEtherType >> 8) ||
        frame_start[13] != uint8_t(kTrafficEtherType)) {
        return std::nullopt;
    }
    return TrafficId{get32(&frame_start[14]), get32(&frame_start[18])};
}

uint8_t traffic_payload_byte(TrafficId id, size_t offset) { return mix(id.stream, id.sequence, offset); }

// offset is the place of bytes[0] in the whole frame, so a frame can be checked in parts; an empty
// span matches.
bool traffic_bytes_match(TrafficId id, size_t offset, std::span<const uint8_t> bytes)
{
    for (size_t i = 0; i < bytes.size(); i++) {
        if (bytes[i] != mix(id.stream, id.sequence, offset + i)) {
            return false;
        }
    }
    return true;
}

} // namespace vornix::protocols
