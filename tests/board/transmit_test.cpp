// The transmit path: wire time at 10 Mbit/s, the inter-frame gap, PTX and
// TSR, the wire port, loopback, and a stop cutting a frame.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

constexpr uint8_t kSlotPage = 0x40;
constexpr hal::Nanoseconds kByte = 800;
constexpr hal::Nanoseconds kGap = 9600;

hal::Nanoseconds wire_time(size_t n) { return (8 + n + 4) * kByte; }

struct FakeWire : WirePort {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::function<void()>> done;
    void transmit(std::span<const uint8_t> frame, std::function<void()> d) override
    {
        frames.emplace_back(frame.begin(), frame.end());
        done.push_back(std::move(d));
    }
};

struct Transmit : BoardFixture {
    Transmit() { start_ring(0x4C, 0x80); }

    // Puts a frame in card memory at the slot page and issues TXP; returns
    // the time the command reached the board.
    hal::Nanoseconds send(const std::vector<uint8_t>& frame)
    {
        board->poke_memory(kSlotPage * 256u, frame);
        wr(reg::TPSR, kSlotPage);
        wr(reg::TBCR1, static_cast<uint8_t>(frame.size() >> 8));
        wr(reg::TBCR0, static_cast<uint8_t>(frame.size()));
        hal::Nanoseconds at = clock.now();
        wr(reg::CR, 0x26);
        return at;
    }
};

TEST_F(Transmit, FrameLeavesAfterItsWireTimeWithPtxAndTsr)
{
    auto frame = frame_to(kBroadcast, 60, 1);
    hal::Nanoseconds at = send(frame);
    EXPECT_EQ(rd(reg::CR), 0x26) << "TXP reads set while the frame is on the wire";
    ASSERT_EQ(clock.next_event_time(), at + wire_time(60));
    clock.run_next();
    EXPECT_EQ(rd(reg::ISR), isr::PTX);
    EXPECT_EQ(rd(reg::TSR), tsr::PTX);
    EXPECT_EQ(rd(reg::CR), 0x22);
    ASSERT_EQ(board->transmitted().size(), 1u);
    EXPECT_EQ(board->transmitted()[0], frame);
    EXPECT_TRUE(board->irq());
    expect_clean();
}

TEST_F(Transmit, BackToBackFrameWaitsForTheInterFrameGap)
{
    send(frame_to(kBroadcast, 100));
    clock.run_next();
    hal::Nanoseconds first_end = clock.now();
    wr(reg::ISR, 0xFF);
    send(frame_to(kBroadcast, 1514));
    EXPECT_EQ(rd(reg::TSR), 0x00) << "TSR clears when a transmission starts";
    ASSERT_EQ(clock.next_event_time(), first_end + kGap + wire_time(1514));
}

TEST_F(Transmit, WithAWireTheFrameEndsWhenTheWireSaysSo)
{
    FakeWire wire;
    board->attach_wire(&wire);
    auto frame = frame_to(kBroadcast, 70);
    send(frame);
    ASSERT_EQ(wire.frames.size(), 1u);
    EXPECT_EQ(wire.frames[0], frame);
    EXPECT_EQ(clock.pending_events(), 0u);
    EXPECT_EQ(rd(reg::ISR), 0x00);
    wire.done[0]();
    EXPECT_EQ(rd(reg::ISR), isr::PTX);
    EXPECT_EQ(board->counters().frames_transmitted, 1u);
}

TEST_F(Transmit, StopCutsTheFrameAndNoStatusFollows)
{
    send(frame_to(kBroadcast, 60));
    wr(reg::CR, 0x21);
    EXPECT_EQ(clock.pending_events(), 0u);
    wr(reg::CR, 0x22);
    clock.advance(hal::kMillisecond);
    EXPECT_EQ(rd(reg::ISR) & (isr::PTX | isr::TXE), 0);
    EXPECT_TRUE(board->transmitted().empty());

    FakeWire wire;
    board->attach_wire(&wire);
    send(frame_to(kBroadcast, 60));
    wr(reg::CR, 0x21);
    wr(reg::CR, 0x22);
    wire.done[0]();  // the segment still finishes the frame it was given
    EXPECT_EQ(rd(reg::ISR) & isr::PTX, 0);
}

TEST_F(Transmit, LoopbackKeepsTheFrameOffTheWireAndIsAViolation)
{
    FakeWire wire;
    board->attach_wire(&wire);
    wr(reg::TCR, 0x02);
    send(frame_to(kBroadcast, 60));
    clock.run_next();
    EXPECT_TRUE(wire.frames.empty());
    EXPECT_TRUE(board->transmitted().empty());
    EXPECT_EQ(rd(reg::ISR), isr::PTX);
    EXPECT_EQ(board->rules().count(Rule::TransmitInLoopback), 1u);
}

TEST_F(Transmit, HistoryKeepsTheLatestFramesOnly)
{
    for (size_t i = 0; i <= kTransmitHistory; i++) {
        send(frame_to(kBroadcast, 60, static_cast<uint8_t>(i)));
        clock.run_next();
    }
    EXPECT_EQ(board->counters().frames_transmitted, kTransmitHistory + 1);
    ASSERT_EQ(board->transmitted().size(), kTransmitHistory);
    EXPECT_EQ(board->transmitted().back(), frame_to(kBroadcast, 60, static_cast<uint8_t>(kTransmitHistory)));
    EXPECT_EQ(board->transmitted().front(), frame_to(kBroadcast, 60, 1));
}

} // namespace
} // namespace vornix::board::test
