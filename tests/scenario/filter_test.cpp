// The receive filter end to end: bindings set their filters through the
// wrapper, the driver programs RCR and the hash, the board stores exactly
// what those accept, and the wrapper's filter hands each binding only what
// it asked for. A reset keeps it all.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "host/board/multicast_hash.h"
#include "host/machine/machine.h"

namespace vornix {
namespace {

using wire::MacAddress;

// Keeps the destination of every frame indicated to it.
struct DestinationRecorder : ndis::Protocol {
    std::vector<MacAddress> seen;
    NDIS_STATUS receive(ndis::Binding&, std::span<const uint8_t> header, std::span<const uint8_t>, UINT) override
    {
        MacAddress d;
        std::copy(header.begin(), header.begin() + 6, d.begin());
        seen.push_back(d);
        return NDIS_STATUS_SUCCESS;
    }
};

board::HashPosition position(const MacAddress& a) { return board::multicast_hash_position(std::span<const uint8_t, 6>(a)); }

// The first group address after `from` whose hash position does (or does
// not) equal that of `like`.
MacAddress multicast_near(const MacAddress& like, bool same_bucket, uint8_t from)
{
    for (unsigned n = from; n < 0x10000; n++) {
        MacAddress a{0x01, 0x00, 0x5E, 0x00, uint8_t(n >> 8), uint8_t(n)};
        if (a == like) {
            continue;
        }
        board::HashPosition p = position(a), q = position(like);
        bool same = p.index == q.index && p.mask == q.mask;
        if (same == same_bucket) {
            return a;
        }
    }
    return {};
}

struct FilterFixture : ::testing::Test {
    DestinationRecorder directed_and_listed, broadcast_only;
    machine::Machine m;
    ndis::Binding* a = nullptr;
    ndis::Binding* b = nullptr;
    net::Segment::StationId peer = 0;

    const MacAddress station{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
    const MacAddress other_station{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
    const MacAddress broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const MacAddress listed{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const MacAddress colliding = multicast_near(listed, true, 2);
    const MacAddress elsewhere = multicast_near(listed, false, 2);

    void SetUp() override
    {
        machine::AdapterSpec fitting;
        fitting.board.station_address = station;
        m.add_adapter(fitting);
        ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
        ASSERT_EQ(m.initialize(0), NDIS_STATUS_SUCCESS);
        a = m.wrapper().bind(m.adapter(0), directed_and_listed);
        b = m.wrapper().bind(m.adapter(0), broadcast_only);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(a->set_multicast_list(std::span<const MacAddress>(&listed, 1)), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(a->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(b->set_packet_filter(NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
        peer = m.segment().attach("peer", {});
    }

    // One frame to each kind of destination; returns how many the board
    // stored.
    uint64_t send_each_kind()
    {
        uint64_t before = m.board(0).counters().frames_received;
        for (const MacAddress& d : {station, other_station, broadcast, listed, colliding, elsewhere}) {
            std::vector<uint8_t> frame(60, 0x5A);
            std::copy(d.begin(), d.end(), frame.begin());
            std::copy(other_station.begin(), other_station.end(), frame.begin() + 6);
            m.segment().transmit(peer, frame);
        }
        m.run_until_idle(hal::kSecond);
        return m.board(0).counters().frames_received - before;
    }

    void clear()
    {
        directed_and_listed.seen.clear();
        broadcast_only.seen.clear();
    }
};

TEST_F(FilterFixture, BoardStoresWhatItsFilterAcceptsAndEachBindingGetsItsOwn)
{
    ASSERT_NE(colliding, MacAddress{});
    ASSERT_NE(elsewhere, MacAddress{});
    const auto& nic = m.board(0).registers();
    EXPECT_EQ(nic.rcr & 0x1C, 0x0C);  // AB and AM, not PRO
    board::HashPosition p = position(listed);
    EXPECT_EQ(nic.mar[p.index] & p.mask, p.mask);

    // Stored: the station's unicast, broadcast, the listed group and the
    // one that shares its hash bit. Refused: the other unicast, the group
    // that hashes elsewhere.
    EXPECT_EQ(send_each_kind(), 4u);
    EXPECT_EQ(directed_and_listed.seen, (std::vector<MacAddress>{station, listed}));
    EXPECT_EQ(broadcast_only.seen, (std::vector<MacAddress>{broadcast}));
    EXPECT_EQ(m.problems(), "");
}

TEST_F(FilterFixture, PromiscuousBindingSeesEverythingAndTheOtherKeepsItsFilter)
{
    ASSERT_EQ(b->set_packet_filter(NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(m.board(0).registers().rcr & 0x1C, 0x1C);
    EXPECT_EQ(send_each_kind(), 6u);
    EXPECT_EQ(directed_and_listed.seen, (std::vector<MacAddress>{station, listed}));
    EXPECT_EQ(broadcast_only.seen.size(), 6u);
    EXPECT_EQ(m.problems(), "");
}

TEST_F(FilterFixture, FilterSurvivesAReset)
{
    ASSERT_EQ(m.reset(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(send_each_kind(), 4u);
    EXPECT_EQ(directed_and_listed.seen, (std::vector<MacAddress>{station, listed}));
    EXPECT_EQ(broadcast_only.seen, (std::vector<MacAddress>{broadcast}));

    // Promiscuous without all-multicast: PRO takes every physical address
    // but group addresses still go through the hash, so the reset must
    // load all ones into MAR as the filter path did, or the adapter would
    // stop receiving the groups outside its list.
    const std::array<uint8_t, 8> all_ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(b->set_packet_filter(NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(m.board(0).registers().mar, all_ones);
    ASSERT_EQ(m.reset(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(m.board(0).registers().mar, all_ones);
    clear();
    EXPECT_EQ(send_each_kind(), 6u);
    EXPECT_EQ(broadcast_only.seen.size(), 6u);
    EXPECT_EQ(m.problems(), "");
}

} // namespace
} // namespace vornix
