#include "host/board/multicast_hash.h"

#include <array>

namespace vornix::board {

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;  // 0x04C11DB7 bit-reversed
constexpr int kHashBits = 6;
constexpr int kBitFieldBits = 3;

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

} // namespace

uint32_t crc32_register(std::span<const uint8_t> bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

uint32_t frame_check_sequence(std::span<const uint8_t> frame) { return ~crc32_register(frame); }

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
