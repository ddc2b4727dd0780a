#include "host/net/traffic_frame.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vornix::net {

namespace {

constexpr size_t kBlock = 8;

// A cheap mix of (stream, sequence, block): eight payload bytes at a time,
// each block unlike its neighbours', so a shifted or swapped byte shows.
uint64_t mix(uint32_t stream, uint32_t sequence, size_t block)
{
    uint64_t x = (uint64_t(stream) << 48) ^ (uint64_t(sequence) << 16) ^ block;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The eight payload bytes of a block, lowest first.
void block_bytes(TrafficId id, size_t block, uint8_t* out)
{
    uint64_t x = mix(id.stream, id.sequence, block);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &x, kBlock);
    } else {
        for (size_t b = 0; b < kBlock; b++) {
            out[b] = uint8_t(x >> (8 * b));
        }
    }
}

// The payload bytes at frame offsets [offset, offset + count): the part of
// the first block the range starts in, whole blocks, then the part of the last.
void fill_payload(TrafficId id, size_t offset, uint8_t* out, size_t count)
{
    uint8_t bytes[kBlock];
    size_t block = offset / kBlock;
    if (size_t skip = offset % kBlock; skip != 0 && count != 0) {
        size_t take = std::min(kBlock - skip, count);
        block_bytes(id, block++, bytes);
        std::memcpy(out, bytes + skip, take);
        out += take;
        count -= take;
    }
    for (; count >= kBlock; count -= kBlock, out += kBlock) {
        block_bytes(id, block++, out);
    }
    if (count != 0) {
        block_bytes(id, block, bytes);
        std::memcpy(out, bytes, count);
    }
}

} // namespace

void write_traffic_frame(std::span<uint8_t> f, const MacAddress& destination, const MacAddress& source, TrafficId id)
{
    if (f.size() < kTrafficHeader) {
        return;
    }
    std::copy(destination.begin(), destination.end(), f.begin());
    std::copy(source.begin(), source.end(), f.begin() + 6);
    f[12] = uint8_t(kTrafficEtherType >> 8);
    f[13] = uint8_t(kTrafficEtherType);
    put32(&f[14], id.stream);
    put32(&f[18], id.sequence);
    fill_payload(id, kTrafficHeader, f.data() + kTrafficHeader, f.size() - kTrafficHeader);
}

std::vector<uint8_t> build_traffic_frame(const MacAddress& destination, const MacAddress& source, TrafficId id,
                                         size_t length)
{
    std::vector<uint8_t> f(std::max(length, kTrafficHeader));
    write_traffic_frame(f, destination, source, id);
    return f;
}

std::optional<TrafficId> parse_traffic_id(std::span<const uint8_t> frame_start)
{
    if (frame_start.size() < kTrafficHeader || frame_start[12] != uint8_t(kTrafficEtherType >> 8) ||
        frame_start[13] != uint8_t(kTrafficEtherType)) {
        return std::nullopt;
    }
    return TrafficId{get32(&frame_start[14]), get32(&frame_start[18])};
}

uint8_t traffic_payload_byte(TrafficId id, size_t offset)
{
    return uint8_t(mix(id.stream, id.sequence, offset / kBlock) >> (8 * (offset % kBlock)));
}

bool traffic_bytes_match(TrafficId id, size_t offset, std::span<const uint8_t> bytes)
{
    // What the frame should carry, a stack buffer at a time, against what came.
    uint8_t expected[256];
    for (size_t done = 0; done < bytes.size();) {
        size_t take = std::min(sizeof expected, bytes.size() - done);
        fill_payload(id, offset + done, expected, take);
        if (std::memcmp(expected, bytes.data() + done, take) != 0) {
            return false;
        }
        done += take;
    }
    return true;
}

} // namespace vornix::net
