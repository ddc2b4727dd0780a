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

TEST_F(RemoteDmaTest, ALongWordWriteWrapsAtPstopAndGoesOnAtPstart)
{
    start_ring(0x4C, 0x70);  // RAM goes on above PSTOP
    auto data = pattern(600, 5);
    remote_write(0x6F00, data);
    EXPECT_EQ(board->peek_memory(0x6F00, 256), std::vector<uint8_t>(data.begin(), data.begin() + 256));
    EXPECT_EQ(board->peek_memory(0x4C00, 344), std::vector<uint8_t>(data.begin() + 256, data.end()));
    EXPECT_EQ(regs().crda, 0x4C00 + 344);
    EXPECT_EQ(board->peek_memory(0x7000), 0x00) << "nothing stored past PSTOP";
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC);
    // Once more from PSTART, where the ring's start is no boundary.
    remote_write(0x4C00, data);
    EXPECT_EQ(board->peek_memory(0x4C00, 600), data);
    expect_clean();
}

// A byte written amid the words of a word-mode remote write stores its
// byte and 0xFF and moves the transfer a word on; the words after it still
// wrap at PSTOP and the count still ends with RDC.
TEST_F(RemoteDmaTest, AByteAmidTheWordsOfAWordModeWriteKeepsTheWrapAndTheCount)
{
    start_ring(0x4C, 0x70);  // RAM goes on above PSTOP
    set_remote(0x6FF0, 32);
    wr(reg::CR, 0x12);
    wrw(reg::DATA, 0x0201);
    wrw(reg::DATA, 0x0403);
    wr(reg::DATA, 0x05);
    for (uint16_t w = 0x0807; w < 0x201F; w = static_cast<uint16_t>(w + 0x0202)) {
        wrw(reg::DATA, w);
    }
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, 0) << "a word left to count";
    wrw(reg::DATA, 0x201F);
    EXPECT_EQ(board->peek_memory(0x6FF0, 16), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xFF, 7, 8, 9, 10, 11, 12, 13, 14,
                                                                     15, 16}));
    EXPECT_EQ(board->peek_memory(0x4C00, 16), (std::vector<uint8_t>{17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                                                     29, 30, 31, 32}));
    EXPECT_EQ(board->peek_memory(0x7000), 0x00) << "nothing stored past PSTOP";
    EXPECT_EQ(regs().crda, 0x4C10);
    EXPECT_EQ(regs().rbcr, 0);
    EXPECT_EQ(rd(reg::ISR) & isr::RDC, isr::RDC);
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

// Words on the fast path around register accesses: a register read in
// between changes nothing, an abort ends the transfer for the next word.
TEST_F(RemoteDmaTest, AbortOfARemoteWriteStoresNoFurtherWord)
{
    start_ring(0x4C, 0x80);
    set_remote(0x4000, 64);
    wr(reg::CR, 0x12);
    wrw(reg::DATA, 0x2211);
    wrw(reg::DATA, 0x4433);
    EXPECT_EQ(rd(reg::CRDA0), 0x04);
    wrw(reg::DATA, 0x6655);
    wr(reg::CR, 0x22);
    wrw(reg::DATA, 0x8877);
    EXPECT_EQ(board->peek_memory(0x4000, 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}));
    EXPECT_EQ(regs().crda, 0x4006);
    EXPECT_EQ(regs().rbcr, 58);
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

// A string read goes to the board as runs of units when nothing watches
// each access; traced, it goes unit by unit. Both must read the same bytes,
// leave the engine in the same state and see a clock event between the
// same two units.
TEST_F(RemoteDmaTest, StringReadsAsRunsMatchReadsUnitByUnit)
{
    struct Case {
        bool word_wide;
        int width;
        uint16_t address;
        uint16_t count;   // RBCR
        uint32_t units;   // asked for by the string read
    };
    const Case cases[] = {
        {true, 16, 0x7F00, 600, 300},   // crosses PSTOP, ends with the count
        {true, 16, 0x4C10, 21, 16},     // odd count: the last word, then floating
        {true, 8, 0x7FF0, 40, 20},      // byte reads of a word-wide port
        {false, 8, 0x7FF8, 30, 40},     // byte mode, runs past the count
        {true, 16, 0x5000, 1000, 200},  // stops with bytes left: the next unit prefetched
    };
    for (const Case& c : cases) {
        struct Outcome {
            std::vector<uint8_t> bytes;
            Dp8390State regs;
            hal::Nanoseconds now = 0;
            hal::Nanoseconds event_at = 0;
            uint16_t crda_at_event = 0;
            uint64_t accesses = 0;
            uint64_t violations = 0;
        };
        auto run = [&](bool traced) {
            make({});
            start_ring(0x4C, 0x80, 0, c.word_wide);
            for (uint32_t a = 0x4C00; a < 0x8000; a += 256) {
                board->poke_memory(a, pattern(256, static_cast<uint8_t>(a >> 8)));
            }
            wr(reg::CR, 0x22);
            set_remote(c.address, c.count);
            wr(reg::CR, 0x0A);
            Outcome o;
            hal::Nanoseconds begin = clock.now();
            uint64_t accesses_before = bus.access_count();
            auto event = clock.schedule_at(begin + 50 * bus.cost16() + 1, [&] {
                o.event_at = clock.now() - begin;
                o.crda_at_event = board->registers().crda;
            });
            bus.set_trace(traced);
            o.bytes.assign(c.units * (c.width / 8), 0);
            if (c.width == 16) {
                bus.read_string16(kBase + reg::DATA, o.bytes.data(), c.units);
            } else {
                bus.read_string8(kBase + reg::DATA, o.bytes.data(), c.units);
            }
            bus.set_trace(false);
            clock.cancel(event);
            o.regs = regs();
            o.now = clock.now() - begin;
            o.accesses = bus.access_count() - accesses_before;
            o.violations = board->rules().total();
            return o;
        };
        Outcome single = run(true);
        Outcome runs = run(false);
        SCOPED_TRACE(testing::Message() << "read at 0x" << std::hex << c.address << std::dec << ", count "
                                        << c.count << ", " << c.units << " units of " << c.width << " bits");
        EXPECT_EQ(runs.bytes, single.bytes);
        EXPECT_EQ(runs.regs.crda, single.regs.crda);
        EXPECT_EQ(runs.regs.rbcr, single.regs.rbcr);
        EXPECT_EQ(runs.regs.prefetch, single.regs.prefetch);
        EXPECT_EQ(runs.regs.isr, single.regs.isr);
        EXPECT_EQ(runs.regs.dma, single.regs.dma);
        EXPECT_EQ(runs.now, single.now);
        if (c.units > 60) {
            EXPECT_NE(single.event_at, 0u) << "the event falls inside the string read";
        }
        EXPECT_EQ(runs.event_at, single.event_at);
        EXPECT_EQ(runs.crda_at_event, single.crda_at_event);
        EXPECT_EQ(runs.accesses, single.accesses);
        EXPECT_EQ(runs.violations, single.violations);
    }
}

} // namespace
} // namespace vornix::board::test
