// The receive pass over the board's ring: walking it across its end, the
// length bounds, the header repairs and rejections (a rejection drops the
// ring up to CURR), the frame limit of a pass and receive-error discards.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

uint8_t curr(Station& s) { return s.board().peek_register(1, NIC_CURR); }
uint8_t bnry(Station& s) { return s.board().peek_register(0, NIC_BNRY); }

// BNRY one page behind, with the wrap from the ring's first page.
uint8_t behind(Station& s, uint8_t page)
{
    return page == s.a->RingFirstPage ? uint8_t(s.a->RingStopPage - 1) : uint8_t(page - 1);
}

// Every indication fetches the rest of its frame through NdisTransferData.
void transfer_everything(Station& s)
{
    s.protocol.on_receive = [&s](ndis::Binding& b, Indication& ind) {
        PNDIS_PACKET p = s.receive_packet({ind.packet_size});
        ndis::TransferResult r = b.transfer_data(p, 0, ind.packet_size);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        ind.transferred = Station::contents(p);
        ind.transferred.resize(r.bytes);
    };
}

Bytes whole(const Indication& ind)
{
    Bytes f = ind.header;
    f.insert(f.end(), ind.transferred.begin(), ind.transferred.end());
    return f;
}

// Stores a frame without letting the driver see it yet; returns its page.
uint8_t store(Station& s, const Bytes& frame)
{
    uint8_t page = curr(s);
    s.board().receive_from_wire(frame);
    return page;
}

void poke(Station& s, uint8_t page, size_t offset, uint8_t value)
{
    s.board().poke_memory((uint32_t(page) << 8) + uint32_t(offset), value);
}

// One-page frames until the next frame begins at page 0x7F.
void walk_to_ring_end(Station& s)
{
    ASSERT_EQ(s.a->RingFirstPage, 0x4C);
    ASSERT_EQ(s.a->RingStopPage, 0x80);
    while (s.a->ReadPage != 0x7F) {
        store(s, s.incoming(60, s.a->ReadPage));
        ASSERT_TRUE(s.run_idle());
    }
    s.protocol.indications.clear();
}

TEST(ReceiveRing, FramesAcrossTheRingEndArriveWhole)
{
    struct Case {
        size_t length;
        uint8_t next_page;
    };
    // 60 bytes end exactly at the ring's end; 572 bytes (count 0x240) name
    // page 0x4E; a maximum frame reaches page 0x51.
    for (Case c : {Case{60, 0x4C}, Case{572, 0x4E}, Case{1514, 0x51}}) {
        SCOPED_TRACE(c.length);
        Station s;
        walk_to_ring_end(s);
        transfer_everything(s);
        Bytes frame = s.incoming(c.length, 3);
        store(s, frame);
        store(s, s.incoming(100, 4));
        s.start_trace();
        ASSERT_TRUE(s.run_idle());
        // Transfers are cut at the ring's end: no remote read runs past it.
        uint32_t rsar = 0, rbcr = 0;
        bool cut_at_end = false;
        for (const hal::TraceRecord& r : s.trace()) {
            if (is_write(r, NIC_RSAR0)) rsar = (rsar & 0xFF00) | r.value;
            if (is_write(r, NIC_RSAR1)) rsar = (rsar & 0x00FF) | (r.value << 8);
            if (is_write(r, NIC_RBCR0)) rbcr = (rbcr & 0xFF00) | r.value;
            if (is_write(r, NIC_RBCR1)) rbcr = (rbcr & 0x00FF) | (r.value << 8);
            if (is_write(r, NIC_CR) && r.value == 0x0A && rbcr > 2) {
                EXPECT_LE(rsar + rbcr, s.a->RingEndAddress) << std::hex << rsar << " + " << rbcr;
                cut_at_end |= rsar + rbcr == s.a->RingEndAddress;
            }
        }
        EXPECT_EQ(cut_at_end, c.length > 252) << "frames from 0x7F04 longer than 252 bytes cross the end";

        ASSERT_EQ(s.protocol.indications.size(), 2u);
        EXPECT_EQ(whole(s.protocol.indications[0]), frame);
        EXPECT_EQ(s.protocol.indications[0].packet_size, c.length - 14);
        EXPECT_EQ(whole(s.protocol.indications[1]), s.incoming(100, 4));
        EXPECT_EQ(s.a->ReadPage, uint8_t(c.next_page + 1));
        EXPECT_EQ(bnry(s), c.next_page);
        EXPECT_EQ(s.problems(), "");
    }
}

