// The set handler against the board model: packet filters as RCR and
// MAR0-MAR7 end up on the controller, the lookahead bound, multicast lists
// of every length, the order of the register writes and their shutting out
// of the ISR.
#include "host/board/multicast_hash.h"
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

using Address = std::array<uint8_t, 6>;
using Mar = std::array<uint8_t, 8>;

// Sends set requests through the wrapper's dispatcher to a driver running on a modelled card. Each
// outcome is then judged from several sides: the status and counts handed back, the fields of the
// adapter record, and the registers peeked from the board. Where the order of register writes
// matters, or their absence, the bus trace is started just before the request and read after it.
// Most cases build a new Station, so that no filter or list carries over from the case before.
struct SetResult {
    NDIS_STATUS status;
    ULONG read;
    ULONG needed;
};

// Put into both counts before a request, so that a handler writing zero can be told from one that
// writes nothing.
constexpr ULONG kUntouched = 0xA5A5A5A5;

SetResult set(Station& s, NDIS_OID oid, const Bytes& buffer)
{
    SetResult r{0, kUntouched, kUntouched};
    // The dispatcher takes a pointer to writable bytes, while the caller's buffer is const and may
    // be shared between cases.
    Bytes copy = buffer;
    r.status = s.m.wrapper().dispatcher().set(s.adapter(), oid, copy.data(), ULONG(copy.size()), &r.read, &r.needed);
    return r;
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes list_of(const std::vector<Address>& addresses)
{
    Bytes b;
    for (const Address& a : addresses) b.insert(b.end(), a.begin(), a.end());
    return b;
}

Address group(uint8_t n) { return {0x01, 0x00, 0x5E, 0x00, 0x10, n}; }

// The hash of eight stored entries, by the board's own CRC.
Mar hash_of(std::vector<Address> entries)
{
    // The driver hashes all eight stored entries, used or not, so the expected value needs the
    // same padding. An all-zero address sets a bit too, MAR1 bit 6, which is why hash_of({}) is
    // not all zeros.
    entries.resize(8, Address{});
    Mar mar{};
    for (const Address& a : entries) {
        board::HashPosition p = board::multicast_hash_position(std::span<const uint8_t, 6>(a));
        // Or, not assignment: several addresses can fall into the same byte, or even on the same
        // bit.
        mar[p.index] |= p.mask;
    }
    return mar;
}

Mar card_mar(Station& s)
{
    Mar mar;
    for (uint32_t i = 0; i < 8; i++) mar[i] = s.board().peek_register(1, NIC_MAR0 + i);
    return mar;
}

// Peeked on page 2, where this controller's receive configuration can be read back; on page 0 that
// register is for writing.
uint8_t card_rcr(Station& s) { return s.board().peek_register(2, NIC_RCR); }

const Mar kAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(SetInformation, PacketFiltersProgramRcrAndMar)
{
    struct Case {
        ULONG filter;
        bool all_ones;
        uint8_t rcr;
    };
    // Multicast bits, 0x02 or 0x04, call for RCR_AM and broadcast, 0x08, for RCR_AB, so 0x0A gives
    // both. Promiscuous, 0x20, sets all three bits by itself, and 0x2F adds nothing to that. MAR
    // is all ones for 0x04 and 0x20 and otherwise holds the list's hash. In 0x81 the upper bit is
    // accepted but leaves RCR as it is for 0x01.
    const Case cases[] = {
        {0x20, true, RCR_AB | RCR_AM | RCR_PRO}, {0x01, false, 0},     {0x0A, false, RCR_AM | RCR_AB},
        {0x04, true, RCR_AM},                    {0x08, false, RCR_AB}, {0x02, false, RCR_AM},
        {0x81, false, 0},                        {0x2F, true, RCR_AB | RCR_AM | RCR_PRO},
    };
    const std::vector<Address> list = {group(1), group(2)};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << c.filter);
        Station s({.filter = 0});
        // Set before the filter so that MAR has a real hash to show. The hash is expected even
        // under filters such as 0x01, where RCR_AM is off.
        ASSERT_EQ(set(s, OID_802_3_MULTICAST_LIST, list_of(list)).status, NDIS_STATUS_SUCCESS);
        SetResult r = set(s, OID_GEN_CURRENT_PACKET_FILTER, le32(c.filter));
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.read, 4u);
        EXPECT_EQ(r.needed, 0u);
        EXPECT_EQ(s.a->PacketFilter, c.filter);
        EXPECT_EQ(card_mar(s), c.all_ones ? kAllOnes : hash_of(list));
        EXPECT_EQ(card_rcr(s), c.rcr);
        EXPECT_EQ(s.a->ReceiveConfig, c.rcr);
        EXPECT_EQ(s.problems(), "");
    }
}

