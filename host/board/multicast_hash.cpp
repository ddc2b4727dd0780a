#include "host/board/multicast_hash.h"

#include <isa-l/crc.h>
#include <zlib.h>

namespace vornix::board {

namespace {

constexpr int kHashBits = 6;
constexpr int kBitFieldBits = 3;

} // namespace

// Both libraries compute this CRC (reflected 0x04C11DB7, from all ones,
// complemented at the end). ISA-L folds whole frames with carry-less
// multiplies, several times faster than zlib's tables; for the six bytes of
// a multicast address zlib's plain call costs less.
uint32_t frame_check_sequence(std::span<const uint8_t> frame)
{
    return crc32_gzip_refl(0, frame.data(), frame.size());
}

uint32_t crc32_register(std::span<const uint8_t> bytes)
{
    return ~static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// The reflected register holds the MSB-first register's bit 31 in its bit
// 0, so the six hash bits are its six lowest, read from bit 0 upwards.
HashPosition multicast_hash_position(std::span<const uint8_t, 6> address)
{
    uint32_t reflected = crc32_register(address);
    unsigned top = 0;
    for (int i = 0; i < kHashBits; i++) {
        top = (top << 1) | ((reflected >> i) & 1);
    }
    return {top >> kBitFieldBits, static_cast<uint8_t>(1u << (top & ((1u << kBitFieldBits) - 1)))};
}

} // namespace vornix::board
