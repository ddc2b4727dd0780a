// Remote-DMA block copies, checked on the board's memory and on the bus.
#include <array>
#include <algorithm>

#include "tests/card/bus_fixture.h"

namespace vornix::test {
namespace {

// Checks CardCopyDown, which writes host bytes to card memory, and CardCopyUp, which reads them
// back, on a bare simulated board. make() fills the memory, sets the bus width, starts the
// controller and begins a trace; a test then runs a copy and compares the recorded accesses, the
// pauses taken and the memory itself. Three tests spell out whole access sequences, a table covers
// width, start parity and length, and the rest cover empty copies and the two waits that can run
// out.
constexpr uint8_t RD = CR_START_REMOTE_READ;
constexpr uint8_t WR = CR_START_REMOTE_WRITE;
// Differs from 0x00, so a test can tell memory the copy never touched from memory hit by the empty
// half of a last word.
constexpr uint8_t kFill = 0xEE;  // what card memory holds before a copy

std::vector<uint8_t> pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) {
        // The i / 15 term makes the sequence repeat every 15 bytes with no zero in it: i = 14
        // gives 0xFF, and i = 15 gives 0x110 + 1, stored as 0x11. A zero would look like the
        // padding of a half-empty word.
        bytes[i] = static_cast<uint8_t>(0x11 * (i + 1) + i / 15);
    }
    return bytes;
}

class CopyTest : public BusFixture {
protected:
    void make(bool byte_wide)
    {
        board::BoardConfig config;
        config.slot_16bit = !byte_wide;
        make_board(config);
        // 0x400 bytes from 0x4000 take in every target below; the longest copy, 300 bytes from
        // 0x4200, ends at 0x432B. Tests that poke their own bytes must do so after make(), or this
        // fill overwrites them.
        std::vector<uint8_t> fill(0x400, kFill);
        board_->poke_memory(0x4000, fill);
        // Comes last because it ends with begin_trace(), which keeps the set-up writes out of the
        // trace and the pause time.
        start_for_remote_dma(byte_wide);
    }
};

// ---- The worked examples, access by access ------------------------------------------

TEST_F(CopyTest, WordCopyDownOfFiveBytesToAnOddAddressKeepsTheByteBelow)
{
    make(false);
    board_->poke_memory(0x4200, 0x5A);
    const std::array<uint8_t, 5> b{0x11, 0x22, 0x33, 0x44, 0x55};

    EXPECT_EQ(CardCopyDown(&adapter_, 0x4201, b.data(), 5), TRUE);

    // A bus word carries the byte at the lower address in its lower half. The word at 0x4200 is
    // therefore read first and written back as 0x115A, the old 0x5A below and the new 0x11 above.
    // The four bytes left go out from 0x4202 as 0x3322 and 0x5544.
    expect_trace({
        // the word holding the byte below the target
        W8(NIC_RSAR0, 0x00), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 2), W8(NIC_RBCR1, 0), W8(NIC_CR, RD), R16(NIC_DATA_PORT),
        // preparatory read at A + 1 and the wait for CRDA
        W8(NIC_CR, 0x00), W8(NIC_RSAR0, 0x02), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 2), W8(NIC_RBCR1, 0),
        W8(NIC_CR, RD), R16(NIC_DATA_PORT), R8(NIC_CRDA0), R8(NIC_CRDA1),
        // the word written back with b0 in its upper half
        W8(NIC_RSAR0, 0x00), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 2), W8(NIC_RBCR1, 0), W8(NIC_CR, WR),
        W16(NIC_DATA_PORT, 0x115A), R8(NIC_ISR),
        // the main transfer from A + 1
        W8(NIC_CR, 0x00), W8(NIC_RSAR0, 0x02), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 2), W8(NIC_RBCR1, 0),
        W8(NIC_CR, RD), R16(NIC_DATA_PORT), R8(NIC_CRDA0), R8(NIC_CRDA1),
        W8(NIC_CR, 0x00), W8(NIC_RSAR0, 0x02), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 4), W8(NIC_RBCR1, 0),
        W8(NIC_CR, WR), W16(NIC_DATA_PORT, 0x3322), W16(NIC_DATA_PORT, 0x5544), R8(NIC_ISR),
    });
    EXPECT_EQ(paused_us(), 2u) << "one pause after each main-transfer word";
    EXPECT_EQ(board_->peek_memory(0x4200, 7), (std::vector<uint8_t>{0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, kFill}));
    expect_no_violations();
}