// A ring that ends near the top of the card's address space: a frame
// taken from its last page names a next page whose page sum passes 0xFF
// before it wraps into the ring.
TEST(ReceiveRing, RingEndingNearTheTopOfCardSpaceKeepsFramesAcrossItsEnd)
{
    struct Layout {
        const char* name;
        board::MemoryRegion ram;
        uint8_t stop_page;
    };
    for (Layout l : {Layout{"32 KB to the top of the space", {0x8000, 0x8000}, 0xFF},
                     Layout{"memory ending at 0xFC00", {0xC000, 0x3C00}, 0xFC}}) {
        SCOPED_TRACE(l.name);
        Station s({.ram = {l.ram}});
        ASSERT_EQ(s.a->RingStopPage, l.stop_page);
        uint8_t last = uint8_t(l.stop_page - 1);
        while (s.a->ReadPage != last) {
            store(s, s.incoming(60, s.a->ReadPage));
            ASSERT_TRUE(s.run_idle());
        }
        s.protocol.indications.clear();
        transfer_everything(s);
        Bytes frame = s.incoming(1514, 5);
        store(s, frame);
        store(s, s.incoming(100, 6));
        ASSERT_TRUE(s.run_idle());

        ASSERT_EQ(s.protocol.indications.size(), 2u);
        EXPECT_EQ(whole(s.protocol.indications[0]), frame);
        EXPECT_EQ(whole(s.protocol.indications[1]), s.incoming(100, 6));
        // Six pages from the last one: five past the ring's first page, and
        // the 100-byte frame after them.
        EXPECT_EQ(s.a->ReadPage, uint8_t(s.a->RingFirstPage + 6));
        EXPECT_EQ(s.problems(), "");
    }
}

TEST(ReceiveRing, BoundaryTrailsReadPageWithWrap)
{
    Station s;
    walk_to_ring_end(s);
    store(s, s.incoming(60, 1));  // ends at the ring's end: ReadPage wraps to the first page
    ASSERT_TRUE(s.run_idle());
    EXPECT_EQ(s.a->ReadPage, 0x4C);
    EXPECT_EQ(bnry(s), 0x7F);
    EXPECT_EQ(s.problems(), "");
}

TEST(ReceiveRing, LookaheadIsTheLimitOrTheFrame)
{
    struct Case {
        ULONG limit;
        size_t length;
        size_t lookahead;
    };
    for (Case c : {Case{238, 1514, 238}, Case{238, 60, 46}, Case{238, 252, 238}, Case{20, 100, 20},
                   Case{0, 100, 0}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", frame " << c.length);
        Station s;
        ULONG read = 0, needed = 0;
        ASSERT_EQ(s.m.wrapper().dispatcher().set(s.adapter(), OID_GEN_CURRENT_LOOKAHEAD, &c.limit, 4, &read,
                                                 &needed),
                  NDIS_STATUS_SUCCESS);
        Bytes frame = s.incoming(c.length, 9);
        store(s, frame);
        ASSERT_TRUE(s.run_idle());
        ASSERT_EQ(s.protocol.indications.size(), 1u);
        const Indication& ind = s.protocol.indications[0];
        EXPECT_EQ(ind.header, Bytes(frame.begin(), frame.begin() + 14));
        EXPECT_EQ(ind.lookahead, Bytes(frame.begin() + 14, frame.begin() + 14 + long(c.lookahead)));
        EXPECT_EQ(ind.packet_size, c.length - 14);
        EXPECT_EQ(s.problems(), "");
    }
}

// A header case: how the frame is stored or damaged, and whether the pass
// takes it (and the good frame behind it) or drops the ring up to CURR.
struct HeaderCase {
    const char* name;
    size_t length;
    std::function<void(Station&, uint8_t page)> damage;
    bool accepted;
    bool broadcast = false;
};

void set_length(Station& s, uint8_t page, uint32_t frame_length)
{
    poke(s, page, 2, uint8_t((frame_length + 4) & 0xFF));
    poke(s, page, 3, uint8_t((frame_length + 4) >> 8));
}

void fault(Station& s, board::HeaderDamage kind) { s.board().faults().damage_headers(kind, 1); }

