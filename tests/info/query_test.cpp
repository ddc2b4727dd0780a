// The query handler's answers on a hand-filled Adapter record: it never
// touches the card, so no machine is needed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/info/info.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spells a 32-bit answer out low byte first, so the expected bytes don't depend on the machine
// running the test: le32(0x01020304) is 04 03 02 01.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Googletest builds a fresh fixture for each test, so the record, the buffer and both counters
// start over. Within one test they persist, and a test that loops must put the counters back
// itself.
class Query : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Twelve transmit slots of 256 bytes make the 3072 expected as transmit buffer space.
        a.TransmitSlotCount = 12;
        // Pages 0x4C up to but not including 0x80 are 52 pages, hence 13312 bytes of receive
        // buffer space.
        a.RingFirstPage = 0x4C;
        a.RingStopPage = 0x80;
        a.LookaheadLimit = 100;
        a.MulticastListLimit = 8;
        const uint8_t permanent[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
        // Differs from the permanent address in every byte, so an answer taken from the wrong
        // field can't pass.
        const uint8_t station[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(a.PermanentAddress, permanent, 6);
        std::memcpy(a.StationAddress, station, 6);
        // No byte value repeats within or across these eight counters, so a swapped field or a
        // wrong byte order shows in the comparison.
        a.XmitOk = 0x01020304;
        a.RcvOk = 0x11121314;
        a.XmitErrors = 0x21222324;
        a.CrcErrors = 0x31323334;
        a.MissedFrames = 0x41424344;
        a.AlignmentErrors = 0x51525354;
        a.OneCollision = 0x61626364;
        a.MultipleCollisions = 0x71727374;
    }

    // Buffer with a guard region after the answer's room.
    NDIS_STATUS query(NDIS_OID oid, ULONG room)
    {
        // Refilled on every call, so bytes left by an earlier query can't pass for an answer. The
        // last 8 bytes lie beyond the room passed on.
        buffer.assign(room + 8, 0xEE);
        return VornixQueryInformation(&a, oid, buffer.data(), room, &written, &needed);
    }

    ADAPTER a{};
    Bytes buffer;
    // Arbitrary non-zero starting values: they tell a count that was added to from one
    // overwritten, and a size left alone from one set to zero.
    ULONG written = 1000;
    ULONG needed = 7777;
};

struct Answer {
    NDIS_OID oid;
    Bytes value;
};

// Built from the driver's own table, so comparing with it proves only that the table is copied out
// whole. Its contents are pinned by SupportedListIsTheAnnouncedOrder.
Bytes supported_list_bytes()
{
    Bytes b;
    for (NDIS_OID oid : VornixSupportedOids) {
        Bytes e = le32(oid);
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

TEST_F(Query, EveryAnswerWithItsExactSize)
{
    const Bytes description = {'T', 'a', 'm', 'r', 'e', 'l', ' ', '7', '4', '0', '0',
                               ' ', 'A', 'd', 'a', 'p', 't', 'e', 'r', '.', 0};
    // These 28 answers and the three announced identifiers refused in
    // UnansweredIdentifiersTouchNothing make up the 31 of the supported list.
    const Answer answers[] = {
        {OID_GEN_SUPPORTED_LIST, supported_list_bytes()},
        {OID_GEN_HARDWARE_STATUS, le32(0)},
        {OID_GEN_MEDIA_SUPPORTED, le32(0)},
        {OID_GEN_MEDIA_IN_USE, le32(0)},
        {OID_GEN_MAXIMUM_LOOKAHEAD, le32(238)},
        {OID_GEN_MAXIMUM_FRAME_SIZE, le32(1500)},
        {OID_GEN_LINK_SPEED, le32(100000)},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, le32(12 * 256)},
        {OID_GEN_RECEIVE_BUFFER_SPACE, le32((0x80 - 0x4C) * 256)},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, le32(256)},
        {OID_GEN_RECEIVE_BLOCK_SIZE, le32(256)},
        {OID_GEN_VENDOR_ID, {0x0A, 0x1B, 0x2C, 0x00}},
        {OID_GEN_VENDOR_DESCRIPTION, description},
        {OID_GEN_CURRENT_LOOKAHEAD, le32(100)},
        {OID_GEN_DRIVER_VERSION, {0x00, 0x03}},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, le32(1514)},
        {OID_GEN_MAC_OPTIONS, le32(15)},
        {OID_GEN_XMIT_OK, le32(0x01020304)},
        {OID_GEN_RCV_OK, le32(0x11121314)},
        {OID_GEN_XMIT_ERROR, le32(0x21222324)},
        {OID_GEN_RCV_ERROR, le32(0x31323334)},
        {OID_GEN_RCV_NO_BUFFER, le32(0x41424344)},
        {OID_802_3_PERMANENT_ADDRESS, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
        {OID_802_3_CURRENT_ADDRESS, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {OID_802_3_MAXIMUM_LIST_SIZE, le32(8)},
        {OID_802_3_RCV_ERROR_ALIGNMENT, le32(0x51525354)},
        {OID_802_3_XMIT_ONE_COLLISION, le32(0x61626364)},
        {OID_802_3_XMIT_MORE_COLLISIONS, le32(0x71727374)},
    };
    for (const Answer& c : answers) {
        SCOPED_TRACE(testing::Message() << std::hex << "oid 0x" << c.oid);
        const ULONG size = static_cast<ULONG>(c.value.size());

        // One byte short: the size is asked for and nothing moves.
        written = 1000;
        needed = 7777;
        // The size is unsigned: for an empty answer, size - 1 would wrap round to a huge room.
        if (size > 0) {
            EXPECT_EQ(query(c.oid, size - 1), NDIS_STATUS_INVALID_LENGTH);
            EXPECT_EQ(needed, size);
            EXPECT_EQ(written, 1000u);
            EXPECT_EQ(buffer, Bytes(size - 1 + 8, 0xEE));
        }

        // Exact room, and a larger one: exactly the answer's bytes, added
        // to the running count, the rest of the buffer left alone.
        for (ULONG room : {size, size + 5}) {
            written = 1000;
            needed = 7777;
            ASSERT_EQ(query(c.oid, room), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), c.value);
            EXPECT_EQ(Bytes(buffer.begin() + size, buffer.end()), Bytes(room - size + 8, 0xEE));
            EXPECT_EQ(written, 1000u + size);
            EXPECT_EQ(needed, 7777u);
        }
    }
}

