// The remote DMA and the data port: byte and word transfers, the read's
// prefetch moving CRDA at the command, RDC, odd counts and odd starts in
// word mode, wrapping at PSTOP, abort, and the card's memory map.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

using RemoteDmaTest = BoardFixture;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(seed + 31 * i);
    }
    return v;
}

TEST_F(RemoteDmaTest, ByteModeWriteAndReadMoveOneByteEachAndRaiseRdcAtTheEnd)
{
    start_ring(0x4C, 0x80, 0, false);
    auto data = pattern(5, 3);
    remote_write(0x4001, data);
    EXPECT_EQ(board->peek_memory(0x4001, 5), data);
    EXPECT_EQ(board->peek_memory(0x4000), 0x00);
    EXPECT_EQ(board->peek_memory(0x4006), 0x00);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC);

    wr(reg::ISR, isr::RDC);
    set_remote(0x4001, 5);
    wr(reg::CR, 0x0A);
    // The first byte is fetched with the command: CRDA is past it already.
    EXPECT_EQ(rd(reg::CRDA0), 0x02);
    EXPECT_EQ(rd(reg::CRDA1), 0x40);
    std::vector<uint8_t> got;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(rd(reg::ISR) & isr::RDC, 0) << "RDC before the count ran out, byte " << i;
        got.push_back(rd(reg::DATA));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(rd(reg::CRDA0), 0x06);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC);
    expect_clean();
}

TEST_F(RemoteDmaTest, WordModeCarriesTheLowerAddressInBitsZeroToSeven)
{
    start_ring(0x4C, 0x80);
    set_remote(0x4000, 4);
    wr(reg::CR, 0x12);
    wrw(reg::DATA, 0x2211);
    wrw(reg::DATA, 0x4433);
    EXPECT_EQ(board->peek_memory(0x4000, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    set_remote(0x4000, 4);
    wr(reg::CR, 0x0A);
    EXPECT_EQ(rd(reg::CRDA0), 0x02) << "the first word is fetched with the command";
    EXPECT_EQ(rdw(reg::DATA), 0x2211);
    EXPECT_EQ(rd(reg::CRDA0), 0x04) << "and each read fetches the next";
    EXPECT_EQ(rdw(reg::DATA), 0x4433);
    EXPECT_EQ(rd(reg::CRDA0), 0x04) << "nothing is fetched past the count";
    expect_clean();
}

// The word bus moves whole words: an odd count also writes the byte
// after the last one, and reads a whole last word.
TEST_F(RemoteDmaTest, WordModeOddCountMovesTheByteAfterTheLast)
{
    start_ring(0x4C, 0x80);
    board->poke_memory(0x4000, pattern(6, 0x10));
    set_remote(0x4000, 3);
    wr(reg::CR, 0x12);
    wrw(reg::DATA, 0xBBAA);
    wrw(reg::DATA, 0xDDCC);
    EXPECT_EQ(board->peek_memory(0x4000, 5), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, pattern(6, 0x10)[4]}));
    EXPECT_EQ(regs().crda, 0x4004);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC);

    set_remote(0x4000, 3);
    wr(reg::CR, 0x0A);
    rdw(reg::DATA);
    EXPECT_EQ(rdw(reg::DATA), 0xDDCC);
    EXPECT_EQ(regs().crda, 0x4004);
    EXPECT_EQ(regs().dma, RemoteDma::Idle);
    expect_clean();
}

