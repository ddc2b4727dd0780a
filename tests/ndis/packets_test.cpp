// Packet and buffer queries on chains of any shape, and the pools.
#include "fake_miniport.h"

namespace {

using namespace vornix::ndis;

// Page alignment makes an offset into the array equal to the offset within a page, so the expected
// page counts hold wherever the array is loaded. All four pages are needed: the range at 4000 with
// length 9000 has its last byte at 12999, in the fourth.
alignas(4096) uint8_t g_pages[4 * 4096];

TEST(Buffers, SpanPagesCountsThePagesTheRangeTouches)
{
    struct Case {
        size_t offset;
        UINT length;
        ULONG pages;
    };
    // Only the pages touched matter, not the length: one full page from offset 0 is 1 page, the
    // same length from offset 1 is 2, and the two bytes at 4095 and 4096 are 2.
    const Case cases[] = {
        {0, 0, 0}, {100, 0, 0},  // empty: no page, wherever it points
        {0, 1, 1}, {0, 4096, 1}, {1, 4096, 2}, {4095, 2, 2}, {4000, 9000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        NDIS_BUFFER b{nullptr, g_pages + c.offset, c.length};
        EXPECT_EQ(NDIS_BUFFER_TO_SPAN_PAGES(&b), c.pages);
    }
}

TEST(Buffers, QueryPacketWalksOddChainsAndCachesTheCounts)
{
    struct Case {
        std::vector<UINT> lengths;
        UINT total;
        UINT physical;
    };
    // The physical count is a sum over the buffers, not over the whole range. In the last case
    // bytes 0 to 4094 touch one page and 4095 to 8191 touch two, giving 3, although the range
    // covers only two pages. Empty buffers add to the buffer count but to neither sum.
    const Case cases[] = {
        {{}, 0, 0},
        {{0}, 0, 0},
        {{0, 7, 0, 1}, 8, 2},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 9, 9},
        {{4095, 4097}, 8192, 3},  // the second buffer crosses a page boundary
    };
    // The single packet serves every case, so each must free it before the next can allocate.
    PacketPool packets(1);
    BufferPool buffers(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lengths.size() << " buffers");
        PNDIS_PACKET p = packets.allocate();
        size_t offset = 0;
        for (UINT n : c.lengths) {
            chain_at_back(*p, *buffers.allocate(g_pages + offset, n));
            offset += n;
        }
        // The counts start at 99 so that the zeros expected for an empty chain must have been
        // written by the query.
        UINT physical = 99, count = 99, total = 99;
        PNDIS_BUFFER first = nullptr;
        NdisQueryPacket(p, &physical, &count, &first, &total);
        EXPECT_EQ(count, c.lengths.size());
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(physical, c.physical);
        EXPECT_TRUE(p->Private.ValidCounts);

        // The chain as the transfer path walks it.
        UINT walked = 0;
        for (PNDIS_BUFFER b = first; b != nullptr; NdisGetNextBuffer(b, &b)) {
            PVOID address = nullptr;
            UINT length = 0;
            NdisQueryBuffer(b, &address, &length);
            EXPECT_EQ(address, g_pages + walked);
            walked += length;
        }
        EXPECT_EQ(walked, c.total);
        release_chain(*p, buffers);
        packets.free(p);
    }
    // The cases use 16 buffers altogether, exactly what the pool holds, so a buffer that was not
    // released shows up only here.
    EXPECT_EQ(buffers.available(), buffers.capacity());
}

TEST(Buffers, ValidCountsAreNotRecomputed)
{
    PacketPool packets(1);
    BufferPool buffers(2);
    PNDIS_PACKET p = packets.allocate();
    NDIS_BUFFER* b = buffers.allocate(g_pages, 10);
    chain_at_back(*p, *b);
    UINT total = 0;
    NdisQueryPacket(p, nullptr, nullptr, nullptr, &total);
    // Changing the length behind the cached counts tells a cached answer (10) from a fresh one
    // (20).
    b->Length = 20;
    NdisQueryPacket(p, nullptr, nullptr, nullptr, &total);
    EXPECT_EQ(total, 10u);
    p->Private.ValidCounts = FALSE;
    NdisQueryPacket(p, nullptr, nullptr, nullptr, &total);
    EXPECT_EQ(total, 20u);
}

TEST(Pools, HandOutWhatTheyHoldAndTakeBackOnlyTheirOwn)
{
    PacketPool packets(2);
    PNDIS_PACKET a = packets.allocate();
    PNDIS_PACKET b = packets.allocate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(packets.allocate(), nullptr);
    EXPECT_NE(a->Private.Pool, nullptr);
    EXPECT_TRUE(packets.free(a));
    EXPECT_FALSE(packets.free(a));
    NDIS_PACKET stranger{};
    EXPECT_FALSE(packets.free(&stranger));
    // The other packet is still out, so the pool has only this one to give, whatever order it
    // hands them out in.
    EXPECT_EQ(packets.allocate(), a);

    BufferPool buffers(1);
    NDIS_BUFFER* x = buffers.allocate(g_pages, 1);
    EXPECT_EQ(buffers.allocate(g_pages, 1), nullptr);
    EXPECT_TRUE(buffers.free(x));
    EXPECT_FALSE(buffers.free(x));
}

} // namespace
