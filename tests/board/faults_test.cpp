// Each fault of the plan, as the driver would meet it through the ports.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

// Ring bounds in 256-byte pages: the ring runs from 0x4C00 up to, not including, 0x8000. The first
// frame lands at kFirst + 1, so after one single-page frame CURR reads kFirst + 2.
constexpr uint8_t kFirst = 0x4C;
constexpr uint8_t kStop = 0x80;

// GoogleTest builds a new fixture for each test, so each one begins with this ring; tests that
// need SEP, another bus width or a second run call start_ring again.
struct Faults : BoardFixture {
    Faults() { start_ring(kFirst, kStop); }
    // Reads the four header bytes in front of a stored frame: status, next page, count low, count
    // high. The count includes these four bytes, so a 64-byte frame shows 68. `skip` finds a
    // header that was stored late.
    std::vector<uint8_t> header_at(uint8_t page, uint32_t skip = 0) { return board->peek_memory(page * 256u + skip, 4); }
    // Sends whatever card memory holds from page 0x40 on, then runs a single clock event to end
    // the transmission. That is too few when collisions add backoff events, so such a test must
    // drive the clock itself.
    void transmit_slot(size_t length)
    {
        wr(reg::TPSR, 0x40);
        wr(reg::TBCR1, static_cast<uint8_t>(length >> 8));
        wr(reg::TBCR0, static_cast<uint8_t>(length));
        wr(reg::CR, 0x26);
        clock.run_next();
    }
};

TEST_F(Faults, FrozenCrdaReadsTheStartAddressWhileDataStillMoves)
{
    board->poke_memory(0x4000, std::vector<uint8_t>{0x11, 0x22});
    board->faults().freeze_crda();
    set_remote(0x4000, 2);
    wr(reg::CR, 0x0A);
    EXPECT_EQ(rdw(reg::DATA), 0x2211);
    // The read has moved two bytes, so a live CRDA would have left 0x4000; the frozen one still
    // shows the start address.
    EXPECT_EQ(rd(reg::CRDA0), 0x00);
    EXPECT_EQ(rd(reg::CRDA1), 0x40);
    expect_clean();
}

TEST_F(Faults, SuppressedRdcNeverRises)
{
    board->faults().suppress_rdc();
    // A count of zero normally completes at the command, and the four-byte read after it completes
    // by running out its count, so both ways of raising RDC are covered.
    set_remote(0x4000, 0);
    wr(reg::CR, 0x0A);
    remote_read(0x4000, 4);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, 0);
}

TEST_F(Faults, SuppressedRstStaysClearAfterStopAndReset)
{
    board->faults().suppress_rst();
    wr(reg::CR, 0x21);
    EXPECT_EQ(rd(reg::ISR) & isr::RST, 0);
    rd(reg::RESET);
    wr(reg::RESET, 0xFF);
    EXPECT_EQ(rd(reg::ISR) & isr::RST, 0);
    // Only the flag is withheld: the stop itself took effect.
    EXPECT_TRUE(board->stopped());
}

TEST_F(Faults, MissingCardFloatsAndLosesEverything)
{
    wr(reg::ISR, 0xFF);
    board->receive_from_wire(frame_to(kStation, 64));  // PRX on the card
    board->faults().remove_card();
    EXPECT_FALSE(board->irq());
    EXPECT_EQ(rd(reg::CR), 0xFF);
    EXPECT_EQ(rdw(reg::DATA), 0xFFFF);
    wr(reg::CR, 0x21);
    board->receive_from_wire(frame_to(kStation, 64));
    // Puts the card back with its state kept. CURR counts just the frame from before the removal,
    // since the one sent meanwhile was never stored.
    board->faults().remove_card(false);
    EXPECT_FALSE(board->stopped()) << "the stop was lost";
    EXPECT_EQ(regs().curr, kFirst + 2);
    expect_clean();
}

