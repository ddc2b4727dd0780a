// The receive path: storing behind the header with the CRC, pages and the
// wrap at PSTOP, runts, the address filter, ring overwrite and restart.
#include "board_fixture.h"
#include "host/board/multicast_hash.h"

namespace vornix::board::test {
namespace {

// Ring limits are page numbers of 256 bytes, and the stop page is the first one outside. The ring
// runs from 0x4C00 up to, but not including, 0x8000.
constexpr uint8_t kFirst = 0x4C;
constexpr uint8_t kStop = 0x80;
constexpr uint32_t kCrcResidue = 0xDEBB20E3;  // register after a frame and its own FCS
constexpr MacAddress kAllHosts{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // hashes to MAR3 0x80

struct Receive : BoardFixture {
    // Reads the 4 bytes in front of a stored frame: receive status, next page, then the count with
    // its low byte first. The count includes the 4 CRC bytes but not the header.
    std::vector<uint8_t> header_at(uint8_t page) { return board->peek_memory(page * 256u, 4); }
    void set_curr(uint8_t page)
    {
        // CURR is reachable on page 1 only, so the page is switched with the controller left
        // running. Page 0 must be selected again, or later writes such as BNRY would land in page
        // 1 registers.
        wr(reg::CR, 0x62);
        wr(reg::CURR, page);
        wr(reg::CR, 0x22);
    }
};

TEST_F(Receive, FrameIsStoredAtCurrBehindItsHeaderAndFollowedByItsCrc)
{
    start_ring(kFirst, kStop);
    auto frame = frame_to(kStation, 100, 5);
    board->receive_from_wire(frame);

    // start_ring leaves BNRY on the first page and CURR one page further, so the first frame goes
    // to 0x4D00.
    uint32_t at = (kFirst + 1) * 256u;
    EXPECT_EQ(header_at(kFirst + 1), (std::vector<uint8_t>{rsr::PRX, kFirst + 2, 104, 0}));
    EXPECT_EQ(board->peek_memory(at + 4, frame.size()), frame);
    std::vector<uint8_t> with_fcs = board->peek_memory(at + 4, frame.size() + 4);
    // A CRC run over a frame and its own correct FCS ends in a fixed value. Comparing with it
    // proves the stored CRC bytes without working them out separately.
    EXPECT_EQ(crc32_register(with_fcs), kCrcResidue);
    EXPECT_EQ(read_curr(), kFirst + 2);
    EXPECT_EQ(rd(reg::ISR), isr::PRX);
    EXPECT_EQ(board->counters().frames_received, 1u);
    expect_clean();
}

// pages is the number of ring pages the stored frame takes. 248 bytes with 8 of overhead fill one
// page exactly, while 249 make 257 and need a second.
struct PagesCase {
    size_t length;
    uint8_t pages;
};

class ReceivePages : public Receive, public ::testing::WithParamInterface<PagesCase> {};

TEST_P(ReceivePages, HeaderAndCountTakeWholePagesFromCurr)
{
    start_ring(kFirst, kStop);
    board->receive_from_wire(frame_to(kStation, GetParam().length));
    EXPECT_EQ(header_at(kFirst + 1)[1], kFirst + 1 + GetParam().pages);
    EXPECT_EQ(regs().curr, kFirst + 1 + GetParam().pages);
}

// 4-byte header + frame + 4-byte CRC, in pages of 256.
INSTANTIATE_TEST_SUITE_P(Lengths, ReceivePages,
                         ::testing::Values(PagesCase{60, 1}, PagesCase{248, 1}, PagesCase{249, 2},
                                           PagesCase{504, 2}, PagesCase{505, 3}, PagesCase{1514, 6}));

TEST_F(Receive, FrameCrossingPstopContinuesAtPstart)
{
    constexpr uint8_t stop = 0x70;  // RAM goes on past the ring's end
    start_ring(kFirst, stop);
    set_curr(stop - 1);
    // BNRY starts at 0x4C, the very page this frame wraps into. Moving it to 0x60 keeps the wrap
    // from being taken for an overwrite.
    wr(reg::BNRY, 0x60);
    auto frame = frame_to(kStation, 300, 9);
    board->receive_from_wire(frame);

    // The count is 300 + 4 = 304, or 0x0130, low byte first. With the header that is 308 bytes:
    // 256 in page 0x6F and 52 in page 0x4C, so the next page is 0x4D.
    EXPECT_EQ(header_at(stop - 1), (std::vector<uint8_t>{rsr::PRX, kFirst + 1, 0x30, 0x01}));
    // The header takes 4 bytes of the last page and leaves 252 for the frame. The other 48 are
    // read from PSTART.
    std::vector<uint8_t> stored = board->peek_memory((stop - 1) * 256u + 4, 252);
    std::vector<uint8_t> rest = board->peek_memory(kFirst * 256u, frame.size() - 252);
    stored.insert(stored.end(), rest.begin(), rest.end());
    EXPECT_EQ(stored, frame);
    EXPECT_EQ(regs().curr, kFirst + 1);
    EXPECT_EQ(board->peek_memory(stop * 256u, 256), std::vector<uint8_t>(256, 0)) << "nothing past the ring's end";
}

TEST_F(Receive, RuntsAreDroppedUnlessTheReceiverAcceptsThem)
{
    start_ring(kFirst, kStop);
    board->receive_from_wire(frame_to(kStation, 59));
    EXPECT_EQ(regs().curr, kFirst + 1);
    EXPECT_EQ(board->counters().frames_runt, 1u);
    board->receive_from_wire(frame_to(kStation, 60));
    EXPECT_EQ(regs().curr, kFirst + 2);

    // With AR set the length limit is gone, and 20 bytes are stored with a count of 24.
    wr(reg::RCR, rcr::AR);
    board->receive_from_wire(frame_to(kStation, 20));
    EXPECT_EQ(header_at(kFirst + 2), (std::vector<uint8_t>{rsr::PRX, kFirst + 3, 24, 0}));
}

TEST_F(Receive, MulticastHashGivesTheControllersPositions)
{
    struct Worked {
        MacAddress address;
        unsigned index;
        uint8_t mask;
    };
    // index picks the MAR register and mask the bit in it, so the pairs stand for hash bits 31, 63
    // and 14.
    for (const Worked& w : {Worked{kAllHosts, 3, 0x80}, Worked{kBroadcast, 7, 0x80}, Worked{{0, 0, 0, 0, 0, 0}, 1, 0x40}}) {
        HashPosition p = multicast_hash_position(w.address);
        EXPECT_EQ(p.index, w.index);
        EXPECT_EQ(p.mask, w.mask);
    }
    // The digits 1 to 9 are the customary check input for CRC-32, which ties the function to the
    // standard and not just to the board model.
    const std::vector<uint8_t> check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(frame_check_sequence(check), 0xCBF43926u);
}

// mar3 is the one hash register a case sets, because kAllHosts hashes into it. status is compared
// only when stored is true.
struct FilterCase {
    const char* name;
    uint8_t rcr;
    uint8_t mar3;
    MacAddress dest;
    bool stored;
    uint8_t status;
};

class ReceiveFilter : public Receive, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ReceiveFilter, DecidesWhatReachesTheRing)
{
    const FilterCase& c = GetParam();
    start_ring(kFirst, kStop, c.rcr);
    set_mar({0, 0, 0, c.mar3, 0, 0, 0, 0});
    board->receive_from_wire(frame_to(c.dest, 64));
    // CURR moves when a frame is stored, so it shows acceptance even where no header was written.
    EXPECT_EQ(regs().curr != kFirst + 1, c.stored);
    if (c.stored) {
        EXPECT_EQ(header_at(kFirst + 1)[0], c.status);
    }
    expect_clean();
}

constexpr MacAddress kOther{0x00, 0x00, 0xC0, 0x12, 0x34, 0x57};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveFilter,
    ::testing::Values(FilterCase{"StationAddress", 0, 0, kStation, true, rsr::PRX},
                      FilterCase{"OtherStation", 0, 0, kOther, false, 0},
                      FilterCase{"OtherStationPromiscuous", rcr::PRO, 0, kOther, true, rsr::PRX},
                      FilterCase{"BroadcastWithoutAb", rcr::PRO, 0, kBroadcast, false, 0},
                      FilterCase{"BroadcastWithAb", rcr::AB, 0, kBroadcast, true, rsr::PRX | rsr::PHY},
                      FilterCase{"MulticastHashBitSet", rcr::AM, 0x80, kAllHosts, true, rsr::PRX | rsr::PHY},
                      FilterCase{"MulticastHashBitClear", rcr::AM, 0x7F, kAllHosts, false, 0},
                      FilterCase{"MulticastWithoutAm", rcr::AB | rcr::PRO, 0x80, kAllHosts, false, 0},
                      FilterCase{"MonitorStoresNothing", rcr::MON | rcr::AB, 0, kBroadcast, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Receive, MonitorModeCountsMatchingFramesAsMissed)
{
    start_ring(kFirst, kStop, rcr::MON);
    board->receive_from_wire(frame_to(kStation, 64));
    board->receive_from_wire(frame_to(kOther, 64));
    // Two frames arrived, but the one for kOther fails the address filter and is not counted as
    // missed.
    EXPECT_EQ(rd(reg::CNTR2), 1);
    EXPECT_EQ(rd(reg::ISR) & isr::PRX, 0);
}

TEST_F(Receive, FullRingOverwritesOnceAndStoresNothingUntilStoppedAndStarted)
{
    start_ring(kFirst, kFirst + 4);  // pages 0x4C-0x4F; BNRY 0x4C, CURR 0x4D
    auto frame = frame_to(kStation, 100);
    for (int i = 0; i < 3; i++) {
        board->receive_from_wire(frame);
    }
    // Each frame needs 108 bytes and so one page. Three of them fill 0x4D to 0x4F, and CURR wraps
    // to 0x4C, where BNRY stands.
    EXPECT_EQ(regs().curr, kFirst);
    EXPECT_EQ(rd(reg::ISR), isr::PRX);

    board->receive_from_wire(frame);  // would write page 0x4C = BNRY
    EXPECT_EQ(rd(reg::ISR), isr::PRX | isr::OVW | isr::RXE);
    EXPECT_EQ(regs().curr, kFirst);

    wr(reg::BNRY, kFirst + 3);  // the host drained the ring
    board->receive_from_wire(frame);
    EXPECT_EQ(regs().curr, kFirst) << "still overwritten until a stop and start";
    // Both the frame that hit BNRY and the one after it count as missed.
    EXPECT_EQ(rd(reg::CNTR2), 2);

    wr(reg::CR, 0x21);
    wr(reg::CR, 0x22);
    // Clearing the old PRX, OVW and RXE lets the last ISR check show what the new frame alone
    // raised.
    wr(reg::ISR, 0xFF);
    board->receive_from_wire(frame);
    EXPECT_EQ(regs().curr, kFirst + 1);
    EXPECT_EQ(rd(reg::ISR), isr::PRX);
    expect_clean();
}

TEST_F(Receive, StoppedOrLoopedBackControllerNeverSeesTheWire)
{
    start_ring(kFirst, kStop);
    wr(reg::CR, 0x21);
    board->receive_from_wire(frame_to(kStation, 64));
    wr(reg::CR, 0x22);
    wr(reg::TCR, 0x02);
    board->receive_from_wire(frame_to(kStation, 64));
    EXPECT_EQ(regs().curr, kFirst + 1);
    // The stop raised RST and the start cleared it again, so zero here means that neither frame
    // left a trace in the status.
    EXPECT_EQ(rd(reg::ISR), 0x00);
    EXPECT_EQ(rd(reg::CNTR2), 0);
    EXPECT_EQ(board->counters().frames_lost, 2u);
}


// The ring may run over the frame being sent: the wire still gets the old
// bytes the controller had read by then (a FIFO ahead of the byte on the
// wire) and the new ones after them. CLDA ends at the last byte stored.
TEST_F(Receive, FrameStoredOverTheFrameBeingSentChangesOnlyWhatIsNotReadYet)
{
    constexpr hal::Nanoseconds kByte = 800;
    start_ring(kFirst, kStop);
    auto sending = frame_to(kBroadcast, 1000, 3);
    const uint32_t at = (kFirst + 1) * 256u;  // where CURR stores next
    // The frame to send is placed inside the ring on purpose, exactly where the next received
    // frame will be stored.
    board->poke_memory(at, sending);
    wr(reg::TPSR, kFirst + 1);
    wr(reg::TBCR1, static_cast<uint8_t>(sending.size() >> 8));
    wr(reg::TBCR0, static_cast<uint8_t>(sending.size()));
    hal::Nanoseconds started = clock.now();
    wr(reg::CR, 0x26);
    clock.advance((8 + 100) * kByte);  // byte 100 on the wire, 116 read

    auto frame = frame_to(kStation, 300, 9);
    board->receive_from_wire(frame);
    const uint32_t stored_bytes = 4 + 300 + 4;
    // 308 bytes are stored from 0x4D00, so the last one lies at 0x4E33.
    EXPECT_EQ(rd(reg::CLDA0) | rd(reg::CLDA1) << 8, at + stored_bytes - 1);

    // Runs the clock to the end of the transmission, counted from its start: 8 bytes of preamble,
    // 1000 of frame and 4 of CRC. The time already spent is taken off.
    clock.advance(started + (8 + sending.size() + 4) * kByte - clock.now());
    ASSERT_EQ(board->transmitted().size(), 1u);
    auto expected = sending;
    std::vector<uint8_t> stored = board->peek_memory(at, stored_bytes);
    // Bytes 0 to 115 stay as first sent, 116 to 307 come from what was stored over them, and from
    // 308 on the frame is untouched.
    std::copy(stored.begin() + 116, stored.end(), expected.begin() + 116);
    EXPECT_EQ(board->transmitted()[0], expected);
}

// Ring pages where the board has no RAM keep nothing; a page only partly
// RAM keeps its RAM bytes.
TEST_F(Receive, RingPagesBeyondTheRamKeepNothing)
{
    BoardConfig config;
    config.ram = {{0x4000, 0x3F80}};  // the last half page is not decoded
    make(config);
    start_ring(kFirst, 0x90);
    set_curr(0x7F);
    wr(reg::BNRY, 0x60);
    auto frame = frame_to(kStation, 300, 9);
    board->receive_from_wire(frame);

    // RAM ends at 0x7F80, so half of page 0x7F survives: the header and the first 124 bytes of the
    // frame.
    std::vector<uint8_t> kept = board->peek_memory(0x7F00, 0x80);
    EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.begin() + 4), (std::vector<uint8_t>{rsr::PRX, 0x81, 0x30, 0x01}));
    EXPECT_TRUE(std::equal(kept.begin() + 4, kept.end(), frame.begin()));
    EXPECT_EQ(board->peek_memory(0x7F80, 0x180), std::vector<uint8_t>(0x180, 0xFF));
    // CURR advances by the two pages the frame needs, whether or not there is RAM behind them.
    EXPECT_EQ(regs().curr, 0x81);
}

} // namespace
} // namespace vornix::board::test
