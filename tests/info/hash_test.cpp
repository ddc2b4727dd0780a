// The multicast hash against the worked values and against a CRC-32 built
// independently (the common reflected table form, bit-reversed back).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "driver/info/info.h"

namespace {

using Address = std::array<uint8_t, 6>;

// Reflected CRC-32 over the same bits gives the controller's register bit
// reversed, before the usual final complement.
uint32_t independent_crc(const uint8_t* data, size_t length)
{
    uint32_t reflected = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        reflected ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            reflected = (reflected >> 1) ^ ((reflected & 1) ? 0xEDB88320u : 0);
        }
    }
    uint32_t msb_first = 0;
    for (int bit = 0; bit < 32; bit++) {
        if (reflected & (1u << bit)) {
            msb_first |= 1u << (31 - bit);
        }
    }
    return msb_first;
}

struct Worked {
    Address address;
    uint32_t crc;
    uint8_t index;
    uint8_t mask;
};

TEST(MulticastHash, WorkedValues)
{
    const Worked cases[] = {
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x7FA32D9B, 3, 0x80},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFF48647D, 7, 0x80},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x3A7ABC72, 1, 0x40},
    };
    for (const Worked& c : cases) {
        EXPECT_EQ(CardComputeCrc(c.address.data(), 6), c.crc);
        UCHAR index = 0xEE, mask = 0xEE;
        CardGetMulticastBit(c.address.data(), &index, &mask);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(mask, c.mask);
    }
    EXPECT_EQ(CardComputeCrc(nullptr, 0), 0xFFFFFFFFu);
}

TEST(MulticastHash, AgreesWithIndependentCrcOnRandomAddresses)
{
    std::mt19937 random(7400);
    std::array<int, 64> buckets{};
    for (int n = 0; n < 500; n++) {
        Address a;
        for (auto& b : a) {
            b = static_cast<uint8_t>(random());
        }
        uint32_t expected = independent_crc(a.data(), a.size());
        ASSERT_EQ(CardComputeCrc(a.data(), 6), expected);
        UCHAR index, mask;
        CardGetMulticastBit(a.data(), &index, &mask);
        ASSERT_EQ(index, expected >> 29);
        ASSERT_EQ(mask, 1u << ((expected >> 26) & 7));
        buckets[index * 8 + __builtin_ctz(mask)]++;
    }
    // Every bit of the 64 is reachable: no shift or mask lost a bit.
    for (int count : buckets) {
        EXPECT_GT(count, 0);
    }
}

TEST(MulticastHash, FillUsesAllEightStoredEntries)
{
    ADAPTER adapter{};
    const Address group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const Address broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(group.begin(), group.end(), adapter.MulticastList[0]);
    std::copy(broadcast.begin(), broadcast.end(), adapter.MulticastList[7]);
    adapter.MulticastHash[5] = 0x11; // stale bits are cleared first

    CardFillMulticastRegs(&adapter);

    // Entries 1-6 were never written: the all-zero address, MAR1 bit 6.
    const std::array<uint8_t, 8> expected = {0, 0x40, 0, 0x80, 0, 0, 0, 0x80};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(adapter.MulticastHash[i], expected[i]) << "MAR" << i;
    }
}

} // namespace