// The driven line follows the card going and coming back at once, also
// when the card comes back because the plan is cleared.
TEST_F(Faults, TheDrivenLineFollowsTheCardGoingAndComingBack)
{
    hal::InterruptLines lines;
    lines.connect_driven(3);
    board->drive_irq(&lines, 3);
    wr(reg::ISR, 0xFF);
    board->receive_from_wire(frame_to(kStation, 64));
    EXPECT_TRUE(lines.raised(3));
    board->faults().remove_card();
    EXPECT_FALSE(lines.raised(3));
    board->faults().clear();
    EXPECT_TRUE(lines.raised(3)) << "the card answers again, its PRX still set";
    // `lines` is local to this test while the board belongs to the fixture, so the board must let
    // go of it before it is destroyed.
    board->drive_irq(nullptr, 3);
}

TEST_F(Faults, ForcedCrReadsBackTheForcedValueOnEveryPage)
{
    board->faults().force_cr(0x23);
    EXPECT_EQ(rd(reg::CR), 0x23);
    // The write still reaches the register behind the forced value: 0x62 has page bits 01, so the
    // page becomes 1, and 0x62 itself reads back once the forcing ends.
    wr(reg::CR, 0x62);
    EXPECT_EQ(rd(reg::CR), 0x23);
    EXPECT_EQ(regs().page, 1);
    board->faults().force_cr(std::nullopt);
    EXPECT_EQ(rd(reg::CR), 0x62);
}

TEST_F(Faults, EqualLengthBytesDamageTheNextFramesOnly)
{
    board->faults().damage_headers(HeaderDamage::EqualLengthBytes, 2);
    for (int i = 0; i < 3; i++) {
        board->receive_from_wire(frame_to(kStation, 600));  // count 0x025C, 3 pages
    }
    // The damage copies the low count byte over the high one: 604 is 0x025C and becomes 0x5C5C, or
    // 23644. The next page stays right, so the following frames can still be found, and the third
    // header is intact because the plan covered two.
    EXPECT_EQ(header_at(kFirst + 1), (std::vector<uint8_t>{rsr::PRX, kFirst + 4, 0x5C, 0x5C}));
    EXPECT_EQ(header_at(kFirst + 4), (std::vector<uint8_t>{rsr::PRX, kFirst + 7, 0x5C, 0x5C}));
    EXPECT_EQ(header_at(kFirst + 7), (std::vector<uint8_t>{rsr::PRX, kFirst + 10, 0x5C, 0x02}));
}

TEST_F(Faults, LateHeaderIsShiftedByTheTransferWidthBehindGarbage)
{
    for (bool word_wide : {false, true}) {
        start_ring(kFirst, kStop, 0, word_wide);
        uint32_t shift = word_wide ? 2 : 1;
        board->faults().damage_headers(HeaderDamage::ShiftedLate, 1);
        auto frame = frame_to(kStation, 248);  // fills its page exactly, so the shift spills over
        board->receive_from_wire(frame);
        EXPECT_NE(board->peek_memory((kFirst + 1) * 256u) & rsr::CRC, 0) << "garbage reads as a bad status";
        // The real header is whole, only `shift` bytes late. Its count stays 248 + 4 = 252,
        // without the shift, but the next page is kFirst + 3 rather than kFirst + 2 because the
        // spilled bytes take a second page.
        EXPECT_EQ(header_at(kFirst + 1, shift), (std::vector<uint8_t>{rsr::PRX, kFirst + 3, 252, 0}));
        EXPECT_EQ(board->peek_memory((kFirst + 1) * 256u + shift + 4, frame.size()), frame);
        EXPECT_EQ(regs().curr, kFirst + 3);
    }
}

