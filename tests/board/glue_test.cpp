// Board glue: the station PROM image, the reset port, PC Card I/O gating
// through the option register, and the trace mnemonics.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

using Glue = BoardFixture;

// Selects byte-wide transfers whatever the slot, then reads 32 bytes from remote address 0, one
// port read each. The controller stays stopped throughout, so a board fresh from make() will do.
std::vector<uint8_t> read_prom_bytewise(BoardFixture& f)
{
    f.wr(reg::CR, 0x21);
    f.wr(reg::DCR, 0x48);
    f.set_remote(0, 32);
    f.wr(reg::CR, 0x0A);
    std::vector<uint8_t> prom;
    for (int i = 0; i < 32; i++) {
        prom.push_back(f.rd(reg::DATA));
    }
    return prom;
}

TEST_F(Glue, PromDoublesTheStationAddressAndCarriesTheWidthSignature)
{
    for (bool wide : {true, false}) {
        BoardConfig config;
        config.slot_16bit = wide;
        make(config);
        // Each address byte appears twice in a row: the 0xC0 at index 2 of the station address is
        // found at 4 and 5. Bytes 12 to 15 are left unchecked.
        std::vector<uint8_t> prom = read_prom_bytewise(*this);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(prom[2 * i], kStation[i]);
            EXPECT_EQ(prom[2 * i + 1], kStation[i]);
        }
        for (int i = 16; i < 32; i++) {
            EXPECT_EQ(prom[i], wide ? 'W' : 'B') << "byte " << i;
        }
        expect_clean();
    }
}

TEST_F(Glue, RawPromImageIsServedAsGiven)
{
    // The image runs from 0x80 to 0x9F, with no doubled bytes and no signature, so the compare
    // fails if the board puts anything of its own into it.
    BoardConfig config;
    for (int i = 0; i < 32; i++) {
        config.prom.push_back(static_cast<uint8_t>(0x80 + i));
    }
    make(config);
    EXPECT_EQ(read_prom_bytewise(*this), config.prom);
}

TEST_F(Glue, ResetPortResetsTheControllerOnAReadThenAWrite)
{
    // Starts the controller first, so that stopped() can tell a reset from the state a new board
    // is in, and sets IMR to a value the reset has to clear.
    start_ring(0x4C, 0x80, rcr::AB);
    wr(reg::RESET, 0xFF);  // a write alone does nothing
    EXPECT_FALSE(board->stopped());

    rd(reg::RESET);
    EXPECT_FALSE(board->stopped());
    wr(reg::RESET, 0xFF);
    EXPECT_TRUE(board->stopped());
    EXPECT_EQ(rd(reg::CR), 0x21);
    EXPECT_EQ(rd(reg::ISR), isr::RST);
    EXPECT_EQ(regs().imr, 0x00);
    EXPECT_EQ(regs().tcr & tcr::LB_MASK, tcr::LB_INTERNAL) << "a reset selects internal loopback";
    EXPECT_FALSE(board->irq());
    expect_clean();
}

struct OptionCase {
    uint32_t io_base;
    uint8_t option;
};

class PcCardOption : public BoardFixture, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(PcCardOption, IoAnswersOnlyOnceTheOptionRegisterHoldsTheValueForItsBase)
{
    BoardConfig config;
    config.form = BoardForm::PcCard;
    config.io_base = GetParam().io_base;
    // make() maps at kBase only, so the swap is done by hand here in the same order: unmap,
    // replace, map at the base under test.
    bus.unmap(kBase);
    board = std::make_unique<Board>(clock, config);
    uint32_t base = GetParam().io_base;
    bus.map(base, reg::PORT_COUNT, *board);
    ASSERT_EQ(board->attribute_memory().size(), 0x1000u);

    EXPECT_EQ(bus.read8(base + reg::CR), 0xFF);
    bus.write8(base + reg::IMR, 0x1B);
    // A value that belongs to another base does not open this one: at 0x300 the card wants 0x20,
    // and 0x21 is the value for 0x320.
    board->attribute_memory()[kPcCardOptionRegister] = static_cast<uint8_t>(GetParam().option + 1);
    EXPECT_EQ(bus.read8(base + reg::CR), 0xFF);

    board->attribute_memory()[kPcCardOptionRegister] = GetParam().option;
    EXPECT_TRUE(board->io_enabled());
    EXPECT_EQ(bus.read8(base + reg::CR), 0x21);
    EXPECT_EQ(board->registers().imr, 0x00) << "writes before the option byte are lost";

    // A controller reset leaves the option byte alone, so the card still answers afterwards
    // without being enabled again.
    bus.read8(base + reg::RESET);
    bus.write8(base + reg::RESET, 0xFF);
    EXPECT_EQ(board->attribute_read(kPcCardOptionRegister), GetParam().option);
    EXPECT_EQ(bus.read8(base + reg::CR), 0x21);
    expect_clean();
}

