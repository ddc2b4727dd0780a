// The controller's register file through the port window: reset state,
// page switching, the command register, ISR/IMR and the IRQ line, tally counters.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

using Registers = BoardFixture;

TEST_F(Registers, PowerUpStateIsStoppedWithRstAndNoInterrupt)
{
    // 0x21 is stop together with the remote abort bit, on page 0.
    EXPECT_EQ(rd(reg::CR), 0x21);
    EXPECT_EQ(rd(reg::ISR), isr::RST);
    EXPECT_FALSE(board->irq());
    EXPECT_TRUE(board->stopped());
    expect_clean();
}

// writes go to CR in order from power-up, where the controller is stopped with RST set. The other
// fields are what CR, the run state and RST must show after the last write.
struct CommandCase {
    const char* name;
    std::vector<uint8_t> writes;
    uint8_t reads_back;
    bool stopped;
    bool rst;
};

class CommandRegister : public BoardFixture, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandRegister, ReadsBackPageRemoteFieldAndRunState)
{
    for (uint8_t v : GetParam().writes) {
        wr(reg::CR, v);
    }
    // The register is peeked on page 0, so the check does not depend on which page the writes left
    // selected.
    EXPECT_EQ(board->peek_register(0, reg::CR), GetParam().reads_back);
    EXPECT_EQ(board->stopped(), GetParam().stopped);
    EXPECT_EQ((regs().isr & isr::RST) != 0, GetParam().rst);
}