TEST_F(CopyTest, WordCopyDownOfOddLengthEndsWithAHalfEmptyUnpacedWord)
{
    make(false);
    const std::array<uint8_t, 5> b{0x11, 0x22, 0x33, 0x44, 0x55};

    EXPECT_EQ(CardCopyDown(&adapter_, 0x4200, b.data(), 5), TRUE);

    // The byte count stays at 5 although three words are written; the third, 0x0055, carries the
    // last byte in its lower half. Only the two full words are followed by a pause, hence 2 us.
    expect_trace({
        W8(NIC_CR, 0x00), W8(NIC_RSAR0, 0x00), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 2), W8(NIC_RBCR1, 0),
        W8(NIC_CR, RD), R16(NIC_DATA_PORT), R8(NIC_CRDA0), R8(NIC_CRDA1),
        W8(NIC_CR, 0x00), W8(NIC_RSAR0, 0x00), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 5), W8(NIC_RBCR1, 0),
        W8(NIC_CR, WR), W16(NIC_DATA_PORT, 0x2211), W16(NIC_DATA_PORT, 0x4433), W16(NIC_DATA_PORT, 0x0055),
        R8(NIC_ISR),
    });
    EXPECT_EQ(paused_us(), 2u);
    // The word bus moves the last word whole: its empty upper half lands
    // on the byte after the copy.
    EXPECT_EQ(board_->peek_memory(0x4200, 7), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x00, kFill}));
    expect_no_violations();
}

TEST_F(CopyTest, WordCopyUpOfFourBytesFromAnOddAddress)
{
    make(false);
    board_->poke_memory(0x4200, std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    std::array<uint8_t, 6> buffer{0xC5, 0xC5, 0xC5, 0xC5, 0xC5, 0xC5};

    EXPECT_EQ(CardCopyUp(&adapter_, buffer.data() + 1, 0x4201, 4), TRUE);

    // Only the upper byte of the word at 0x4200, 0xA1, is stored. Three bytes remain, rounded up
    // to a count of 4, so the last word brings 0xA4 and 0xA5; 0xA5 is dropped and the guard byte
    // in the buffer stays 0xC5.
    expect_trace({
        R8(NIC_CR), W8(NIC_CR, 0x00),
        W8(NIC_RSAR0, 0x00), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 2), W8(NIC_RBCR1, 0), W8(NIC_CR, RD),
        R16(NIC_DATA_PORT), R8(NIC_ISR),
        W8(NIC_RSAR0, 0x02), W8(NIC_RSAR1, 0x42), W8(NIC_RBCR0, 4), W8(NIC_RBCR1, 0), W8(NIC_CR, RD),
        R16(NIC_DATA_PORT), R16(NIC_DATA_PORT), R8(NIC_ISR),
    });
    EXPECT_EQ(buffer, (std::array<uint8_t, 6>{0xC5, 0xA1, 0xA2, 0xA3, 0xA4, 0xC5}));
    EXPECT_EQ(paused_us(), 0u) << "reads are not paced";
    expect_no_violations();
}

// ---- Mode, start parity and length -----------------------------------------------------