TEST_F(Query, SupportedListIsTheAnnouncedOrder)
{
    // Written as numbers so that a wrong OID constant shows too. The order isn't ascending
    // (0x00010113 comes before 0x00010112), so the table can't be sorted.
    const NDIS_OID expected[] = {
        0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010106, 0x00010111, 0x00010113,
        0x00010112, 0x00010107, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010D, 0x0001010C,
        0x00010110, 0x0001010E, 0x0001010F, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105,
        0x01010101, 0x01010102, 0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103,
    };
    // 31 identifiers of 4 bytes. A mismatch ends the test here, before the loop could read past a
    // shorter table.
    ASSERT_EQ(sizeof(VornixSupportedOids), 124u);
    for (size_t i = 0; i < 31; i++) {
        EXPECT_EQ(VornixSupportedOids[i], expected[i]) << i;
    }
}

TEST_F(Query, UnansweredIdentifiersTouchNothing)
{
    // The three announced ones that fall to the default branch, and the
    // neighbours of every range the handler decodes.
    const NDIS_OID refused[] = {OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_PROTOCOL_OPTIONS,
                                OID_802_3_MULTICAST_LIST,      0x00010100,
                                0x00010114,                    0x00020100,
                                0x00020106,                    0x01010105,
                                0x01020104,                    0x00000000,
                                0xFFFFFFFF};
    for (NDIS_OID oid : refused) {
        written = 1000;
        needed = 7777;
        // A room of 256 exceeds the longest answer, 124 bytes, so a refusal can't be down to a
        // short buffer.
        EXPECT_EQ(query(oid, 256), NDIS_STATUS_INVALID_OID) << std::hex << oid;
        EXPECT_EQ(written, 1000u);
        EXPECT_EQ(needed, 7777u);
        EXPECT_EQ(buffer, Bytes(264, 0xEE));
    }
}

TEST_F(Query, BytesWrittenAccumulatesOverCalls)
{
    written = 0;
    ASSERT_EQ(query(OID_GEN_SUPPORTED_LIST, 124), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(query(OID_GEN_VENDOR_DESCRIPTION, 21), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(query(OID_GEN_DRIVER_VERSION, 2), NDIS_STATUS_SUCCESS);
    // The handler adds to the count instead of setting it: 124 for the list, 21 for the
    // description with its terminating zero and 2 for the version make 147.
    EXPECT_EQ(written, 124u + 21u + 2u);
}

} // namespace
