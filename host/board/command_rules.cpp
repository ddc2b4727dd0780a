// The rules of the controller's protocol that it punishes on real
// hardware: how the command register, the remote DMA, the transmitter and
// the receive ring may be driven, and the recovery an overwrite demands.
// Each access is judged against the controller as it stands before the
// access acts.
#include "host/board/rule_checker.h"

namespace vornix::board {

namespace {

constexpr uint8_t kSetupAll = 0x0F;  // RSAR0, RSAR1, RBCR0, RBCR1

bool in_ring(const Dp8390State& n, uint8_t page) { return page >= n.pstart && page < n.pstop; }

// Frames from the wire reach the ring: neither monitor mode nor loopback.
bool receiver_stores(const Dp8390State& n) { return !(n.rcr & rcr::MON) && !n.loopback(); }

} // namespace

void RuleChecker::check_command(uint16_t value)
{
    const Dp8390State& n = *nic_;
    uint8_t v = static_cast<uint8_t>(value);
    uint8_t remote = (v >> cr::RD_SHIFT) & cr::RD_MASK;
    bool sta = (v & cr::STA) != 0;
    bool stp = (v & cr::STP) != 0;
    if (sta && stp) {
        flag_text(reg::CR, Rule::StartAndStopTogether, "CR 0x%02x sets both STA and STP", v);
    }
    if (sta && !stp && n.stopped) {
        if (n.finishing) {
            flag_text(reg::CR, Rule::StartBeforeIdle, "CR 0x%02x while the frame the stop let finish is still in progress", v);
        }
        if (!receiver_stores(n)) {
            // nothing will be stored until TCR or RCR change; checked no further
        } else if (n.pstart >= n.pstop) {
            flag_text(reg::CR, Rule::StartWithBadRing, "PSTART 0x%02x is not below PSTOP 0x%02x", n.pstart, n.pstop);
        } else if (!in_ring(n, n.curr) || !in_ring(n, n.bnry)) {
            flag_text(reg::CR, Rule::StartWithBadRing, "CURR 0x%02x or BNRY 0x%02x outside the ring from 0x%02x", n.curr,
                      n.bnry, n.pstart);
        }
    }
    if (remote == cr::RD_READ || remote == cr::RD_WRITE) {
        bool stopped_after = stp || (!sta && n.stopped);
        if (stopped_after) {
            flag_text(reg::CR, Rule::RemoteDmaWhileStopped, "CR 0x%02x leaves the controller stopped", v);
        }
        if (n.dcr & dcr::LAS) {
            flag_text(reg::CR, Rule::RemoteDmaWithLongAddress, "DCR 0x%02x", n.dcr);
        }
        if ((n.dcr & dcr::WTS) && (n.rsar & 1)) {
            flag_text(reg::CR, Rule::RemoteDmaOddStartWordMode, "RSAR 0x%04x in word mode", n.rsar);
        }
        if (bytes_left()) {
            flag_text(reg::CR, Rule::RemoteSetupDuringDma, "CR 0x%02x while %u bytes remain", v, n.rbcr);
        }
        setup_incomplete_ = setup_written_ != kSetupAll;
        dma_serviced_ = false;
    }
    // A remote read abandoned before any byte was taken loses nothing; a
    // transfer cut short does.
    if ((remote & cr::RD_ABORT) && bytes_left() && dma_serviced_) {
        flag_text(reg::CR, Rule::RemoteAbortWithBytesLeft, "CR 0x%02x while %u bytes remain", v, n.rbcr);
    }
    if (remote != cr::RD_NONE) {
        setup_written_ = 0;
    }
    if (v & cr::TXP) {
        if (n.transmitting) {
            flag_text(reg::CR, Rule::TransmitWhileBusy, "CR 0x%02x while a transmission is in progress", v);
        } else if (n.stopped) {
            flag_text(reg::CR, Rule::TransmitWhileBusy, "CR 0x%02x on a stopped controller", v);
        } else if (n.tbcr < kMinFrame || n.tbcr > kMaxFrame) {
            flag_text(reg::CR, Rule::TransmitLength, "TBCR %u", n.tbcr);
        }
    }
    if (overwrite_.owed) {
        watch_overwrite_command(value);
    }
}

void RuleChecker::ring_written(uint32_t offset, uint16_t value)
{
    const Dp8390State& n = *nic_;
    if ((!n.stopped || n.finishing) && receiver_stores(n)) {
        flag_text(offset, Rule::RingChangedWhileRunning, "write of 0x%02x to +0x%02x", value & 0xFF, offset);
    }
}

void RuleChecker::boundary_written(uint16_t value)
{
    const Dp8390State& n = *nic_;
    auto v = static_cast<uint8_t>(value);
    if (!n.stopped && !in_ring(n, v)) {
        flag_text(reg::BNRY, Rule::BoundaryOutsideRing, "BNRY 0x%02x, ring 0x%02x-0x%02x", v, n.pstart, n.pstop);
    }
    if (overwrite_.owed && overwrite_.stopped) {
        overwrite_.drained = true;
    }
}

// Acknowledging an OVW the driver has just read is noticing it; a blind
// clear before the stop loses the overwrite.
void RuleChecker::check_overwrite_acknowledged(uint16_t value)
{
    auto v = static_cast<uint8_t>(value);
    if (!overwrite_.stopped && (v & isr::OVW) && !(last_isr_read_ & isr::OVW)) {
        flag_text(reg::ISR, Rule::OverwriteRecovery, "ISR 0x%02x clears an OVW nobody read before the stop", v);
    }
}

// While the recovery is owed: a stop, and a start in loopback after it.
void RuleChecker::watch_overwrite_command(uint16_t value)
{
    const Dp8390State& n = *nic_;
    if (value & cr::STP) {
        overwrite_.stopped = true;
    } else if ((value & cr::STA) && n.stopped && overwrite_.stopped && (n.tcr & tcr::LB_MASK)) {
        overwrite_.started = true;
    }
}

// Back to the wire after an overwrite. A stop, a start in loopback and a
// drain end the recovery. A restart without the drain (transmit-error
// recovery running while the overwrite waits) is allowed while the OVW is
// still set, not yet taken by a status read: the controller checks for
// room before every frame, and the recovery itself must still follow in
// full.
void RuleChecker::check_leaving_loopback(uint16_t value)
{
    const Dp8390State& n = *nic_;
    if (overwrite_recovered(n)) {
        overwrite_.owed = false;
        return;
    }
    if (overwrite_.stopped && overwrite_.started && (n.isr & isr::OVW)) {
        overwrite_ = OverwriteWatch{true, false, false, false};
        return;
    }
    flag_text(reg::TCR, Rule::OverwriteRecovery, "TCR 0x%02x before the stop, loopback, start and drain after OVW",
              static_cast<unsigned>(value));
    overwrite_.owed = false;
}

// Drained: the host moved BNRY after the stop, or the ring holds nothing.
bool RuleChecker::overwrite_recovered(const Dp8390State& n) const
{
    uint8_t after_boundary = static_cast<uint8_t>(n.bnry + 1 == n.pstop ? n.pstart : n.bnry + 1);
    bool empty = after_boundary == n.curr;
    return overwrite_.stopped && overwrite_.started && (overwrite_.drained || empty);
}

} // namespace vornix::board