// The engine cannot address a lone odd byte in word mode: an odd start
// is flagged, and the transfer runs from the word below it.
TEST_F(RemoteDmaTest, OddStartInWordModeIsFlaggedAndMovesTheWordBelow)
{
    start_ring(0x4C, 0x80);
    board->poke_memory(0x4000, pattern(4, 0x20));
    set_remote(0x4001, 2);
    wr(reg::CR, 0x12);
    wrw(reg::DATA, 0x2211);
    EXPECT_EQ(board->peek_memory(0x4000, 3), (std::vector<uint8_t>{0x11, 0x22, pattern(4, 0x20)[2]}));
    EXPECT_EQ(board->rules().count(Rule::RemoteDmaOddStartWordMode), 1u);

    board->rules().clear();
    start_ring(0x4C, 0x80, 0, /*word_wide=*/false);
    remote_write(0x4001, {0x33});
    EXPECT_EQ(board->peek_memory(0x4001), 0x33) << "byte mode addresses every byte";
    expect_clean();
}

TEST_F(RemoteDmaTest, ByteReadInWordModeMovesAWordAndReturnsItsLowerByte)
{
    wr(reg::CR, 0x21);
    wr(reg::DCR, 0x01);
    set_remote(0, 12);
    wr(reg::CR, 0x0A);
    MacAddress got{};
    for (auto& b : got) {
        b = rd(reg::DATA);
    }
    EXPECT_EQ(got, kStation);
    EXPECT_EQ(regs().crda, 12);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC);
    expect_clean();
}

TEST_F(RemoteDmaTest, AddressesWrapFromPstopToPstart)
{
    start_ring(0x4C, 0x80);
    board->poke_memory(0x7FFE, std::vector<uint8_t>{1, 2});
    board->poke_memory(0x4C00, std::vector<uint8_t>{3, 4});
    EXPECT_EQ(remote_read(0x7FFE, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(regs().crda, 0x4C02);

    remote_write(0x7FFE, {9, 8, 7, 6});
    EXPECT_EQ(board->peek_memory(0x7FFE, 2), (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(board->peek_memory(0x4C00, 2), (std::vector<uint8_t>{7, 6}));
    expect_clean();
}

TEST_F(RemoteDmaTest, CountOfZeroCompletesAtOnce)
{
    start_ring(0x4C, 0x80);
    for (uint8_t command : {uint8_t{0x0A}, uint8_t{0x12}}) {
        wr(reg::ISR, 0xFF);
        set_remote(0x4000, 0);
        wr(reg::CR, command);
        EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC) << "command " << int(command);
        EXPECT_EQ(regs().dma, RemoteDma::Idle);
    }
    expect_clean();
}

TEST_F(RemoteDmaTest, AbortEndsTheTransferAndFurtherDataAccessIsAViolation)
{
    start_ring(0x4C, 0x80);
    set_remote(0x4000, 8);
    wr(reg::CR, 0x0A);
    rdw(reg::DATA);
    wr(reg::CR, 0x22);
    EXPECT_EQ(regs().dma, RemoteDma::Idle);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, 0);
    EXPECT_EQ(rdw(reg::DATA), 0xFFFF);
    EXPECT_EQ(regs().crda, 0x4004) << "the word after the one taken was fetched already";
    EXPECT_EQ(board->rules().count(Rule::DataPortWithoutDma), 1u);
    EXPECT_EQ(board->rules().count(Rule::RemoteAbortWithBytesLeft), 1u);
}

TEST_F(RemoteDmaTest, UnmappedCardAddressesFloatAndThePromIsReadOnly)
{
    BoardConfig config;
    config.ram = {{0x0400, 0x0400}, {0x2000, 0x0400}};  // a hole between them
    make(config);
    start_ring(0x04, 0x06);
    remote_write(0x0000, {1, 2});
    remote_write(0x07FE, {5, 6, 7, 8});
    remote_write(0x2000, {9, 10});
    EXPECT_EQ(remote_read(0x0000, 2), (std::vector<uint8_t>{kStation[0], kStation[0]}));
    EXPECT_EQ(remote_read(0x07FE, 4), (std::vector<uint8_t>{5, 6, 0xFF, 0xFF}));
    EXPECT_EQ(remote_read(0x1FFE, 4), (std::vector<uint8_t>{0xFF, 0xFF, 9, 10}));
    expect_clean();
}

} // namespace
} // namespace vornix::board::test