// The option value goes up by one for each 0x20 of base: 0x360 is three steps above 0x300, which
// gives 0x23.
INSTANTIATE_TEST_SUITE_P(Bases, PcCardOption,
                         ::testing::Values(OptionCase{0x300, 0x20}, OptionCase{0x320, 0x21}, OptionCase{0x340, 0x22},
                                           OptionCase{0x360, 0x23}));

// The host writes the option byte straight into attribute memory, with no
// port access: a word written after the card's I/O went off is lost even in
// the middle of a remote write, and the transfer goes on once it is back.
TEST_F(Glue, PcCardWordWritesAreLostWhileTheOptionByteIsClearedMidTransfer)
{
    BoardConfig config;
    config.form = BoardForm::PcCard;
    make(config);
    uint8_t& option = board->attribute_memory()[kPcCardOptionRegister];
    // Must come before start_ring, whose port writes would otherwise be lost.
    option = 0x20;
    start_ring(0x46, 0x80);
    wr(reg::CR, 0x22);
    set_remote(0x4000, 16);
    wr(reg::CR, 0x12);
    for (uint16_t i = 0; i < 3; i++) {
        wrw(reg::DATA, static_cast<uint16_t>(0x1111 * (i + 1)));
    }
    // Three words have filled 0x4000 to 0x4005. The lost word neither moves CRDA on from 0x4006
    // nor changes the memory there.
    option = 0x00;
    wrw(reg::DATA, 0xDEAD);
    EXPECT_EQ(regs().crda, 0x4006);
    EXPECT_EQ(board->peek_memory(0x4006), 0x00);
    option = 0x20;
    for (uint16_t i = 3; i < 8; i++) {
        wrw(reg::DATA, static_cast<uint16_t>(0x1111 * (i + 1)));
    }
    // Word i has both bytes equal to 0x11 * (i + 1), so word 3 is 0x44 0x44. All eight are in
    // place and CRDA ends at 0x4010: the lost word did not use up any of the 16 bytes, and RDC
    // rises only with the eighth one stored.
    for (uint16_t i = 0; i < 8; i++) {
        EXPECT_EQ(board->peek_memory(0x4000 + 2 * i, 2), std::vector<uint8_t>(2, static_cast<uint8_t>(0x11 * (i + 1))));
    }
    EXPECT_EQ(regs().crda, 0x4010);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC);
}

TEST_F(Glue, IsaAndMicroChannelBoardsAnswerAtOnceAndHaveNoAttributeMemory)
{
    for (BoardForm form : {BoardForm::Isa, BoardForm::MicroChannel}) {
        BoardConfig config;
        config.form = form;
        make(config);
        EXPECT_TRUE(board->attribute_memory().empty());
        EXPECT_EQ(rd(reg::CR), 0x21);
    }
}

TEST_F(Glue, DescribeNamesTheRegisterForPageAndDirection)
{
    struct Case {
        uint8_t cr;
        uint32_t offset;
        bool write;
        int page;
        const char* name;
    };
    // Offset 0x04 on page 0 is TSR when read and TPSR when written, so the direction matters as
    // much as the page. The data and reset ports lie outside the paged registers and report page
    // -1.
    for (const Case& c : {Case{0x21, 0x04, false, 0, "TSR"}, Case{0x21, 0x04, true, 0, "TPSR"},
                          Case{0x21, 0x08, false, 0, "CRDA0"}, Case{0x21, 0x08, true, 0, "RSAR0"},
                          Case{0x21, 0x0F, true, 0, "IMR"}, Case{0x61, 0x07, false, 1, "CURR"},
                          Case{0x61, 0x01, true, 1, "PAR0"}, Case{0x61, 0x0F, true, 1, "MAR7"},
                          Case{0x61, 0x10, false, -1, "DATA"}, Case{0x21, 0x1F, true, -1, "RESET"}}) {
        // The page comes from the controller's state, so CR is written before each question.
        wr(reg::CR, c.cr);
        hal::PortInfo info = board->describe(c.offset, c.write);
        EXPECT_EQ(info.page, c.page) << c.name;
        EXPECT_STREQ(info.mnemonic, c.name);
    }
}

TEST_F(Glue, TraceRecordsCarryTheBoardsMnemonics)
{
    bus.set_trace(true);
    wr(reg::CR, 0x61);
    wr(reg::CURR, 0x4D);
    wr(reg::CR, 0x21);
    rd(reg::ISR);
    ASSERT_EQ(bus.trace().size(), 4u);
    EXPECT_STREQ(bus.trace()[1].mnemonic, "CURR");
    // The page is the one in force at the time of the access, although page 0 is selected again
    // before the trace is looked at.
    EXPECT_EQ(bus.trace()[1].page, 1);
    EXPECT_STREQ(bus.trace()[3].mnemonic, "ISR");
    // Nothing has cleared ISR since the board was made, so RST is still set.
    EXPECT_EQ(bus.trace()[3].value, isr::RST);
}

} // namespace
} // namespace vornix::board::test
