#include "host/net/traffic_frame.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vornix::net {

namespace {

constexpr size_t kBlock = 8;

// The payload is a counter-based generator: block n (eight bytes) of a frame
// is wyrand's output for the state key + (n + 1) * step, where the key
// mixes the stream and the sequence once a frame. Any block is computed on
// its own, so a check may start at any offset, and each costs one 64x64-bit
// multiply: every block unlike its neighbours' and unlike another frame's,
// so a changed, shifted, swapped or missing byte shows.
constexpr uint64_t kStep = 0xa0761d6478bd642fULL;
constexpr uint64_t kFold = 0xe7037ed1a0b428dbULL;

uint64_t frame_key(TrafficId id)
{
    uint64_t x = (uint64_t(id.stream) << 32) ^ id.sequence;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t block_word(uint64_t key, size_t block)
{
    uint64_t s = key + (uint64_t(block) + 1) * kStep;
    unsigned __int128 product = static_cast<unsigned __int128>(s) * (s ^ kFold);
    return uint64_t(product) ^ uint64_t(product >> 64);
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
void block_bytes(uint64_t key, size_t block, uint8_t* out)
{
    uint64_t x = block_word(key, block);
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
    const uint64_t key = frame_key(id);
    uint8_t bytes[kBlock];
    size_t block = offset / kBlock;
    if (size_t skip = offset % kBlock; skip != 0 && count != 0) {
        size_t take = std::min(kBlock - skip, count);
        block_bytes(key, block++, bytes);
        std::memcpy(out, bytes + skip, take);
        out += take;
        count -= take;
    }
#pragma GCC unroll 4
    for (; count >= kBlock; count -= kBlock, out += kBlock) {
        block_bytes(key, block++, out);
    }
    if (count != 0) {
        block_bytes(key, block, bytes);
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
    return uint8_t(block_word(frame_key(id), offset / kBlock) >> (8 * (offset % kBlock)));
}

bool traffic_bytes_match(TrafficId id, size_t offset, std::span<const uint8_t> bytes)
{
    // What came against what the frame should carry: the part of a block the
    // stretch starts or ends in byte-wise, whole blocks as one word each.
    const uint64_t key = frame_key(id);
    const uint8_t* in = bytes.data();
    size_t count = bytes.size();
    size_t block = offset / kBlock;
    uint8_t expected[kBlock];
    if (size_t skip = offset % kBlock; skip != 0 && count != 0) {
        size_t take = std::min(kBlock - skip, count);
        block_bytes(key, block++, expected);
        if (std::memcmp(expected + skip, in, take) != 0) {
            return false;
        }
        in += take;
        count -= take;
    }
    uint64_t differ = 0;
#pragma GCC unroll 4
    for (; count >= kBlock; count -= kBlock, in += kBlock) {
        block_bytes(key, block++, expected);
        uint64_t want;
        uint64_t got;
        std::memcpy(&want, expected, kBlock);
        std::memcpy(&got, in, kBlock);
        differ |= want ^ got;
    }
    if (count != 0) {
        block_bytes(key, block, expected);
        differ |= std::memcmp(expected, in, count) != 0;
    }
    return differ == 0;
}

} // namespace vornix::net
