// Two boards on the machine's segment, programmed through their ports alone:
// transmissions started within the propagation delay of each other collide,
// back off and both get through, and each board's TSR and NCR say so.
#include <gtest/gtest.h>

#include "host/board/dp8390.h"
#include "host/machine/machine.h"

namespace vornix {
namespace {

using namespace board;

constexpr uint8_t kSlotPage = 0x40;

struct Pair {
    machine::Machine m;
    uint32_t base[2] = {0x300, 0x320};

    Pair()
    {
        for (size_t i = 0; i < 2; i++) {
            machine::AdapterSpec fitting;
            fitting.board.io_base = base[i];
            fitting.board.station_address[5] = static_cast<uint8_t>(0x10 + i);
            fitting.irq = unsigned(3 + i);
            m.add_adapter(fitting);
        }
    }
    void wr(size_t i, uint32_t offset, uint8_t v) { m.bus().write8(base[i] + offset, v); }
    uint8_t rd(size_t i, uint32_t offset) { return m.bus().read8(base[i] + offset); }

    // The setup the driver makes: ring 0x4C-0x80, station address, on the wire.
    void start(size_t i)
    {
        const MacAddress& station = m.board(i).config().station_address;
        wr(i, reg::CR, 0x21);
        wr(i, reg::DCR, 0x49);
        wr(i, reg::RBCR1, 0);
        wr(i, reg::RBCR0, 0);
        wr(i, reg::RCR, rcr::AB);
        wr(i, reg::TCR, 0x02);
        wr(i, reg::BNRY, 0x4C);
        wr(i, reg::PSTART, 0x4C);
        wr(i, reg::PSTOP, 0x80);
        wr(i, reg::ISR, 0xFF);
        wr(i, reg::CR, 0x61);
        for (uint32_t k = 0; k < 6; k++) {
            wr(i, reg::PAR0 + k, station[k]);
        }
        wr(i, reg::CURR, 0x4D);
        wr(i, reg::CR, 0x21);
        wr(i, reg::CR, 0x22);
        wr(i, reg::TCR, 0x00);
    }
    std::vector<uint8_t> frame_to(size_t i, size_t length, uint8_t tag)
    {
        std::vector<uint8_t> f(length, tag);
        const MacAddress& dest = m.board(1 - i).config().station_address;
        std::copy(dest.begin(), dest.end(), f.begin());
        return f;
    }
    void load(size_t i, const std::vector<uint8_t>& f)
    {
        m.board(i).poke_memory(kSlotPage * 256u, f);
        wr(i, reg::TPSR, kSlotPage);
        wr(i, reg::TBCR1, static_cast<uint8_t>(f.size() >> 8));
        wr(i, reg::TBCR0, static_cast<uint8_t>(f.size()));
    }
};

TEST(SharedSegment, BoardsStartingTogetherCollideAndBothFramesArrive)
{
    Pair p;
    p.start(0);
    p.start(1);
    auto f0 = p.frame_to(0, 200, 0xA0);
    auto f1 = p.frame_to(1, 200, 0xB1);
    p.load(0, f0);
    p.load(1, f1);
    p.wr(0, reg::CR, 0x26);  // the second TXP follows within a microsecond
    p.wr(1, reg::CR, 0x26);
    ASSERT_TRUE(p.m.run_until([&] { return !p.m.board(0).transmitting() && !p.m.board(1).transmitting(); },
                              100 * hal::kMillisecond));
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.rd(i, reg::ISR) & (isr::PTX | isr::PRX), isr::PTX | isr::PRX);
        uint8_t status = p.rd(i, reg::TSR);
        EXPECT_EQ(status & (tsr::PTX | tsr::COL | tsr::ABT), tsr::PTX | tsr::COL);
        EXPECT_GE(p.m.board(i).peek_register(0, reg::NCR), 1);
        EXPECT_EQ(p.m.board(i).transmitted().back(), i == 0 ? f0 : f1);
        // The other's frame is in the ring behind its header.
        auto stored = p.m.board(i).peek_memory(0x4D00 + 4, 200);
        EXPECT_EQ(stored, i == 0 ? f1 : f0);
    }
    EXPECT_GE(p.m.segment().stats().collisions, 2u);
    EXPECT_EQ(p.m.segment().stats().frames, 2u);
    EXPECT_EQ(p.m.problems(), "");
}

// A board that starts while the other's frame is on the line defers: no
// collision, DFR in its TSR.
TEST(SharedSegment, ABoardFindingTheLineBusyDefers)
{
    Pair p;
    p.start(0);
    p.start(1);
    p.load(0, p.frame_to(0, 1000, 1));
    p.load(1, p.frame_to(1, 100, 2));
    p.wr(0, reg::CR, 0x26);
    p.m.run_for(100 * hal::kMicrosecond);
    p.wr(1, reg::CR, 0x26);
    ASSERT_TRUE(p.m.run_until([&] { return !p.m.board(1).transmitting(); }, 10 * hal::kMillisecond));
    EXPECT_EQ(p.rd(1, reg::TSR), tsr::PTX | tsr::DFR);
    EXPECT_EQ(p.rd(0, reg::TSR), tsr::PTX);
    EXPECT_EQ(p.m.segment().stats().collisions, 0u);
    EXPECT_EQ(p.m.problems(), "");
}

// Collisions before the wire's attempts (the fault plan's) and collisions on
// the wire make one count of sixteen: a frame that reaches it is given up
// with ABT and never goes out afterwards. Board 1 sends back to back, so
// that board 0's attempts on the wire meet it.
TEST(SharedSegment, PlannedAndWireCollisionsTogetherEndInAnAbortWithNothingSent)
{
    Pair p;
    p.start(0);
    p.start(1);
    p.m.board(0).faults().collide_transmits(1, 15);
    auto f0 = p.frame_to(0, 1000, 0xA0);
    p.load(0, f0);
    p.load(1, p.frame_to(1, 1514, 0xB1));
    p.wr(0, reg::CR, 0x26);
    p.wr(1, reg::CR, 0x26);
    hal::Nanoseconds limit = p.m.clock().now() + 2 * hal::kSecond;
    while (p.m.board(0).transmitting() && p.m.clock().now() < limit) {
        ASSERT_TRUE(p.m.run_until([&] { return !p.m.board(0).transmitting() || !p.m.board(1).transmitting(); },
                                  limit - p.m.clock().now()));
        if (!p.m.board(1).transmitting()) {
            p.wr(1, reg::ISR, 0xFF);
            p.wr(1, reg::CR, 0x26);
        }
    }
    ASSERT_FALSE(p.m.board(0).transmitting());
    ASSERT_GE(p.m.segment().stats().collisions, 1u);  // the last of the sixteen came on the wire
    EXPECT_EQ(p.rd(0, reg::TSR) & (tsr::PTX | tsr::ABT), tsr::ABT);
    EXPECT_EQ(p.rd(0, reg::ISR) & (isr::PTX | isr::TXE), isr::TXE);
    for (const auto& sent : p.m.board(0).transmitted()) {
        EXPECT_NE(sent, f0);
    }
    // Nor did it reach board 1: its ring, where it would be first, is untouched.
    EXPECT_NE(p.m.board(1).peek_memory(0x4D00 + 4, f0.size()), f0);
    EXPECT_EQ(p.m.problems(), "");
}

} // namespace
} // namespace vornix
