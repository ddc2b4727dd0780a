// The transmit path: wire time at 10 Mbit/s, the inter-frame gap, TSR and
// NCR as the wire's collisions leave them, the frame read from card memory
// a FIFO ahead of the wire, the faults of the transmitter, and a stop that
// lets a frame in progress finish.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

constexpr uint8_t kSlotPage = 0x40;
constexpr hal::Nanoseconds kByte = 800;
constexpr hal::Nanoseconds kGap = 9600;
constexpr hal::Nanoseconds kPreamble = 8 * kByte;

hal::Nanoseconds wire_time(size_t n) { return (8 + n + 4) * kByte; }

// A wire that the test drives by hand: it starts attempts and ends them.
struct FakeWire : wire::Port {
    wire::Frame* frame = nullptr;
    size_t offered = 0;
    size_t aborted = 0;
    void transmit(wire::Frame& f) override
    {
        frame = &f;
        offered++;
    }
    void abort() override
    {
        frame = nullptr;
        aborted++;
    }
    std::vector<uint8_t> finish(wire::Outcome outcome = {})
    {
        std::span<const uint8_t> b = frame->bytes();
        std::vector<uint8_t> bytes(b.begin(), b.end());
        wire::Frame* f = frame;
        frame = nullptr;
        f->finished(outcome);
        return bytes;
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
    uint8_t tsr() const { return board->peek_register(0, reg::TSR); }
    uint8_t ncr() const { return board->peek_register(0, reg::NCR); }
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
    EXPECT_EQ(ncr(), 0);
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

// The controller reads the frame as it sends it, a FIFO's worth (16 bytes)
// ahead of the byte on the wire: a write into a part not read yet goes out,
// one into a part already read does not. Both are flagged, once per remote
// command.
TEST_F(Transmit, FrameIsReadFromCardMemoryDuringTheWireTime)
{
    auto frame = frame_to(kBroadcast, 1000, 3);
    hal::Nanoseconds at = send(frame);
    clock.advance(kPreamble + 100 * kByte);  // byte 100 is on the wire, 116 read
    remote_write(kSlotPage * 256u + 100, {0xA1, 0xA2});
    remote_write(kSlotPage * 256u + 900, {0xB1, 0xB2});
    EXPECT_EQ(board->rules().count(Rule::WriteIntoActiveTransmit), 2u) << board->rules().summary();
    clock.advance(at + wire_time(1000) - clock.now());
    ASSERT_EQ(board->transmitted().size(), 1u);
    auto sent = board->transmitted()[0];
    auto expected = frame;  // bytes 100 and 101 went out as they were read
    expected[900] = 0xB1;   // not yet read when written
    expected[901] = 0xB2;
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(board->rules().total(), 2u) << board->rules().summary();
}

// TPSR and TBCR are taken when TXP is given; rewriting them during the
// transmission is flagged and changes nothing of the frame on the wire.
TEST_F(Transmit, TransmitRegistersWrittenDuringTheFrameAreFlaggedAndIgnored)
{
    auto frame = frame_to(kBroadcast, 200, 5);
    send(frame);
    wr(reg::TPSR, kSlotPage + 2);
    wr(reg::TBCR0, 60);
    EXPECT_EQ(board->rules().count(Rule::TransmitRegistersWhileSending), 2u);
    clock.run_next();
    ASSERT_EQ(board->transmitted().size(), 1u);
    EXPECT_EQ(board->transmitted()[0], frame);
}

// Filling the next slot while a frame goes out, and programming the next
// transmission once PTX has come, is what the controller wants.
TEST_F(Transmit, NextSlotFilledDuringTheFrameAndStartedAfterItIsQuiet)
{
    auto frame = frame_to(kBroadcast, 300, 2);
    send(frame);
    remote_write((kSlotPage + 2) * 256u, frame_to(kBroadcast, 60, 4));
    clock.run_next();
    ASSERT_EQ(rd(reg::ISR) & isr::PTX, isr::PTX);
    wr(reg::ISR, 0xFF);
    wr(reg::TPSR, kSlotPage + 2);
    wr(reg::TBCR1, 0);
    wr(reg::TBCR0, 60);
    wr(reg::CR, 0x26);
    clock.run_next();
    ASSERT_EQ(board->transmitted().size(), 2u);
    EXPECT_EQ(board->transmitted()[0], frame);
    EXPECT_EQ(board->transmitted()[1], frame_to(kBroadcast, 60, 4));
    expect_clean();
}

struct OutcomeCase {
    const char* name;
    wire::Outcome outcome;
    uint8_t tsr;
    uint8_t ncr;
    uint8_t isr;
};

class WireOutcomes : public Transmit, public ::testing::WithParamInterface<OutcomeCase> {};

// What the wire made of a frame reaches TSR, NCR and ISR.
TEST_P(WireOutcomes, SetTsrNcrAndTheEndBit)
{
    FakeWire wire;
    board->attach_wire(&wire);
    auto frame = frame_to(kBroadcast, 70);
    send(frame);
    ASSERT_NE(wire.frame, nullptr);
    EXPECT_EQ(wire.frame->length(), 70u);
    wire.frame->attempt(clock.now() + kPreamble);
    EXPECT_EQ(rd(reg::ISR), 0x00);
    auto bytes = wire.finish(GetParam().outcome);
    EXPECT_EQ(bytes, frame);
    EXPECT_EQ(tsr(), GetParam().tsr);
    EXPECT_EQ(ncr(), GetParam().ncr);
    EXPECT_EQ(rd(reg::ISR), GetParam().isr);
    EXPECT_EQ(board->counters().frames_transmitted, GetParam().outcome.sent ? 1u : 0u);
    EXPECT_FALSE(board->transmitting());
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireOutcomes,
    ::testing::Values(OutcomeCase{"Clean", {true, 0, false, false}, tsr::PTX, 0, isr::PTX},
                      OutcomeCase{"DeferredAndCollidedThrice", {true, 3, true, false},
                                  tsr::PTX | tsr::COL | tsr::DFR, 3, isr::PTX},
                      OutcomeCase{"LateCollision", {true, 1, false, true}, tsr::PTX | tsr::COL | tsr::OWC, 1, isr::PTX},
                      OutcomeCase{"FifteenCollisions", {true, 15, false, false}, tsr::PTX | tsr::COL, 15, isr::PTX},
                      OutcomeCase{"ExcessiveCollisions", {false, 16, false, false}, tsr::ABT | tsr::COL, 0, isr::TXE}),
    [](const auto& info) { return std::string(info.param.name); });

// Each attempt after a collision reads the frame from its start again.
TEST_F(Transmit, AnAttemptAfterACollisionReadsTheFrameAgain)
{
    FakeWire wire;
    board->attach_wire(&wire);
    auto frame = frame_to(kBroadcast, 100, 9);
    send(frame);
    wire.frame->attempt(clock.now() + kPreamble);
    clock.advance(kPreamble + 50 * kByte);
    wire.frame->collided();
    remote_write(kSlotPage * 256u + 10, {0xC1, 0xC2});  // read by the first attempt
    wire.frame->attempt(clock.now() + kPreamble);
    auto bytes = wire.finish({true, 1, false, false});
    auto expected = frame;
    expected[10] = 0xC1;
    expected[11] = 0xC2;
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(board->rules().count(Rule::WriteIntoActiveTransmit), 1u);
}

// A long remote write that runs into the frame being sent: the words before
// it are stored as they come, the first word into it is flagged, and the
// frame goes out with its old bytes up to the ones the controller had read
// by the time each word came, the new ones after them.
TEST_F(Transmit, ALongRemoteWriteRunningIntoTheFrameBeingSent)
{
    BoardConfig config;
    config.ram = {{0x3000, 0x5000}};
    make(config);
    start_ring(0x4C, 0x80);
    auto frame = frame_to(kBroadcast, 1000, 3);
    send(frame);
    clock.advance(kPreamble + 10 * kByte);
    std::vector<uint8_t> data(0x80);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(0xC0 ^ i);
    }
    const uint32_t start = kSlotPage * 256u - 0x40;
    remote_write(static_cast<uint16_t>(start), data);
    EXPECT_EQ(board->peek_memory(start, data.size()), data);
    EXPECT_EQ(board->rules().count(Rule::WriteIntoActiveTransmit), 1u) << board->rules().summary();
    clock.run_next();
    ASSERT_EQ(board->transmitted().size(), 1u);
    auto sent = board->transmitted()[0];
    size_t k = 0;
    while (k < 0x40 && sent[k] == frame[k]) {
        k++;
    }
    EXPECT_GT(k, 16u) << "the bytes read before the write went out as they were";
    for (size_t i = k; i < 0x40; i++) {
        EXPECT_EQ(sent[i], data[0x40 + i]) << "frame byte " << i;
    }
    EXPECT_TRUE(std::equal(sent.begin() + 0x40, sent.end(), frame.begin() + 0x40));
}

struct FaultCase {
    const char* name;
    std::function<void(FaultPlan&)> plan;
    uint8_t tsr;
    uint8_t ncr;
    uint8_t isr;
    bool sent;
    bool longer_than_the_frame;
};

class TransmitFaults : public Transmit, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TransmitFaults, ReachTsrAndIsr)
{
    GetParam().plan(board->faults());
    hal::Nanoseconds at = send(frame_to(kBroadcast, 60));
    while (board->transmitting() && clock.run_next()) {
    }
    hal::Nanoseconds ended = clock.now();
    EXPECT_EQ(ended > at + wire_time(60), GetParam().longer_than_the_frame);
    EXPECT_EQ(tsr(), GetParam().tsr);
    EXPECT_EQ(ncr(), GetParam().ncr);
    EXPECT_EQ(rd(reg::ISR), GetParam().isr);
    EXPECT_EQ(board->transmitted().size(), GetParam().sent ? 1u : 0u);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Plan, TransmitFaults,
    ::testing::Values(
        FaultCase{"CarrierLostStillSends", [](FaultPlan& p) { p.lose_carrier(1); }, tsr::PTX | tsr::CRS, 0, isr::PTX,
                  true, false},
        FaultCase{"NoHeartbeat", [](FaultPlan& p) { p.drop_heartbeat(); }, tsr::PTX | tsr::CDH, 0, isr::PTX, true,
                  false},
        FaultCase{"ThreeCollisionsThenSent", [](FaultPlan& p) { p.collide_transmits(1, 3); }, tsr::PTX | tsr::COL, 3,
                  isr::PTX, true, true},
        FaultCase{"SixteenCollisionsAbort", [](FaultPlan& p) { p.collide_transmits(1, 16); }, tsr::ABT | tsr::COL, 0,
                  isr::TXE, false, true},
        FaultCase{"QuickAbort", [](FaultPlan& p) { p.abort_transmits(1); }, tsr::ABT | tsr::COL, 0, isr::TXE, false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stop during a frame -------------------------------------------------------------

TEST_F(Transmit, StopLetsTheFrameOnTheLineFinishAndRstFollows)
{
    auto frame = frame_to(kBroadcast, 1514);
    hal::Nanoseconds at = send(frame);
    clock.advance(100 * hal::kMicrosecond);
    wr(reg::CR, 0x21);
    EXPECT_TRUE(board->finishing());
    EXPECT_EQ(rd(reg::ISR) & isr::RST, 0) << "not idle yet";
    clock.advance(at + wire_time(1514) - clock.now());
    EXPECT_EQ(rd(reg::ISR), isr::PTX | isr::RST);
    EXPECT_EQ(rd(reg::TSR), tsr::PTX);
    ASSERT_EQ(board->transmitted().size(), 1u);
    EXPECT_EQ(board->transmitted()[0], frame);
    EXPECT_FALSE(board->finishing());
    wr(reg::CR, 0x22);
    expect_clean();
}

TEST_F(Transmit, StartBeforeTheStoppedControllerIsIdleIsFlagged)
{
    send(frame_to(kBroadcast, 1514));
    wr(reg::CR, 0x21);
    wr(reg::TCR, 0x00);
    wr(reg::CR, 0x22);
    EXPECT_EQ(board->rules().count(Rule::StartBeforeIdle), 1u);
    EXPECT_TRUE(board->transmitting()) << "the start cancels the stop; the frame goes on";
}

// With loopback selected (before the stop or while it waits) the
// controller is idle within a couple of microseconds; the frame is cut
// off the wire without a status.
TEST_F(Transmit, LoopbackAfterTheStopWindsDownWithinTwoMicroseconds)
{
    FakeWire wire;
    board->attach_wire(&wire);
    send(frame_to(kBroadcast, 1514));
    wire.frame->attempt(clock.now() + kPreamble);
    wr(reg::CR, 0x21);
    wr(reg::TCR, 0x02);
    EXPECT_EQ(wire.aborted, 1u);
    EXPECT_EQ(rd(reg::ISR) & isr::RST, 0);
    clock.advance(2 * hal::kMicrosecond);
    EXPECT_EQ(rd(reg::ISR), isr::RST);
    EXPECT_FALSE(board->transmitting());
    expect_clean();
}

// A transmission still waiting for the line (deferring or backing off) has
// not started: the stop drops it without a status, and RST comes at once.
TEST_F(Transmit, StopDropsATransmissionNotYetOnTheLine)
{
    FakeWire wire;
    board->attach_wire(&wire);
    send(frame_to(kBroadcast, 300));
    wr(reg::CR, 0x21);
    EXPECT_EQ(wire.aborted, 1u);
    EXPECT_EQ(rd(reg::ISR), isr::RST);
    EXPECT_FALSE(board->transmitting());

    // After a collision a stopped controller makes no new attempt.
    wr(reg::CR, 0x22);
    send(frame_to(kBroadcast, 300));
    wire.frame->attempt(clock.now() + kPreamble);
    wr(reg::CR, 0x21);
    EXPECT_TRUE(board->finishing());
    wire.frame->collided();
    EXPECT_EQ(wire.aborted, 2u);
    EXPECT_EQ(rd(reg::ISR), isr::RST);
    EXPECT_EQ(tsr() & (tsr::PTX | tsr::ABT), 0);
    expect_clean();
}

// A reception under way when the stop comes is stored, and RST follows it.
TEST_F(Transmit, StopLetsAReceptionUnderWayFinish)
{
    auto frame = frame_to(kStation, 600);
    hal::Nanoseconds ends = clock.now() + wire_time(600);
    board->carrier_from_wire(ends);
    wr(reg::CR, 0x21);
    EXPECT_EQ(rd(reg::ISR) & isr::RST, 0);
    clock.advance(ends - clock.now());
    board->receive_from_wire(frame);
    EXPECT_EQ(rd(reg::ISR), isr::PRX | isr::RST);
    EXPECT_EQ(board->counters().frames_received, 1u);
    board->receive_from_wire(frame);
    EXPECT_EQ(board->counters().frames_lost, 1u) << "nothing after it";
    expect_clean();
}

// ---- What TXP may not meet ----------------------------------------------------------------

TEST_F(Transmit, TxpWhileSendingOrStoppedIsFlaggedAndIgnored)
{
    send(frame_to(kBroadcast, 100));
    wr(reg::CR, 0x26);
    EXPECT_EQ(board->rules().count(Rule::TransmitWhileBusy), 1u);
    clock.run_next();
    EXPECT_EQ(board->transmitted().size(), 1u);

    wr(reg::CR, 0x21);
    wr(reg::CR, 0x26);
    EXPECT_EQ(board->rules().count(Rule::TransmitWhileBusy), 2u);
    EXPECT_FALSE(board->transmitting()) << "a stopped controller starts no frame";
    EXPECT_EQ(board->rules().total(), 2u) << board->rules().summary();
}

TEST_F(Transmit, TxpWithALengthOutsideAFrameIsFlaggedAndSentAsIs)
{
    for (size_t length : {size_t{59}, size_t{60}, size_t{1514}, size_t{1515}}) {
        board->rules().clear();
        send(frame_to(kBroadcast, length));
        clock.run_next();
        wr(reg::ISR, 0xFF);
        bool outside = length < 60 || length > 1514;
        EXPECT_EQ(board->rules().count(Rule::TransmitLength), outside ? 1u : 0u) << length;
        EXPECT_EQ(board->transmitted().back().size(), length);
    }
}

TEST_F(Transmit, LoopbackKeepsTheFrameOffTheWireAndIsAViolation)
{
    FakeWire wire;
    board->attach_wire(&wire);
    wr(reg::TCR, 0x02);
    send(frame_to(kBroadcast, 60));
    clock.run_next();
    EXPECT_EQ(wire.offered, 0u);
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