TEST_F(Faults, RandomHeadersAreReproducibleAndNeverPlausible)
{
    std::vector<std::vector<uint8_t>> runs[2];
    for (auto& run : runs) {
        // Restarting the ring puts the first frame back at kFirst + 1, and reseeding restarts the
        // random bytes; both are needed for the two runs to compare equal.
        start_ring(kFirst, kStop);
        board->faults().reseed(42);
        board->faults().damage_headers(HeaderDamage::RandomBytes, 8);
        for (int i = 0; i < 8; i++) {
            board->receive_from_wire(frame_to(kStation, 64));
            // A 64-byte frame takes one page, so frame i has its header at kFirst + 1 + i.
            run.push_back(header_at(kFirst + 1 + i));
        }
    }
    EXPECT_EQ(runs[0], runs[1]);
    for (const auto& h : runs[0]) {
        uint32_t length = h[3] * 256u + h[2];
        EXPECT_GT(length, 1514u + 4);
        EXPECT_NE(h[2], h[3]);
        // A header sought one or two bytes late, the shifts of ShiftedLate, would take h[1] or
        // h[2] as its status; a BAD bit in both keeps random bytes from passing as a shifted good
        // header.
        EXPECT_NE(h[1] & rsr::BAD, 0);
        EXPECT_NE(h[2] & rsr::BAD, 0);
    }
}

TEST_F(Faults, TransmitAbortRaisesTxeForTheNextFramesThenSendsAgain)
{
    board->faults().abort_transmits(1);
    transmit_slot(60);
    EXPECT_EQ(rd(reg::ISR), isr::TXE);
    EXPECT_EQ(board->peek_register(0, reg::TSR), tsr::ABT | tsr::COL);
    EXPECT_EQ(board->peek_register(0, reg::NCR), 0) << "sixteen collisions wrap NCR's four bits";
    EXPECT_TRUE(board->transmitted().empty());
    // Writing ones clears the ISR bits, so the exact comparison below sees PTX alone and not the
    // earlier TXE.
    wr(reg::ISR, 0xFF);
    transmit_slot(60);
    EXPECT_EQ(rd(reg::ISR), isr::PTX);
    EXPECT_EQ(board->transmitted().size(), 1u);
}

// Collisions back off before the first attempt, and the OVW planned for it
// comes only then: a plan cleared in between no longer reaches them, and
// the board says so until the transmission has ended.
TEST_F(Faults, ATransmissionKeepsTheFaultsItTookWhenThePlanIsCleared)
{
    board->faults().collide_transmits(1, 8);
    board->faults().overwrite_at_transmit(1);
    wr(reg::TPSR, 0x40);
    wr(reg::TBCR1, 0);
    wr(reg::TBCR0, 60);
    // The command is given here rather than through transmit_slot, which would run a clock event
    // before the plan could be cleared.
    wr(reg::CR, 0x26);
    board->faults().clear();
    EXPECT_TRUE(board->transmitting_planned_fault());
    EXPECT_EQ(rd(reg::ISR) & isr::OVW, 0) << "the OVW waits for the first attempt";
    while (board->transmitting() && clock.run_next()) {
    }
    EXPECT_EQ(rd(reg::ISR), isr::PTX | isr::OVW);
    EXPECT_EQ(board->peek_register(0, reg::NCR), 8);
    EXPECT_FALSE(board->transmitting_planned_fault());
    wr(reg::ISR, 0xFF);
    // TPSR and the byte count still hold their values, so the command alone starts the same frame
    // again.
    wr(reg::CR, 0x26);
    EXPECT_TRUE(board->transmitting());
    EXPECT_FALSE(board->transmitting_planned_fault()) << "the next one took nothing";
}

TEST_F(Faults, TsrWithoutPtxStillRaisesPtxAndSendsTheFrame)
{
    board->faults().clear_tsr_ptx(1);
    transmit_slot(60);
    EXPECT_EQ(rd(reg::ISR), isr::PTX);
    // The two PTX bits part here: the one in ISR reports the end of the send, while the one in TSR
    // is missing although the frame went out.
    EXPECT_EQ(rd(reg::TSR) & tsr::PTX, 0);
    EXPECT_EQ(board->transmitted().size(), 1u);
}

