// The rule checker: every kind of access the driver must never make is
// recorded once, with its offset and page, and the driver's own sequences
// (bring-up, setup, copies, the receive pass) record nothing.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

// One row of the table: act runs on a started board and must cause exactly one violation, so its
// preparatory steps have to be quiet. The offset and page are those of the offending access, so a
// bad command is reported at CR.
struct RuleCase {
    const char* name;
    bool slot_16bit;
    std::function<void(BoardFixture&)> act;
    Rule rule;
    uint32_t offset;
    int page;
};

class Rules : public BoardFixture, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(Rules, RecordsTheViolationOnceWithWhereItHappened)
{
    BoardConfig config;
    config.slot_16bit = GetParam().slot_16bit;
    make(config);
    start_ring(0x4C, 0x80, 0, config.slot_16bit);
    // Whatever make() and start_ring() recorded is dropped here, so the total below counts only
    // what act did.
    board->rules().clear();
    GetParam().act(*this);
    // This has to be an ASSERT: with nothing recorded, the [0] below would read past the end.
    ASSERT_EQ(board->rules().total(), 1u) << board->rules().summary();
    const Violation& v = board->rules().violations()[0];
    EXPECT_EQ(v.rule, GetParam().rule);
    EXPECT_EQ(v.offset, GetParam().offset);
    EXPECT_EQ(v.page, GetParam().page);
    EXPECT_FALSE(v.description.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Rules,
    ::testing::Values(
        RuleCase{"SelectingPage2", true, [](auto& f) { f.wr(reg::CR, 0xA2); }, Rule::RegisterPage2, reg::CR, 0},
        RuleCase{"SelectingPage3", true, [](auto& f) { f.wr(reg::CR, 0xE1); }, Rule::RegisterPage2, reg::CR, 0},
        RuleCase{"ReadOfOffset0x11", true, [](auto& f) { f.rd(0x11); }, Rule::ReservedOffset, 0x11, 0},
        RuleCase{"WriteOfOffset0x1E", true, [](auto& f) { f.wr(0x1E, 0); }, Rule::ReservedOffset, 0x1E, 0},
        RuleCase{"DataPortWithNoDmaStarted", true, [](auto& f) { f.rdw(reg::DATA); }, Rule::DataPortWithoutDma,
                 reg::DATA, 0},
        RuleCase{"DataPortAfterTheCountRanOut", true,
                 [](auto& f) {
                     // The helper reads both bytes of the count, leaving nothing for the extra
                     // word read that follows.
                     f.remote_read(0x4000, 2);
                     f.rdw(reg::DATA);
                 },
                 Rule::DataPortWithoutDma, reg::DATA, 0},
        RuleCase{"DataPortReadDuringARemoteWrite", true,
                 [](auto& f) {
                     // A transfer is running with two bytes still to go, so only its direction
                     // makes the read wrong.
                     f.set_remote(0x4000, 2);
                     f.wr(reg::CR, 0x12);
                     f.rdw(reg::DATA);
                 },
                 Rule::DataPortWithoutDma, reg::DATA, 0},
        RuleCase{"WordAccessInAnEightBitSlot", false,
                 [](auto& f) {
                     // The remote read is started with enough count for one word, which leaves the
                     // access width as the only fault.
                     f.set_remote(0x4000, 2);
                     f.wr(reg::CR, 0x0A);
                     f.rdw(reg::DATA);
                 },
                 Rule::WordAccessInByteSlot, reg::DATA, 0},
        RuleCase{"WordAccessToIsr", true, [](auto& f) { f.rdw(reg::ISR); }, Rule::WordAccessToByteRegister, reg::ISR,
                 0},
        RuleCase{"WordDataAccessWhileByteWide", true,
                 [](auto& f) {
                     // DCR is changed with the controller stopped, then it is started again. The
                     // slot stays 16 bits wide, so the violation comes from the DCR mode and not
                     // from the slot, unlike the case above.
                     f.wr(reg::CR, 0x21);
                     f.wr(reg::DCR, 0x48);
                     f.wr(reg::CR, 0x22);
                     f.set_remote(0x4000, 2);
                     f.wr(reg::CR, 0x0A);
                     f.rdw(reg::DATA);
                 },
                 Rule::DataPortWordInByteMode, reg::DATA, 0},
        RuleCase{"ReadOfBnry", true, [](auto& f) { f.rd(reg::BNRY); }, Rule::UnusedRegisterRead, reg::BNRY, 0},
        RuleCase{"ReadOfRsr", true, [](auto& f) { f.rd(reg::RSR); }, Rule::UnusedRegisterRead, reg::RSR, 0},
        RuleCase{"ReadOfPar0", true,
                 [](auto& f) {
                     // The violation keeps the page selected when PAR0 was read, hence 1, although
                     // page 0 is selected again before the check.
                     f.wr(reg::CR, 0x62);
                     f.rd(reg::PAR0);
                     f.wr(reg::CR, 0x22);
                 },
                 Rule::UnusedRegisterRead, reg::PAR0, 1},
        RuleCase{"SendPacketCommand", true, [](auto& f) { f.wr(reg::CR, 0x1A); }, Rule::UnmodelledCommand, reg::CR,
                 0},
        RuleCase{"TransmitInLoopback", true,
                 [](auto& f) {
                     f.wr(reg::TCR, 0x02);
                     // A length of 60 is the shortest that the length rule accepts, so loopback is
                     // the only violation when CR starts the frame.
                     f.wr(reg::TBCR0, 60);
                     f.wr(reg::CR, 0x26);
                 },
                 Rule::TransmitInLoopback, reg::CR, 0}),
    [](const auto& info) { return std::string(info.param.name); });

using RuleChecks = BoardFixture;

// Hands a violation straight to record(), so this covers counting, the summary text and the stored
// page, not the detection of an access.
TEST_F(RuleChecks, MachineRecordsIsrOnPage1ThroughTheChecker)
{
    // Selects page 1; current_page() below then supplies the 1 that both later checks expect.
    wr(reg::CR, 0x61);
    board->rules().record({clock.now(), reg::IMR, board->current_page(), Rule::IsrOnPage1, "IMR write would hit MAR7"});
    ASSERT_EQ(board->rules().count(Rule::IsrOnPage1), 1u);
    EXPECT_NE(board->rules().summary().find("page 1"), std::string::npos);
    EXPECT_EQ(board->rules().violations()[0].page, 1);
}

// The driver's register sequences, replayed by hand: none may be flagged.
TEST_F(RuleChecks, DriverSequencesRecordNothing)
{
    // Presence check, first configuration, slot test with the PROM read.
    wr(reg::IMR, 0);
    wr(reg::CR, 0x21);
    rd(reg::CR);
    wr(reg::DCR, 0x50);
    wr(reg::RCR, 0x20);
    wr(reg::CR, 0x41);
    // CURR is reachable only on page 1; on page 0 the same offset is ISR, so the page switches on
    // either side matter.
    wr(reg::CURR, 0x04);
    wr(reg::CR, 0x01);
    rd(reg::CR);
    wr(reg::RBCR0, 0x37);
    // This remote read is abandoned by the reset without one data access, and that must pass
    // unflagged.
    wr(reg::CR, 0x0A);
    rd(reg::RESET);
    wr(reg::RESET, 0xFF);
    wr(reg::CR, 0x21);
    wr(reg::DCR, 0x48);
    set_remote(0, 32);
    wr(reg::CR, 0x0A);
    // Byte-wide transfers take one byte per access, so 32 reads use up the count of 32 exactly;
    // one more would be a data port access without DMA.
    for (int i = 0; i < 32; i++) {
        rd(reg::DATA);
    }
    // Word-wide memory probe with the preparatory read, then the address read.
    wr(reg::DCR, 0x49);
    wr(reg::TCR, 0x02);
    wr(reg::CR, 0x22);
    wr(reg::CR, 0x00);
    set_remote(0x4000, 2);
    wr(reg::CR, 0x0A);
    rdw(reg::DATA);
    rd(reg::CRDA0);
    rd(reg::CRDA1);
    remote_write(0x4000, {0xAA, 0x55, 0xFF, 0x00});
    rd(reg::ISR);
    // Comparing the bytes shows that the write and the read back really moved data, besides going
    // unflagged.
    EXPECT_EQ(remote_read(0x4000, 4), (std::vector<uint8_t>{0xAA, 0x55, 0xFF, 0x00}));
    wr(reg::DCR, 0x01);
    set_remote(0, 12);
    wr(reg::CR, 0x0A);
    // With word-wide transfers each access uses two bytes of the count, even a byte read, so six
    // reads finish the 12.
    for (int i = 0; i < 6; i++) {
        rd(reg::DATA);
    }
    // Setup, a frame, the receive pass's reads, the counters, a transmission.
    start_ring(0x4C, 0x80, rcr::AB);
    board->receive_from_wire(frame_to(kBroadcast, 64));
    // Writing back the value just read acknowledges only the bits that were seen set.
    wr(reg::ISR, rd(reg::ISR));
    read_curr();
    // The ring starts at page 0x4C and the first frame is stored one page on, at 0x4D * 256 =
    // 0x4D00. BNRY then stays a page behind it, and is only written, since reading it is a
    // violation.
    remote_read(0x4D00, 6);
    wr(reg::BNRY, 0x4C);
    rd(reg::CNTR0);
    rd(reg::CNTR1);
    rd(reg::CNTR2);
    // The page and length are set before the command because TXP takes them when it is given. Page
    // 0x40 lies below the ring, clear of received frames.
    wr(reg::TPSR, 0x40);
    wr(reg::TBCR1, 0);
    wr(reg::TBCR0, 60);
    rd(reg::CR);
    wr(reg::CR, 0x26);
    // Lets the frame end first, since TSR is cleared when a transmission starts and holds its
    // result only afterwards.
    clock.run_next();
    rd(reg::TSR);
    expect_clean();
}

} // namespace
} // namespace vornix::board::test