struct CopyCase {
    const char* name;
    bool byte_wide;
    uint32_t address;
    uint32_t length;
    std::vector<RemoteCommand> down;  // remote DMA commands of CardCopyDown
    // Includes the written-back word of an odd start, which takes no pause. WordOddSix writes that
    // word, then 2 full words and 1 half-empty one: 4 writes but 2 us.
    size_t data_writes;
    uint64_t paced_us;
    std::vector<RemoteCommand> up;  // and of CardCopyUp
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyCases : public CopyTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyCases, RoundTripWritesExactlyTheTargetAndReadsItBack)
{
    const CopyCase& c = GetParam();
    make(c.byte_wide);
    // Odd host addresses on both sides, with guard bytes around them.
    std::vector<uint8_t> source(c.length + 1, 0x00);
    std::vector<uint8_t> data = pattern(c.length);
    std::copy(data.begin(), data.end(), source.begin() + 1);

    ASSERT_EQ(CardCopyDown(&adapter_, c.address, source.data() + 1, c.length), TRUE);

    EXPECT_EQ(remote_commands(), c.down);
    EXPECT_EQ(data_writes().size(), c.data_writes);
    EXPECT_EQ(paused_us(), c.paced_us);
    EXPECT_EQ(board_->peek_memory(c.address, c.length), data);
    EXPECT_EQ(board_->peek_memory(c.address - 1), kFill) << "byte below the target";
    // In word mode a copy ending on an even address moves its last word
    // whole, and the word's empty upper half lands above the target.
    bool half_word_above = !c.byte_wide && (c.address + c.length) % 2 == 1;
    // Five bytes from 0x4200 give 0x4205, an odd sum, so the byte there becomes 0x00. Five from
    // 0x4201 give 0x4206, even, and the byte there keeps its fill.
    EXPECT_EQ(board_->peek_memory(c.address + c.length), half_word_above ? 0x00 : kFill) << "byte above the target";

    begin_trace();
    std::vector<uint8_t> back(c.length + 2, 0xC5);
    ASSERT_EQ(CardCopyUp(&adapter_, back.data() + 1, c.address, c.length), TRUE);

    EXPECT_EQ(remote_commands(), c.up);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.end() - 1), data);
    EXPECT_EQ(back.front(), 0xC5);
    EXPECT_EQ(back.back(), 0xC5) << "no byte stored past the end";
    EXPECT_EQ(paused_us(), 0u);
    expect_no_violations();
}