TEST_F(Faults, ForcedOverwriteHitsTheNextStoredFrame)
{
    board->faults().force_overwrite();
    board->receive_from_wire(frame_to({0x00, 0x00, 0xC0, 0, 0, 1}, 64));  // filtered: not this one
    board->receive_from_wire(frame_to(kStation, 64));
    EXPECT_EQ(rd(reg::ISR), isr::OVW | isr::RXE);
    EXPECT_TRUE(board->ring_overflowed());
    // CURR has not moved, so the frame was dropped, and the missed tally counts it once. The
    // filtered frame neither used up the fault nor added to the tally.
    EXPECT_EQ(regs().curr, kFirst + 1);
    EXPECT_EQ(rd(reg::CNTR2), 1);
}

TEST_F(Faults, TallyOverflowSetsTheTopBitAndCntAtOnce)
{
    // Reading the tally clears it, so the value below comes from the fault alone.
    rd(reg::CNTR2);
    board->faults().overflow_tally(Tally::Missed);
    EXPECT_EQ(regs().isr & isr::CNT, isr::CNT);
    EXPECT_EQ(rd(reg::CNTR2), 0x80);
}

TEST_F(Faults, CrcAndAlignmentErrorsAreCountedNotStored)
{
    // With both plans pending, the CRC error takes the first frame and the alignment error the
    // second.
    board->faults().crc_errors(1);
    board->faults().alignment_errors(1);
    board->receive_from_wire(frame_to(kStation, 64));
    EXPECT_EQ(board->peek_register(0, reg::RSR), rsr::CRC);
    board->receive_from_wire(frame_to(kStation, 64));
    EXPECT_EQ(board->peek_register(0, reg::RSR), rsr::FAE | rsr::CRC) << "an alignment error is a CRC error too";
    board->receive_from_wire(frame_to(kStation, 64));
    EXPECT_EQ(rd(reg::ISR), isr::RXE | isr::PRX);
    // The alignment error shows CRC in its status too, yet it counts only in CNTR0; CNTR1 holds
    // just the pure CRC error.
    EXPECT_EQ(rd(reg::CNTR0), 1);
    EXPECT_EQ(rd(reg::CNTR1), 1);
    EXPECT_EQ(regs().curr, kFirst + 2) << "only the third frame is stored";
}

// With RCR.SEP the errored frames are stored too, their status in the
// header, behind RXE and without PRX.
TEST_F(Faults, SaveErroredPacketsStoresThemWithTheirStatus)
{
    start_ring(kFirst, kStop, rcr::SEP);
    board->faults().crc_errors(1);
    board->faults().alignment_errors(1);
    auto frame = frame_to(kStation, 64);
    board->receive_from_wire(frame);
    board->receive_from_wire(frame);
    EXPECT_EQ(rd(reg::ISR), isr::RXE);
    EXPECT_EQ(header_at(kFirst + 1), (std::vector<uint8_t>{rsr::CRC, kFirst + 2, 68, 0}));
    EXPECT_EQ(header_at(kFirst + 2), (std::vector<uint8_t>{rsr::FAE | rsr::CRC, kFirst + 3, 68, 0}));
    EXPECT_EQ(board->peek_memory((kFirst + 1) * 256u + 4, frame.size()), frame);
    // Being stored does not make a frame received: this counter leaves out both errored frames,
    // though they moved the ring on by a page each.
    EXPECT_EQ(board->counters().frames_received, 0u);
    EXPECT_EQ(rd(reg::CNTR0), 1);
    EXPECT_EQ(rd(reg::CNTR1), 1);
    board->receive_from_wire(frame);
    EXPECT_EQ(header_at(kFirst + 3)[0], rsr::PRX) << "a good frame is stored as ever";
    expect_clean();
}

} // namespace
} // namespace vornix::board::test
