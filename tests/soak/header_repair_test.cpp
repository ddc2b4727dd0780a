// What each kind of damaged receive header does to the frame behind it,
// where the frame lies in the ring. A header whose length bytes were
// damaged into two equal bytes is repaired from the pages the frame took,
// counted around the ring, so a frame that wraps past the ring's end comes
// up whole, with its true length. Every other damage is either repaired
// exactly or drops the ring's contents, and the ring goes on with the next
// frame.
#include <gtest/gtest.h>

#include "driver/lifecycle/adapter.h"
#include "tests/soak/station_pair.h"

namespace vornix::soak {
namespace {

using board::HeaderDamage;

// A 248-byte frame and its header fill exactly one ring page.
constexpr size_t kOnePageFrame = 248;
constexpr size_t kPagesToRingEnd = 50;  // from the first frame's page, 0x4D, to the ring's last, 0x7F
constexpr uint32_t kDamaged = 1;
constexpr uint32_t kNext = 2;
constexpr uint32_t kFiller = 1000;

struct RepairCase {
    const char* name;
    HeaderDamage damage;
    size_t fillers;     // pages filled before the damaged frame
    size_t length;      // of the damaged frame
    size_t delivered;   // its length as indicated, 0 for none
};

class HeaderRepair : public testing::TestWithParam<RepairCase> {};

const protocols::Indication* indication_of(StationPair& pair, uint32_t sequence)
{
    for (const protocols::Indication& ind : pair.station(1).indications()) {
        std::optional<protocols::TrafficId> id = protocols::parse_traffic_id(ind.frame);
        if (id && id->sequence == sequence) {
            return &ind;
        }
    }
    return nullptr;
}

TEST_P(HeaderRepair, DeliversWhatTheHeaderChecksAllow)
{
    const RepairCase& c = GetParam();
    StationPair pair(/*byte_wide=*/false);
    ASSERT_TRUE(pair.ready());
    for (uint32_t i = 0; i < c.fillers; i++) {
        pair.send(0, kFiller + i, kOnePageFrame);
        ASSERT_TRUE(pair.settle());
    }
    const ADAPTER& receiver = *static_cast<const ADAPTER*>(pair.machine().context(1));
    ASSERT_EQ(receiver.ReadPage, receiver.RingFirstPage + 1 + c.fillers) << "the frame is not where the case says";
    pair.machine().board(1).faults().damage_headers(c.damage, 1);
    pair.send(0, kDamaged, c.length);
    ASSERT_TRUE(pair.settle());
    pair.send(0, kNext, c.length);
    ASSERT_TRUE(pair.settle());

    const protocols::Indication* damaged = indication_of(pair, kDamaged);
    if (c.delivered == 0) {
        EXPECT_EQ(damaged, nullptr) << "a damaged header went up";
    } else {
        ASSERT_NE(damaged, nullptr);
        EXPECT_EQ(damaged->frame.size(), c.delivered);
        std::vector<uint8_t> sent = pair.frame(0, kDamaged, c.length);
        sent.resize(std::min(sent.size(), damaged->frame.size()));
        EXPECT_EQ(damaged->frame, sent) << "the bytes that went up are not the frame's";
    }
    const protocols::Indication* next = indication_of(pair, kNext);
    ASSERT_NE(next, nullptr) << "the ring did not go on after the damaged frame";
    EXPECT_EQ(next->frame, pair.frame(0, kNext, c.length));
    EXPECT_EQ(pair.machine().problems(), "");
}

// 766 bytes: count 0x302, four pages. 762: count 0x2FE, whose low byte
// leaves the header no room in the last page. 700: count 0x2C0.
INSTANTIATE_TEST_SUITE_P(
    Damage, HeaderRepair,
    testing::Values(RepairCase{"EqualLengthBytesMidRing", HeaderDamage::EqualLengthBytes, 0, 766, 766},
                    RepairCase{"EqualLengthBytesWithLongLowByte", HeaderDamage::EqualLengthBytes, 0, 762, 762},
                    RepairCase{"EqualLengthBytesAcrossTheRingEnd", HeaderDamage::EqualLengthBytes,
                               kPagesToRingEnd, 766, 766},
                    RepairCase{"EqualLengthBytesAcrossTheRingEndHighBelowLow", HeaderDamage::EqualLengthBytes,
                               kPagesToRingEnd, 700, 700},
                    RepairCase{"ShiftedLateAcrossTheRingEnd", HeaderDamage::ShiftedLate, kPagesToRingEnd, 766, 766},
                    RepairCase{"RandomBytesDropped", HeaderDamage::RandomBytes, 0, 766, 0}),
    [](const testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vornix::soak