TEST(SetInformation, RefusedFiltersChangeNothing)
{
    struct Case {
        Bytes buffer;
        NDIS_STATUS status;
        ULONG read;
    };
    // 0x11 and 0x8020 join an accepted bit with a refused one: the whole request must fail, not
    // just the odd bit. A refused value still counts as four bytes read, whereas a buffer of the
    // wrong length counts as none.
    const Case cases[] = {
        {le32(0x11), NDIS_STATUS_NOT_SUPPORTED, 4},   {le32(0x40), NDIS_STATUS_NOT_SUPPORTED, 4},
        {le32(0x1001), NDIS_STATUS_NOT_SUPPORTED, 4}, {le32(0x2000), NDIS_STATUS_NOT_SUPPORTED, 4},
        {le32(0x4000), NDIS_STATUS_NOT_SUPPORTED, 4}, {le32(0x8020), NDIS_STATUS_NOT_SUPPORTED, 4},
        {{0x20, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0}, {{0x20, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.buffer.size() << " bytes, first 0x" << std::hex << int(c.buffer[0]));
        Station s({.filter = NDIS_PACKET_TYPE_BROADCAST});
        Mar mar_before = card_mar(s);
        s.start_trace();
        SetResult r = set(s, OID_GEN_CURRENT_PACKET_FILTER, c.buffer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.read, c.read);
        EXPECT_EQ(r.needed, 0u);
        EXPECT_EQ(s.a->PacketFilter, ULONG(NDIS_PACKET_TYPE_BROADCAST));
        // Checked as well as the final values, since rewriting a register with its old contents
        // would otherwise pass unseen.
        EXPECT_TRUE(s.trace().empty()) << "no register is touched";
        EXPECT_EQ(card_mar(s), mar_before);
        EXPECT_EQ(card_rcr(s), RCR_AB);
    }
}

TEST(SetInformation, LookaheadBound)
{
    struct Case {
        Bytes buffer;
        NDIS_STATUS status;
        ULONG read;
        ULONG needed;
        UINT limit_after;
    };
    // 238 is the largest lookahead accepted and 239 the first refused. The two kinds of failure
    // differ: a value out of bounds leaves both counts unwritten, while a buffer that is not four
    // bytes long sets them to zero.
    const Case cases[] = {
        {le32(0), NDIS_STATUS_SUCCESS, 4, 0, 0},
        {le32(238), NDIS_STATUS_SUCCESS, 4, 0, 238},
        {le32(100), NDIS_STATUS_SUCCESS, 4, 0, 100},
        {le32(239), NDIS_STATUS_INVALID_LENGTH, kUntouched, kUntouched, 238},
        {le32(0xFFFFFFFF), NDIS_STATUS_INVALID_LENGTH, kUntouched, kUntouched, 238},
        {{1, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 0, 238},
        {{1, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 0, 238},
    };
    for (const Case& c : cases) {
        Station s({.filter = 0});
        SetResult r = set(s, OID_GEN_CURRENT_LOOKAHEAD, c.buffer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.read, c.read);
        EXPECT_EQ(r.needed, c.needed);
        EXPECT_EQ(s.a->LookaheadLimit, c.limit_after);
    }
}

TEST(SetInformation, UnknownIdentifierIsRefused)
{
    Station s({.filter = 0});
    // The first two can be queried but not set; zero is refused by both handlers.
    for (NDIS_OID oid : {NDIS_OID(OID_GEN_MAXIMUM_LOOKAHEAD), NDIS_OID(OID_802_3_CURRENT_ADDRESS), NDIS_OID(0)}) {
        SetResult r = set(s, oid, le32(1));
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_OID);
        EXPECT_EQ(r.read, 0u);
        EXPECT_EQ(r.needed, 0u);
    }
}

TEST(SetInformation, MulticastListsOfEveryLength)
{
    const std::vector<Address> five = {group(1), group(2), group(3), group(4), group(5)};
    const std::vector<Address> eight = {group(11), group(12), group(13), group(14),
                                        group(15), group(16), group(17), group(18)};
    struct Case {
        const char* name;
        ULONG filter;
        std::vector<Address> before;  // a list set first
        Bytes list;
        NDIS_STATUS status;
        std::vector<Address> stored;  // the eight entries' leading part afterwards
        bool mar_all_ones;
    };
    // One whole address and one byte over.
    Bytes seven(7, 0x01);
    // Nine whole addresses, so the length divides evenly by six and only the number of entries is
    // too large.
    Bytes fifty_four = list_of(eight);
    fifty_four.insert(fifty_four.end(), {0x01, 0x00, 0x5E, 0x7F, 0x7F, 0x7F});
    // A shorter list replaces just the leading entries: after five addresses, a list of two leaves
    // entries three to five in place, and they still count in the hash. An empty list is a success
    // that changes no entry. Both refused lengths must leave the five earlier addresses as they
    // were.
    const Case cases[] = {
        {"0 bytes: stored entries kept and hashed again", NDIS_PACKET_TYPE_MULTICAST, five, {}, NDIS_STATUS_SUCCESS,
         five, false},
        {"12 bytes under ALL_MULTICAST: stored, MAR left all ones", NDIS_PACKET_TYPE_ALL_MULTICAST, {},
         list_of({group(7), group(8)}), NDIS_STATUS_SUCCESS, {group(7), group(8)}, true},
        {"7 bytes: not whole addresses", NDIS_PACKET_TYPE_MULTICAST, five, seven, NDIS_STATUS_INVALID_LENGTH, five,
         false},
        {"48 bytes: all eight entries", NDIS_PACKET_TYPE_MULTICAST, five, list_of(eight), NDIS_STATUS_SUCCESS,
         eight, false},
        {"54 bytes: more than eight addresses", NDIS_PACKET_TYPE_MULTICAST, five, fifty_four,
         NDIS_STATUS_INVALID_LENGTH, five, false},
        {"2 after 5: entries three to five stay", NDIS_PACKET_TYPE_MULTICAST, five,
         list_of({group(21), group(22)}), NDIS_STATUS_SUCCESS, {group(21), group(22), group(3), group(4), group(5)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s({.filter = 0});
        if (!c.before.empty()) {
            ASSERT_EQ(set(s, OID_802_3_MULTICAST_LIST, list_of(c.before)).status, NDIS_STATUS_SUCCESS);
        }
        // Comes after the first list, so the hash of that list is already loaded, or the all ones
        // of ALL_MULTICAST, when the list under test arrives.
        ASSERT_EQ(set(s, OID_GEN_CURRENT_PACKET_FILTER, le32(c.filter)).status, NDIS_STATUS_SUCCESS);
        // Started only now, so the trace holds nothing from the two requests that set the scene.
        s.start_trace();
        SetResult r = set(s, OID_802_3_MULTICAST_LIST, c.list);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.read, c.status == NDIS_STATUS_SUCCESS ? c.list.size() : 0u);
        EXPECT_EQ(r.needed, 0u);
        std::vector<Address> stored(8);
        for (size_t i = 0; i < 8; i++) std::copy_n(s.a->MulticastList[i], 6, stored[i].begin());
        std::vector<Address> expected = c.stored;
        // Entries that no list has reached are still zero on a new station.
        expected.resize(8, Address{});
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(card_mar(s), c.mar_all_ones ? kAllOnes : hash_of(c.stored));
        bool touched = !s.trace().empty();
        // Registers are written only when the list was accepted and its hash is wanted. Under
        // ALL_MULTICAST the list is stored without touching the card, since MAR has to stay all
        // ones.
        EXPECT_EQ(touched, c.status == NDIS_STATUS_SUCCESS && !c.mar_all_ones);
        EXPECT_EQ(s.problems(), "");

        // A later filter without ALL_MULTICAST loads the stored list's hash.
        ASSERT_EQ(set(s, OID_GEN_CURRENT_PACKET_FILTER, le32(NDIS_PACKET_TYPE_DIRECTED)).status, NDIS_STATUS_SUCCESS);
        // This matters most after the ALL_MULTICAST case: its list has been in memory only, and
        // this change of filter must bring it to the card.
        EXPECT_EQ(card_mar(s), hash_of(c.stored));
    }
}

TEST(SetInformation, MarIsWrittenBeforeRcrInOnePageOneWindow)
{
    for (ULONG filter : {ULONG(NDIS_PACKET_TYPE_PROMISCUOUS), ULONG(NDIS_PACKET_TYPE_MULTICAST)}) {
        Station s({.filter = 0});
        s.start_trace();
        ASSERT_EQ(set(s, OID_GEN_CURRENT_PACKET_FILTER, le32(filter)).status, NDIS_STATUS_SUCCESS);
        std::vector<hal::TraceRecord> t = s.trace();
        // One write to select page 1, eight for MAR0 to MAR7, one to return to page 0, and one for
        // RCR.
        ASSERT_EQ(t.size(), 11u);
        EXPECT_TRUE(is_write(t[0], NIC_CR) && t[0].value == 0x62);
        // No list was set, yet the multicast case expects the hash of eight all-zero entries, not
        // eight zero bytes.
        Mar expected = filter == NDIS_PACKET_TYPE_PROMISCUOUS ? kAllOnes : hash_of({});
        for (uint32_t i = 0; i < 8; i++) {
            EXPECT_TRUE(is_write(t[1 + i], NIC_MAR0 + i, 1)) << i;
            EXPECT_EQ(t[1 + i].value, expected[i]) << i;
        }
        EXPECT_TRUE(is_write(t[9], NIC_CR) && t[9].value == 0x22);
        // Has to follow the return to page 0: on page 1 the same offset belongs to one of the
        // multicast registers.
        EXPECT_TRUE(is_write(t[10], NIC_RCR));
    }
}

TEST(SetInformation, RegisterRoutinesRunWithTheIsrShutOut)
{
    Station s({.filter = 0});
    const auto& stats = s.m.wrapper().interrupts().stats();
    // Starting the station may already have made such calls, so only the difference from here on
    // counts.
    uint64_t synchronized = s.m.wrapper().dispatcher().calls(ndis::Handler::Synchronized);
    uint64_t held_off = stats.held_off;
    // A frame is waiting with the card unmasked: the ISR is due at the
    // request's first port access, which selects page 1.
    s.board().receive_from_wire(s.incoming(100, 1));
    s.start_trace();
    ASSERT_EQ(set(s, OID_GEN_CURRENT_PACKET_FILTER, le32(NDIS_PACKET_TYPE_DIRECTED)).status, NDIS_STATUS_SUCCESS);

    // A change of filter goes through two synchronised routines, a change of list through one.
    EXPECT_EQ(s.m.wrapper().dispatcher().calls(ndis::Handler::Synchronized), synchronized + 2);
    // Proves that the interrupt did come due while it was shut out; without that the order checked
    // below would show nothing.
    EXPECT_GT(stats.held_off, held_off);
    std::vector<hal::TraceRecord> t = s.trace();
    // The zero written to the interrupt mask marks the ISR at work in the trace.
    auto imr = std::find_if(t.begin(), t.end(), [](auto& r) { return is_write(r, NIC_IMR) && r.value == 0; });
    auto back_to_page0 = std::find_if(t.begin(), t.end(), [](auto& r) { return is_write(r, NIC_CR) && r.value == 0x22; });
    // Both must be found before they are compared: a missing mask write would give the end
    // iterator, which lies behind every record and would pass the order check.
    ASSERT_NE(imr, t.end());
    ASSERT_NE(back_to_page0, t.end());
    EXPECT_GT(imr, back_to_page0) << "the ISR ran only once page 0 was back";
    ASSERT_TRUE(s.run_idle());
    EXPECT_EQ(s.problems(), "");

    // The list alone goes through one synchronised routine.
    synchronized = s.m.wrapper().dispatcher().calls(ndis::Handler::Synchronized);
    ASSERT_EQ(set(s, OID_802_3_MULTICAST_LIST, list_of({group(1)})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.m.wrapper().dispatcher().calls(ndis::Handler::Synchronized), synchronized + 1);
}

} // namespace
} // namespace vornix::fixture
