// The rules of the controller's protocol, each shown firing on a misuse
// and quiet on the sequence the controller wants (and on the sequences of
// the driver that they allow). The transmitter's rules are shown in
// transmit_test.cpp, where the frame's timing matters.
#include "board_fixture.h"

namespace vornix::board::test {
namespace {

// One row of the table. act runs on a ring that is already started, and rule names the one rule it
// is meant to touch. fires says whether that rule must be recorded exactly once or not at all.
struct ProtocolCase {
    const char* name;
    std::function<void(BoardFixture&)> act;
    Rule rule;
    bool fires;
};

class ProtocolRules : public BoardFixture, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolRules, FireOnTheMisuseOnly)
{
    start_ring(0x4C, 0x80);
    // Dropping whatever the setup recorded makes the counts below belong to act alone.
    board->rules().clear();
    GetParam().act(*this);
    EXPECT_EQ(board->rules().count(GetParam().rule), GetParam().fires ? 1u : 0u) << board->rules().summary();
    // The total is checked as well as the named rule, so a row fails if its sequence sets off some
    // other rule. This is why even the misuse rows are otherwise correct, for example by stopping
    // the controller before they write DCR.
    EXPECT_EQ(board->rules().total(), GetParam().fires ? 1u : 0u) << board->rules().summary();
}

// Takes n words from the data port, two bytes each in the word mode the fixture starts in. A count
// of 4 is therefore used up by n = 2, and n = 1 leaves 2 bytes in the transfer.
void read_words(BoardFixture& f, int n)
{
    for (int i = 0; i < n; i++) {
        f.rdw(reg::DATA);
    }
}

// Starts a remote read but takes no data, so each case decides how much of the count it uses. The
// address and count must be in place before 0x0A, because that write starts the transfer with
// whatever the registers hold.
void remote_read_start(BoardFixture& f, uint16_t address, uint16_t count)
{
    f.wr(reg::CR, 0x22);
    f.set_remote(address, count);
    f.wr(reg::CR, 0x0A);
}

// The ring overwritten by the next frame; the driver has not yet looked.
void overwrite(BoardFixture& f)
{
    // The fault is only armed here. It takes the frame on the next line to turn it into an
    // overwrite.
    f.board->faults().force_overwrite();
    f.board->receive_from_wire(frame_to(kStation, 64));
}

// The recovery as the driver makes it: status read and acknowledged, stop,
// wait, loopback, start, a frame drained (BNRY moved), back on the wire.
void recover(BoardFixture& f, bool drain)
{
    // Writing back the value just read clears the bits that were seen and no others. A blind 0xFF
    // also clears the overwrite, but without the host having looked, and
    // OvwClearedBlindBeforeTheStop expects that to fire.
    f.wr(reg::ISR, f.rd(reg::ISR));
    f.wr(reg::CR, 0x21);
    f.clock.advance(2 * hal::kMillisecond);
    f.wr(reg::RBCR1, 0);
    f.wr(reg::RBCR0, 0);
    // Loopback has to be selected before the start on the next line. Otherwise the controller runs
    // on the wire with the ring still to be drained, as in StartedOutOfLoopback.
    f.wr(reg::TCR, 0x02);
    f.wr(reg::CR, 0x22);
    // With drain false BNRY stays where it was, so a frame already in the ring is still there when
    // TCR goes back to 0.
    if (drain) {
        f.wr(reg::BNRY, 0x4D);
    }
    f.wr(reg::TCR, 0x00);
}

// Restarts the controller with a chosen PSTART and CURR, keeping the PSTOP of 0x80 from the setup.
// The ring is written while stopped, so RingChangedWhileRunning stays quiet and the final start is
// the one step under test.
void restart_ring(BoardFixture& f, uint8_t pstart, uint8_t curr)
{
    f.wr(reg::CR, 0x21);
    f.wr(reg::PSTART, pstart);
    // CURR sits on register page 1, at the offset that is ISR on page 0. 0x61 selects that page
    // with the stop bit still set, and 0x21 returns to page 0 before the start.
    f.wr(reg::CR, 0x61);
    f.wr(reg::CURR, curr);
    f.wr(reg::CR, 0x21);
    f.wr(reg::CR, 0x22);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolRules,
    ::testing::Values(
        // The command register.
        ProtocolCase{"StaWithStp", [](auto& f) { f.wr(reg::CR, 0x23); }, Rule::StartAndStopTogether, true},
        ProtocolCase{"StopThenStart",
                     [](auto& f) {
                         f.wr(reg::CR, 0x21);
                         f.wr(reg::CR, 0x22);
                     },
                     Rule::StartAndStopTogether, false},
        // Remote DMA started on a stopped controller, or with LAS.
        ProtocolCase{"RemoteReadWithStp",
                     [](auto& f) {
                         f.wr(reg::CR, 0x21);
                         // A count of zero completes at once, so no bytes are left over to set off
                         // a second rule.
                         f.set_remote(0x4000, 0);
                         f.wr(reg::CR, 0x09);
                     },
                     Rule::RemoteDmaWhileStopped, true},
        ProtocolCase{"RemoteReadThatStarts",
                     [](auto& f) {
                         f.wr(reg::CR, 0x21);
                         f.set_remote(0x4000, 2);
                         // 0x0A carries the start bit together with the read command, so the
                         // stopped controller is started by the same write and the rule stays
                         // quiet.
                         f.wr(reg::CR, 0x0A);
                         read_words(f, 1);
                     },
                     Rule::RemoteDmaWhileStopped, false},
        ProtocolCase{"RemoteReadWithLas",
                     [](auto& f) {
                         f.wr(reg::CR, 0x21);
                         // 0x4D is the usual word mode value 0x49 with the LAS bit, 0x04, added.
                         // It is written between stop and start because a DCR write on a running
                         // controller has a rule of its own.
                         f.wr(reg::DCR, 0x4D);
                         f.wr(reg::CR, 0x22);
                         f.set_remote(0x4000, 0);
                         f.wr(reg::CR, 0x0A);
                     },
                     Rule::RemoteDmaWithLongAddress, true},
        ProtocolCase{"RemoteReadWithoutLas",
                     [](auto& f) {
                         f.set_remote(0x4000, 0);
                         f.wr(reg::CR, 0x0A);
                     },
                     Rule::RemoteDmaWithLongAddress, false},
        // The setup before a remote command.
        ProtocolCase{"DataMovedWithOnlyRsar0Written",
                     [](auto& f) {
                         remote_read_start(f, 0x4000, 4);
                         read_words(f, 2);
                         // The first transfer has used up its 4 bytes, so writing here is allowed.
                         // The high bytes RSAR1 and RBCR1 are not written again, which makes the
                         // setup for the next command incomplete.
                         f.wr(reg::RSAR0, 0x10);
                         f.wr(reg::RBCR0, 2);
                         f.wr(reg::CR, 0x0A);
                         read_words(f, 1);
                     },
                     Rule::RemoteDmaSetupIncomplete, true},
        ProtocolCase{"DataMovedAfterAFullSetup",
                     [](auto& f) {
                         remote_read_start(f, 0x4000, 4);
                         read_words(f, 2);
                         // set_remote gives both the address and the count in full, which is the
                         // one difference from the case above.
                         f.set_remote(0x4010, 2);
                         f.wr(reg::CR, 0x0A);
                         read_words(f, 1);
                     },
                     Rule::RemoteDmaSetupIncomplete, false},
        ProtocolCase{"ReadStartedAndAbandonedWithoutSetup",
                     [](auto& f) {
                         // The setup is as incomplete as in the first case, but no word is taken
                         // from the data port before the stop. The rule is tied to data moving,
                         // not to the command alone.
                         f.wr(reg::RBCR0, 0x37);
                         f.wr(reg::CR, 0x0A);
                         f.wr(reg::CR, 0x21);
                     },
                     Rule::RemoteDmaSetupIncomplete, false},
        // Reprogramming or aborting a transfer under way.
        ProtocolCase{"RsarWrittenWithBytesLeft",
                     [](auto& f) {
                         remote_read_start(f, 0x4000, 4);
                         read_words(f, 1);
                         // RSAR0 already holds 0x00 from the address 0x4000. The write fires
                         // because 2 of the 4 bytes are still to come, even though the value does
                         // not change.
                         f.wr(reg::RSAR0, 0x00);
                     },
                     Rule::RemoteSetupDuringDma, true},
        ProtocolCase{"NewCommandWithBytesLeft",
                     [](auto& f) {
                         remote_read_start(f, 0x4000, 4);
                         read_words(f, 1);
                         // No word is read after this second command. A read here would move data
                         // without a fresh setup and could bring in RemoteDmaSetupIncomplete too.
                         f.wr(reg::CR, 0x0A);
                     },
                     Rule::RemoteSetupDuringDma, true},
        ProtocolCase{"RsarWrittenOnceTheCountRanOut",
                     [](auto& f) {
                         remote_read_start(f, 0x4000, 4);
                         // Two words use up the count of 4, so the transfer is over and RSAR0 is
                         // free to be written.
                         read_words(f, 2);
                         f.wr(reg::RSAR0, 0x00);
                     },
                     Rule::RemoteSetupDuringDma, false},
        ProtocolCase{"AbortOfAReadUnderWay",
                     [](auto& f) {
                         remote_read_start(f, 0x4000, 4);
                         read_words(f, 1);
                         // 0x22 holds the abort bit 0x20 besides the start bit. One word of two
                         // has been read, so it cuts the transfer off with 2 bytes left.
                         f.wr(reg::CR, 0x22);
                     },
                     Rule::RemoteAbortWithBytesLeft, true},
        ProtocolCase{"AbortOfAReadNothingWasTakenFrom",
                     [](auto& f) {
                         remote_read_start(f, 0x4000, 0x37);
                         // All 0x37 bytes are still outstanding, yet the rule stays quiet because
                         // the host has not read a word. What the controller fetched ahead by
                         // itself does not count as taken.
                         f.wr(reg::CR, 0x21);
                     },
                     Rule::RemoteAbortWithBytesLeft, false},
        ProtocolCase{"AbortOfAWriteUnderWay",
                     [](auto& f) {
                         f.set_remote(0x4000, 4);
                         f.wr(reg::CR, 0x12);
                         f.wrw(reg::DATA, 0x1111);
                         f.wr(reg::CR, 0x22);
                     },
                     Rule::RemoteAbortWithBytesLeft, true},
        // The overwrite recovery.
        ProtocolCase{"OvwClearedBlindBeforeTheStop",
                     [](auto& f) {
                         overwrite(f);
                         f.wr(reg::ISR, 0xFF);
                     },
                     Rule::OverwriteRecovery, true},
        ProtocolCase{"BackOnTheWireWithoutTheStop",
                     [](auto& f) {
                         overwrite(f);
                         f.wr(reg::ISR, f.rd(reg::ISR));
                         // The status was read and acknowledged properly here. What fires is the
                         // return to normal operation without a stop in between.
                         f.wr(reg::TCR, 0x00);
                     },
                     Rule::OverwriteRecovery, true},
        ProtocolCase{"StartedOutOfLoopback",
                     [](auto& f) {
                         overwrite(f);
                         f.wr(reg::ISR, f.rd(reg::ISR));
                         f.wr(reg::CR, 0x21);
                         f.clock.advance(2 * hal::kMillisecond);
                         // TCR was not set to loopback before this start. The stop, the wait and
                         // the drain are all present, so the missing loopback is what the row
                         // shows.
                         f.wr(reg::CR, 0x22);
                         f.wr(reg::BNRY, 0x4D);
                         f.wr(reg::TCR, 0x00);
                     },
                     Rule::OverwriteRecovery, true},
        ProtocolCase{"TheDriversRecovery", [](auto& f) {
                         overwrite(f);
                         recover(f, true);
                     },
                     Rule::OverwriteRecovery, false},
        // A frame in the ring, not drained, restarted while the OVW waits.
        ProtocolCase{"RestartWithoutDrainWhileTheOvwWaitsThenTheRecovery",
                     [](auto& f) {
                         f.board->receive_from_wire(frame_to(kStation, 64));
                         overwrite(f);
                         f.wr(reg::CR, 0x21);
                         f.clock.advance(2 * hal::kMillisecond);
                         f.wr(reg::TCR, 0x02);
                         f.wr(reg::CR, 0x22);
                         // This restart leaves the frame undrained but has not acknowledged the
                         // OVW either, so the recovery is still open and nothing fires. The full
                         // recovery that follows then closes it.
                         f.wr(reg::TCR, 0x00);
                         recover(f, true);
                     },
                     Rule::OverwriteRecovery, false},
        ProtocolCase{"RecoveryWithoutTheDrain",
                     [](auto& f) {
                         // This frame gives the ring something to drain. Unlike the case above,
                         // the OVW is acknowledged and the recovery ends with the frame still in
                         // place, which fires.
                         f.board->receive_from_wire(frame_to(kStation, 64));
                         overwrite(f);
                         recover(f, false);
                     },
                     Rule::OverwriteRecovery, true},
        // The ring and DCR while running.
        ProtocolCase{"PstartWrittenWhileRunning", [](auto& f) { f.wr(reg::PSTART, 0x4C); }, Rule::RingChangedWhileRunning,
                     true},
        ProtocolCase{"DcrWrittenWhileStopped",
                     [](auto& f) {
                         f.wr(reg::CR, 0x21);
                         f.clock.advance(hal::kMillisecond);
                         f.wr(reg::DCR, 0x48);
                         f.wr(reg::CR, 0x22);
                     },
                     Rule::RingChangedWhileRunning, false},
        ProtocolCase{"DcrWrittenWhileRunningInMonitorMode",
                     [](auto& f) {
                         // RCR 0x20 is monitor mode, in which no frame is stored. DCR may then be
                         // changed without a stop.
                         f.wr(reg::RCR, 0x20);
                         f.wr(reg::DCR, 0x48);
                     },
                     Rule::RingChangedWhileRunning, false},
        ProtocolCase{"BnryPastTheRing", [](auto& f) { f.wr(reg::BNRY, 0x80); }, Rule::BoundaryOutsideRing, true},
        ProtocolCase{"BnryOnTheRingsLastPage", [](auto& f) { f.wr(reg::BNRY, 0x7F); }, Rule::BoundaryOutsideRing,
                     false},
        // The ring a start finds.
        ProtocolCase{"StartWithPstartAtPstop", [](auto& f) { restart_ring(f, 0x80, 0x4D); }, Rule::StartWithBadRing,
                     true},
        ProtocolCase{"StartWithCurrOutsideTheRing", [](auto& f) { restart_ring(f, 0x4C, 0x90); },
                     Rule::StartWithBadRing, true},
        ProtocolCase{"StartWithAConsistentRing", [](auto& f) { restart_ring(f, 0x4C, 0x4D); }, Rule::StartWithBadRing,
                     false},
        ProtocolCase{"StartInLoopbackBeforeTheRingIsSet",
                     [](auto& f) {
                         // restart_ring leaves TCR alone, so the start happens in loopback. The
                         // same ring, with PSTART equal to PSTOP at 0x80, fires in
                         // StartWithPstartAtPstop, where TCR is left as the setup had it.
                         f.wr(reg::TCR, 0x02);
                         restart_ring(f, 0x80, 0x4D);
                     },
                     Rule::StartWithBadRing, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vornix::board::test