TEST(ReceiveRing, HeaderRepairsAndRejections)
{
    using board::HeaderDamage;
    const HeaderCase cases[] = {
        {"frame length 60", 60, nullptr, true},
        {"frame length 1514", 1514, nullptr, true},
        {"frame length 59", 60, [](Station& s, uint8_t p) { set_length(s, p, 59); }, false},
        {"frame length 1515", 1515, nullptr, false},
        {"equal length bytes 0x05 0x05 that are right", 0x505 - 4, nullptr, true},
        {"equal length bytes repaired from the next page", 0x205 - 4, nullptr, true},
        {"equal length bytes, low 0xFD", 0x2FD - 4, nullptr, true},
        {"equal length bytes, low 0xFE", 0x2FE - 4, nullptr, true},
        {"equal length bytes, low 0xFF", 0x2FF - 4, nullptr, true},
        {"header one shift unit late", 300, nullptr, true},
        {"CRC status bit alone: length and next page still decide", 100,
         [](Station& s, uint8_t p) { poke(s, p, 0, 0x03); }, true},
        {"random header bytes", 300, nullptr, false},
        {"next page below the ring", 100, [](Station& s, uint8_t p) { poke(s, p, 1, 0x10); }, false},
        {"next page past the ring's end", 100, [](Station& s, uint8_t p) { poke(s, p, 1, 0x81); }, false},
        {"next page at the ring's stop page never matches", 100,
         [](Station& s, uint8_t p) { poke(s, p, 1, 0x80); }, false},
        {"next page in the ring but not where the length ends", 100,
         [](Station& s, uint8_t p) { poke(s, p, 1, uint8_t(p + 4)); }, false},
        {"group status on a unicast frame: no repair of equal length bytes", 0x205 - 4,
         [](Station& s, uint8_t p) { poke(s, p, 0, 0x21); }, false},
        {"group status on a broadcast frame: repaired", 0x205 - 4, nullptr, true, true},
    };
    for (bool byte_wide : {false, true}) {
        for (const HeaderCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (byte_wide ? ", byte mode" : ", word mode"));
            Station s({.byte_wide = byte_wide});
            transfer_everything(s);
            std::string name = c.name;
            if (name.find("equal length bytes") != std::string::npos && name.find("right") == std::string::npos) {
                fault(s, HeaderDamage::EqualLengthBytes);
            }
            if (name.find("shift unit") != std::string::npos) fault(s, HeaderDamage::ShiftedLate);
            if (name.find("random") != std::string::npos) fault(s, HeaderDamage::RandomBytes);
            Bytes frame = s.incoming(c.length, 11);
            if (c.broadcast) std::fill(frame.begin(), frame.begin() + 6, 0xFF);
            uint8_t page = store(s, frame);
            if (c.damage) c.damage(s, page);
            Bytes behind_it = s.incoming(120, 12);
            store(s, behind_it);
            uint32_t received_before = s.a->RcvOk;
            ASSERT_TRUE(s.run_idle());

            if (c.accepted) {
                ASSERT_EQ(s.protocol.indications.size(), 2u);
                EXPECT_EQ(whole(s.protocol.indications[0]), frame);
                EXPECT_EQ(whole(s.protocol.indications[1]), behind_it);
                EXPECT_EQ(s.a->RcvOk, received_before + 2);
            } else {
                EXPECT_TRUE(s.protocol.indications.empty());
                EXPECT_EQ(s.a->RcvOk, received_before) << "a rejected frame is not received OK";
                EXPECT_EQ(s.protocol.receive_completes, 0u);
            }
            // Either way the pass ends on CURR with the boundary behind it.
            EXPECT_EQ(s.a->ReadPage, curr(s));
            EXPECT_EQ(bnry(s), behind(s, curr(s)));
            // The ring still works afterwards.
            Bytes later = s.incoming(90, 13);
            store(s, later);
            ASSERT_TRUE(s.run_idle());
            ASSERT_FALSE(s.protocol.indications.empty());
            EXPECT_EQ(whole(s.protocol.indications.back()), later);
            EXPECT_EQ(s.problems(), "");
        }
    }
}

TEST(ReceiveRing, ShiftedHeaderMovesTheFrameAddressByTheShiftUnit)
{
    for (bool byte_wide : {false, true}) {
        Station s({.byte_wide = byte_wide});
        s.board().faults().damage_headers(board::HeaderDamage::ShiftedLate, 1);
        uint8_t page = store(s, s.incoming(200, 1));
        UINT address = 0;
        s.protocol.on_receive = [&](ndis::Binding&, Indication&) { address = s.a->RcvFrameAddress; };
        ASSERT_TRUE(s.run_idle());
        EXPECT_EQ(address, (UINT(page) << 8) + (byte_wide ? 5u : 6u));
    }
}

