// Traffic frames: the payload written in blocks is the byte-by-byte payload,
// and a check of any stretch of it finds every changed byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

#include "host/net/traffic_frame.h"

namespace vornix::net {
namespace {

const MacAddress kTo{0x02, 0, 0, 0, 0x10, 0x01};
const MacAddress kFrom{0x02, 0, 0, 0, 0x10, 0x02};
constexpr TrafficId kId{7, 123456};

TEST(TrafficFrame, CarriesItsHeaderAndTheByteWisePayload)
{
    for (size_t length : {kTrafficHeader, kTrafficHeader + 1, size_t{60}, size_t{257}, kMaxTrafficFrame}) {
        std::vector<uint8_t> f = build_traffic_frame(kTo, kFrom, kId, length);
        ASSERT_EQ(f.size(), length);
        EXPECT_TRUE(std::equal(kTo.begin(), kTo.end(), f.begin()));
        EXPECT_TRUE(std::equal(kFrom.begin(), kFrom.end(), f.begin() + 6));
        std::optional<TrafficId> id = parse_traffic_id(f);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->stream, kId.stream);
        EXPECT_EQ(id->sequence, kId.sequence);
        for (size_t at = kTrafficHeader; at < length; at++) {
            ASSERT_EQ(f[at], traffic_payload_byte(kId, at)) << "length " << length << ", offset " << at;
        }
    }
}

// Stretches that start inside a block and run past the checker's buffer.
TEST(TrafficFrame, CheckOfAnyStretchFindsEveryChangedByte)
{
    const std::vector<uint8_t> f = build_traffic_frame(kTo, kFrom, kId, kMaxTrafficFrame);
    struct Stretch {
        size_t offset;
        size_t length;
    };
    for (Stretch s : {Stretch{22, 1492}, Stretch{23, 5}, Stretch{29, 300}, Stretch{32, 256}, Stretch{1000, 514}}) {
        std::vector<uint8_t> bytes(f.begin() + s.offset, f.begin() + s.offset + s.length);
        EXPECT_TRUE(traffic_bytes_match(kId, s.offset, bytes)) << s.offset;
        for (size_t i : {size_t{0}, size_t{7}, size_t{255}, size_t{256}, s.length - 1}) {
            if (i >= s.length) {
                continue;
            }
            std::vector<uint8_t> changed = bytes;
            changed[i] ^= 0x01;
            EXPECT_FALSE(traffic_bytes_match(kId, s.offset, changed)) << s.offset << " + " << i;
        }
        EXPECT_FALSE(traffic_bytes_match({kId.stream, kId.sequence + 1}, s.offset, bytes)) << "another frame";
    }
}

// A byte that goes missing shifts the rest by one; two blocks swapped keep
// every byte but move it: the generator's bytes differ from their neighbours'.
TEST(TrafficFrame, CheckFindsAMissingOrMovedByte)
{
    const std::vector<uint8_t> f = build_traffic_frame(kTo, kFrom, kId, kMaxTrafficFrame);
    for (size_t at : {kTrafficHeader, size_t{100}, size_t{1000}, kMaxTrafficFrame - 2}) {
        std::vector<uint8_t> missing(f.begin() + kTrafficHeader, f.end());
        missing.erase(missing.begin() + long(at - kTrafficHeader));
        EXPECT_FALSE(traffic_bytes_match(kId, kTrafficHeader, missing)) << "byte " << at << " missing";
    }
    for (size_t block : {size_t{3}, size_t{60}, size_t{180}}) {
        std::vector<uint8_t> moved(f.begin(), f.end());
        std::swap_ranges(moved.begin() + long(8 * block), moved.begin() + long(8 * block + 8),
                         moved.begin() + long(8 * block + 8));
        EXPECT_FALSE(traffic_bytes_match(kId, kTrafficHeader, std::span<const uint8_t>(moved).subspan(kTrafficHeader)))
            << "blocks " << block << " and " << block + 1 << " swapped";
    }
}

} // namespace
} // namespace vornix::net