// CR does not simply return the last value written. 0x00 carries no command and reads back as 0x02
// on a running controller, and 0x23 reads back as 0x21 because stop wins.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandRegister,
    ::testing::Values(CommandCase{"StartClearsRst", {0x22}, 0x22, false, false},
                      CommandCase{"StopAfterStartSetsRst", {0x22, 0x21}, 0x21, true, true},
                      CommandCase{"StopWithoutAbort", {0x22, 0x01}, 0x01, true, true},
                      CommandCase{"PageOneWhileRunning", {0x22, 0x62}, 0x62, false, false},
                      CommandCase{"PageOneWhileStopped", {0x61}, 0x61, true, true},
                      CommandCase{"NoCommandKeepsRunning", {0x22, 0x00}, 0x02, false, false},
                      CommandCase{"StopWinsOverStart", {0x23}, 0x21, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registers, PageOneWritesReachParCurrAndMarNotPageZeroRegisters)
{
    wr(reg::CR, 0x21);
    // These give the page 0 registers known values first. The page 1 writes below use the same
    // offsets, so a write that reached the wrong page would change one of them.
    wr(reg::RCR, 0x04);
    wr(reg::TCR, 0x02);
    wr(reg::DCR, 0x49);
    wr(reg::IMR, 0x1B);
    wr(reg::CR, 0x61);
    for (uint32_t off = 0x01; off <= 0x0F; off++) {
        // The value repeats the offset in its low digit, so a misplaced byte shows where it came
        // from: CURR at offset 7 must hold 0xA7.
        wr(off, static_cast<uint8_t>(0xA0 + off));
    }
    wr(reg::CR, 0x21);
    EXPECT_EQ(regs().par, (std::array<uint8_t, 6>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    EXPECT_EQ(regs().curr, 0xA7);
    EXPECT_EQ(regs().mar, (std::array<uint8_t, 8>{0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}));
    EXPECT_EQ(regs().rsar, 0);
    EXPECT_EQ(regs().rbcr, 0);
    EXPECT_EQ(regs().rcr, 0x04);
    EXPECT_EQ(regs().tcr, 0x02);
    EXPECT_EQ(regs().dcr, 0x49);
    EXPECT_EQ(regs().imr, 0x1B);
    EXPECT_EQ(regs().pstart, 0);
    // Page 1 reads CURR; back on page 0 the same offset is ISR.
    wr(reg::CR, 0x62);
    EXPECT_EQ(rd(reg::CURR), 0xA7);
    wr(reg::CR, 0x22);
    // Zero rather than 0xA7 shows that page 0 is back, and the start in 0x62 has cleared RST.
    EXPECT_EQ(rd(reg::ISR), 0x00);
    expect_clean();
}

TEST_F(Registers, IsrClearsBitsWrittenAsOneAndDrivesTheLineThroughImr)
{
    start_ring(0x4C, 0x80);
    auto frame = frame_to(kStation, 60);
    board->receive_from_wire(frame);  // PRX
    board->faults().overflow_tally(Tally::Crc);  // CNT, not in the mask
    EXPECT_EQ(rd(reg::ISR), isr::PRX | isr::CNT);
    EXPECT_TRUE(board->irq());

    // The mask gates the line but leaves the status alone, so unmasking CNT raises the line again
    // for a bit that was already pending.
    wr(reg::IMR, 0x00);
    EXPECT_FALSE(board->irq());
    wr(reg::IMR, isr::CNT);
    EXPECT_TRUE(board->irq());

    wr(reg::ISR, isr::CNT);  // clears only CNT
    EXPECT_EQ(rd(reg::ISR), isr::PRX);
    // PRX is still pending, but the mask holds CNT alone, so the line drops.
    EXPECT_FALSE(board->irq());
    wr(reg::IMR, 0xFF);
    EXPECT_TRUE(board->irq());
    wr(reg::ISR, 0xFF);
    EXPECT_EQ(rd(reg::ISR), 0x00);
    EXPECT_FALSE(board->irq());
}

TEST_F(Registers, RstNeverInterruptsAndOnlyAStartClearsIt)
{
    wr(reg::IMR, 0xFF);
    EXPECT_EQ(rd(reg::ISR), isr::RST);
    EXPECT_FALSE(board->irq());
    // Writing ones clears the other ISR bits, but RST stays until the start below.
    wr(reg::ISR, 0xFF);
    EXPECT_EQ(rd(reg::ISR), isr::RST);
    wr(reg::CR, 0x22);
    EXPECT_EQ(rd(reg::ISR), 0x00);
}

TEST_F(Registers, TallyCountersCountClearOnReadRaiseCntAtTopBitAndStopAt192)
{
    start_ring(0x4C, 0x80);
    // Damages the next 127 frames, which takes the counter to 0x7F, one short of its top bit.
    board->faults().crc_errors(0x7F);
    auto frame = frame_to(kStation, 60);
    for (int i = 0; i < 0x7F; i++) {
        board->receive_from_wire(frame);
    }
    EXPECT_EQ(rd(reg::ISR) & isr::CNT, 0);
    // The first of these two makes the count 0x80 and raises CNT. The second makes it 0x81 and
    // must not raise it again.
    board->faults().crc_errors(2);
    board->receive_from_wire(frame);
    EXPECT_EQ(rd(reg::ISR) & isr::CNT, isr::CNT);
    wr(reg::ISR, isr::CNT);
    board->receive_from_wire(frame);
    EXPECT_EQ(rd(reg::ISR) & isr::CNT, 0) << "CNT rises once, when the top bit becomes set";
    EXPECT_EQ(rd(reg::CNTR1), 0x81);
    EXPECT_EQ(rd(reg::CNTR1), 0x00);  // cleared by the read

    board->faults().alignment_errors(300);
    for (int i = 0; i < 300; i++) {
        board->receive_from_wire(frame);
    }
    // 300 errors stop at 0xC0, which is 192, and do not wrap around.
    EXPECT_EQ(rd(reg::CNTR0), 0xC0);
    // Damaged frames are tallied by their error and not also as missed.
    EXPECT_EQ(rd(reg::CNTR2), 0x00);
    expect_clean();
}

TEST_F(Registers, PageTwoShowsTheWriteOnlyRegisters)
{
    // AB gives RCR a value other than zero, so reading it back on page 2 proves something. The DCR
    // and IMR values checked below come from start_ring.
    start_ring(0x4C, 0x80, rcr::AB);
    EXPECT_EQ(board->peek_register(2, reg::PSTART), 0x4C);
    EXPECT_EQ(board->peek_register(2, reg::PSTOP), 0x80);
    EXPECT_EQ(board->peek_register(2, reg::RCR), rcr::AB);
    EXPECT_EQ(board->peek_register(2, reg::DCR), 0x49);
    EXPECT_EQ(board->peek_register(2, reg::IMR), 0x1B);
}

} // namespace
} // namespace vornix::board::test