// Byte mode, at page 0x5E: a first candidate that fails only on its CRC
// status bit, and one byte further a header that is good in every way. The
// status test is what makes the pass take the shifted one.
TEST(ReceiveRing, BadStatusOnTheFirstCandidateSelectsAGoodShiftedHeader)
{
    // Promiscuous: the frame taken from one byte further has a foreign
    // destination as the filter sees it.
    Station s({.byte_wide = true, .filter = NDIS_PACKET_TYPE_PROMISCUOUS});
    while (s.a->ReadPage != 0x5E) {
        store(s, s.incoming(60, s.a->ReadPage));
        ASSERT_TRUE(s.run_idle());
    }
    s.protocol.indications.clear();
    uint8_t page = store(s, s.incoming(300, 1));
    ASSERT_EQ(page, 0x5E);
    ASSERT_EQ(curr(s), 0x60);
    // status PRX|CRC, next 0x80, count 0x0260; shifted: status 0x80, next
    // 0x60, count 0x0102 (254 bytes); the byte after it is a group bit.
    const uint8_t bytes[] = {0x03, 0x80, 0x60, 0x02, 0x01};
    for (size_t i = 0; i < sizeof bytes; i++) poke(s, page, i, bytes[i]);
    UINT address = 0;
    s.protocol.on_receive = [&](ndis::Binding&, Indication&) { address = s.a->RcvFrameAddress; };
    ASSERT_TRUE(s.run_idle());

    ASSERT_EQ(s.protocol.indications.size(), 1u);
    EXPECT_EQ(s.protocol.indications[0].packet_size, 254u - 14);
    EXPECT_EQ(address, 0x5E05u);
    EXPECT_EQ(s.protocol.indications[0].header, s.card_memory(0x5E05, 14));
    EXPECT_EQ(s.a->ReadPage, 0x60);
    EXPECT_EQ(s.problems(), "");
}

TEST(ReceiveRing, FramesArrivingDuringAPassAreTakenByIt)
{
    Station s;
    store(s, s.incoming(600, 1));
    store(s, s.incoming(600, 2));
    s.m.clock().schedule_after(20 * hal::kMicrosecond, [&] { s.board().receive_from_wire(s.incoming(100, 3)); });
    ASSERT_TRUE(s.run_idle());
    // CURR is read again when the ring looks empty, so one pass takes all three.
    EXPECT_EQ(s.protocol.indications_at_complete, std::vector<size_t>{3});
    EXPECT_EQ(s.problems(), "");
}

TEST(ReceiveRing, APassTakesElevenFramesAndTheCountCarriesOver)
{
    Station s;
    for (uint32_t i = 0; i < 15; i++) store(s, s.incoming(60 + i, i));
    ASSERT_TRUE(s.run_idle());
    EXPECT_EQ(s.protocol.indications_at_complete, (std::vector<size_t>{11, 15}));
    EXPECT_EQ(s.a->ReceiveBurstCount, 4u);

    // Four frames already counted: the next pass stops after seven.
    for (uint32_t i = 0; i < 8; i++) store(s, s.incoming(60, 100 + i));
    ASSERT_TRUE(s.run_idle());
    EXPECT_EQ(s.protocol.indications_at_complete, (std::vector<size_t>{11, 15, 22, 23}));
    EXPECT_EQ(s.a->RcvOk, 23u);
    EXPECT_EQ(s.problems(), "");
}

TEST(ReceiveRing, ReceiveErrorDiscardsTheRing)
{
    Station s;
    store(s, s.incoming(100, 1));
    store(s, s.incoming(700, 2));
    s.board().faults().crc_errors(1);
    s.board().receive_from_wire(s.incoming(100, 3));
    ASSERT_TRUE(s.run_idle());
    EXPECT_TRUE(s.protocol.indications.empty());
    EXPECT_EQ(s.a->RcvOk, 0u);
    EXPECT_EQ(s.a->ReadPage, curr(s));
    EXPECT_EQ(bnry(s), behind(s, curr(s)));

    Bytes later = s.incoming(100, 4);
    store(s, later);
    ASSERT_TRUE(s.run_idle());
    ASSERT_EQ(s.protocol.indications.size(), 1u);
    EXPECT_EQ(s.protocol.indications[0].header, Bytes(later.begin(), later.begin() + 14));
    EXPECT_EQ(s.problems(), "");
}

TEST(ReceiveRing, EmptyRingIndicatesNothing)
{
    Station s;
    EXPECT_TRUE(VornixRcvDpc(s.a));
    EXPECT_TRUE(s.protocol.indications.empty());
    EXPECT_EQ(s.protocol.receive_completes, 0u);
    EXPECT_EQ(s.problems(), "");
}

} // namespace
} // namespace vornix::fixture