// In word mode an odd start takes its first byte separately, and the main transfer is started even
// when nothing is left, as WordOddOne shows with a count of 0. Copy down loads the true count of
// what remains, 5 in WordEvenFive, while copy up rounds it up to whole words, 6.
INSTANTIATE_TEST_SUITE_P(
    ModeParityLength, CopyCases,
    ::testing::Values(
        CopyCase{"WordEvenFour", false, 0x4200, 4, {{RD, 0x4200, 2}, {WR, 0x4200, 4}}, 2, 2, {{RD, 0x4200, 4}}},
        CopyCase{"WordEvenFive", false, 0x4200, 5, {{RD, 0x4200, 2}, {WR, 0x4200, 5}}, 3, 2, {{RD, 0x4200, 6}}},
        CopyCase{"WordOddOne",
                 false,
                 0x4201,
                 1,
                 {{RD, 0x4200, 2}, {RD, 0x4202, 2}, {WR, 0x4200, 2}, {RD, 0x4202, 2}, {WR, 0x4202, 0}},
                 1,
                 0,
                 {{RD, 0x4200, 2}, {RD, 0x4202, 0}}},
        CopyCase{"WordOddFive",
                 false,
                 0x4201,
                 5,
                 {{RD, 0x4200, 2}, {RD, 0x4202, 2}, {WR, 0x4200, 2}, {RD, 0x4202, 2}, {WR, 0x4202, 4}},
                 3,
                 2,
                 {{RD, 0x4200, 2}, {RD, 0x4202, 4}}},
        CopyCase{"WordOddSix",
                 false,
                 0x4201,
                 6,
                 {{RD, 0x4200, 2}, {RD, 0x4202, 2}, {WR, 0x4200, 2}, {RD, 0x4202, 2}, {WR, 0x4202, 5}},
                 4,
                 2,
                 {{RD, 0x4200, 2}, {RD, 0x4202, 6}}},
        CopyCase{"WordEvenLong", false, 0x4200, 300, {{RD, 0x4200, 2}, {WR, 0x4200, 300}}, 150, 150,
                 {{RD, 0x4200, 300}}},
        CopyCase{"ByteEvenFive", true, 0x4200, 5, {{RD, 0x4200, 2}, {WR, 0x4200, 5}}, 5, 5, {{RD, 0x4200, 5}}},
        // No odd-start handling on an 8-bit board: the preparatory read is at
        // the next even address, the write starts at the odd one.
        CopyCase{"ByteOddThree", true, 0x4201, 3, {{RD, 0x4202, 2}, {WR, 0x4201, 3}}, 3, 3, {{RD, 0x4201, 3}}}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// ---- Nothing to copy --------------------------------------------------------------------

TEST_F(CopyTest, LengthZeroMakesNoPortAccessInEitherMode)
{
    for (bool byte_wide : {false, true}) {
        SCOPED_TRACE(byte_wide ? "byte-wide" : "word-wide");
        // make() replaces the board and asserts that mapping the same ports succeeds, so the
        // previous board has to come off the bus first. On the first pass nothing is mapped yet.
        bus_.unmap(kIoBase);
        make(byte_wide);
        uint8_t buffer[2] = {0x77, 0x77};
        uint64_t before = bus_.access_count();

        EXPECT_EQ(CardCopyDown(&adapter_, 0x4201, buffer, 0), TRUE);
        EXPECT_EQ(CardCopyUp(&adapter_, buffer, 0x4201, 0), TRUE);

        EXPECT_EQ(bus_.access_count(), before);
        EXPECT_EQ(paused_us(), 0u);
        EXPECT_EQ(buffer[0], 0x77);
    }
}

// ---- The two waits ----------------------------------------------------------------------

struct StuckCase {
    const char* name;
    bool byte_wide;
    uint32_t address;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckCrda : public CopyTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckCrda, CopyDownFailsAfterItsBoundAndWritesNoData)
{
    const StuckCase& c = GetParam();
    make(c.byte_wide);
    board_->faults().freeze_crda();
    const std::vector<uint8_t> data = pattern(4);

    EXPECT_EQ(CardCopyDown(&adapter_, c.address, data.data(), 4), FALSE);

    EXPECT_EQ(count(false, NIC_CRDA0), static_cast<size_t>(CRDA_WAIT_READS));
    EXPECT_EQ(count(false, NIC_CRDA1), static_cast<size_t>(CRDA_WAIT_READS));
    EXPECT_EQ(paused_us(), uint64_t{CRDA_WAIT_READS} * CRDA_WAIT_PAUSE_US) << "a 1 us pause after every miss";
    // Copy down waits for CRDA before its first data write, so giving up leaves card memory
    // untouched. That holds for the odd start too, whose write-back also comes after the wait.
    EXPECT_TRUE(data_writes().empty());
    EXPECT_EQ(last_command(), CR_START_REMOTE_READ) << "left with the preparatory read";
    EXPECT_EQ(board_->peek_memory(c.address - 1, 6), std::vector<uint8_t>(6, kFill));
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Modes, StuckCrda,
                         ::testing::Values(StuckCase{"WordEven", false, 0x4200}, StuckCase{"WordOdd", false, 0x4201},
                                           StuckCase{"Byte", true, 0x4200}),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// Unlike the CRDA wait, running out of ISR reads is no failure: both copies return TRUE with the
// data moved. The even address gives one such wait per copy; an odd start makes two, as the traces
// above show, and would double the counts expected here.
TEST_F(CopyTest, RdcThatNeverComesEndsEachWaitAfterItsBoundAndTheCopiesGoOn)
{
    make(false);
    board_->faults().suppress_rdc();
    const std::vector<uint8_t> data = pattern(4);

    EXPECT_EQ(CardCopyDown(&adapter_, 0x4200, data.data(), 4), TRUE);
    EXPECT_EQ(count(false, NIC_ISR), static_cast<size_t>(RDC_WAIT_READS));
    EXPECT_EQ(paused_us(), 2 + uint64_t{RDC_WAIT_READS} * RDC_WAIT_PAUSE_US);

    begin_trace();
    std::vector<uint8_t> back(4);
    EXPECT_EQ(CardCopyUp(&adapter_, back.data(), 0x4200, 4), TRUE);
    EXPECT_EQ(count(false, NIC_ISR), static_cast<size_t>(RDC_WAIT_READS));
    EXPECT_EQ(paused_us(), uint64_t{RDC_WAIT_READS} * RDC_WAIT_PAUSE_US);
    EXPECT_EQ(back, data);
    expect_no_violations();
}

} // namespace
} // namespace vornix::test
