// The rules of the controller's protocol that it punishes on real
// hardware: how the command register, the remote DMA, the transmitter and
// the receive ring may be driven, and the recovery an overwrite demands.
// Each access is judged against the controller as it stands before the
// access acts.
#include <cstdio>

#include "host/board/rule_checker.h"

namespace vornix::board {

namespace {

constexpr uint8_t kSetupAll = 0x0F;  // RSAR0, RSAR1, RBCR0, RBCR1

uint8_t setup_bit(uint32_t offset) { return static_cast<uint8_t>(1u << (offset - reg::RSAR0)); }

bool in_ring(const Dp8390State& n, uint8_t page) { return page >= n.pstart && page < n.pstop; }

// Frames from the wire reach the ring: neither monitor mode nor loopback.
bool receiver_stores(const Dp8390State& n) { return !(n.rcr & rcr::MON) && !n.loopback(); }

bool bytes_left(const Dp8390State& n) { return n.dma != RemoteDma::Idle && n.rbcr > 0; }

std::string text(const char* format, unsigned a = 0, unsigned b = 0, unsigned c = 0)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

} // namespace

void RuleChecker::check_command(const Access& a)
{
    const Dp8390State& n = *a.nic;
    uint8_t v = static_cast<uint8_t>(a.value);
    uint8_t remote = (v >> cr::RD_SHIFT) & cr::RD_MASK;
    bool sta = (v & cr::STA) != 0;
    bool stp = (v & cr::STP) != 0;
    if (sta && stp) {
        flag(a, Rule::StartAndStopTogether, text("CR 0x%02x sets both STA and STP", v));
    }
    if (sta && !stp && n.stopped) {
        if (n.finishing) {
            flag(a, Rule::StartBeforeIdle, text("CR 0x%02x while the frame the stop let finish is still in progress", v));
        }
        if (!receiver_stores(n)) {
            // nothing will be stored until TCR or RCR change; checked no further
        } else if (n.pstart >= n.pstop) {
            flag(a, Rule::StartWithBadRing, text("PSTART 0x%02x is not below PSTOP 0x%02x", n.pstart, n.pstop));
        } else if (!in_ring(n, n.curr) || !in_ring(n, n.bnry)) {
            flag(a, Rule::StartWithBadRing,
                 text("CURR 0x%02x or BNRY 0x%02x outside the ring from 0x%02x", n.curr, n.bnry, n.pstart));
        }
    }
    if (remote == cr::RD_READ || remote == cr::RD_WRITE) {
        bool stopped_after = stp || (!sta && n.stopped);
        if (stopped_after) {
            flag(a, Rule::RemoteDmaWhileStopped, text("CR 0x%02x leaves the controller stopped", v));
        }
        if (n.dcr & dcr::LAS) {
            flag(a, Rule::RemoteDmaWithLongAddress, text("DCR 0x%02x", n.dcr));
        }
        if ((n.dcr & dcr::WTS) && (n.rsar & 1)) {
            flag(a, Rule::RemoteDmaOddStartWordMode, text("RSAR 0x%04x in word mode", n.rsar));
        }
        if (bytes_left(n)) {
            flag(a, Rule::RemoteSetupDuringDma, text("CR 0x%02x while %u bytes remain", v, n.rbcr));
        }
        setup_incomplete_ = setup_written_ != kSetupAll;
        dma_serviced_ = false;
    }
    // A remote read abandoned before any byte was taken loses nothing; a
    // transfer cut short does.
    if ((remote & cr::RD_ABORT) && bytes_left(n) && dma_serviced_) {
        flag(a, Rule::RemoteAbortWithBytesLeft, text("CR 0x%02x while %u bytes remain", v, n.rbcr));
    }
    if (remote != cr::RD_NONE) {
        setup_written_ = 0;
    }
    if (v & cr::TXP) {
        if (n.transmitting) {
            flag(a, Rule::TransmitWhileBusy, text("CR 0x%02x while a transmission is in progress", v));
        } else if (n.stopped) {
            flag(a, Rule::TransmitWhileBusy, text("CR 0x%02x on a stopped controller", v));
        } else if (n.tbcr < kMinFrame || n.tbcr > kMaxFrame) {
            flag(a, Rule::TransmitLength, text("TBCR %u", n.tbcr));
        }
    }
    watch_overwrite_command(a);
}

void RuleChecker::check_page0_write(const Access& a)
{
    const Dp8390State& n = *a.nic;
    uint8_t v = static_cast<uint8_t>(a.value);
    switch (a.offset) {
    case reg::RSAR0:
    case reg::RSAR1:
    case reg::RBCR0:
    case reg::RBCR1:
        if (bytes_left(n)) {
            flag(a, Rule::RemoteSetupDuringDma, text("write to +0x%02x while %u bytes remain", a.offset, n.rbcr));
        }
        setup_written_ |= setup_bit(a.offset);
        break;
    case reg::TPSR:
    case reg::TBCR0:
    case reg::TBCR1:
        if (n.transmitting) {
            flag(a, Rule::TransmitRegistersWhileSending, text("write of 0x%02x to +0x%02x", v, a.offset));
        }
        break;
    case reg::PSTART:
    case reg::PSTOP:
    case reg::DCR:
        if ((!n.stopped || n.finishing) && receiver_stores(n)) {
            flag(a, Rule::RingChangedWhileRunning, text("write of 0x%02x to +0x%02x", v, a.offset));
        }
        break;
    case reg::BNRY:
        if (!n.stopped && !in_ring(n, v)) {
            flag(a, Rule::BoundaryOutsideRing, text("BNRY 0x%02x, ring 0x%02x-0x%02x", v, n.pstart, n.pstop));
        }
        if (overwrite_.owed && overwrite_.stopped) {
            overwrite_.drained = true;
        }
        break;
    case reg::ISR:
        // Acknowledging an OVW the driver has just read is noticing it; a
        // blind clear before the stop loses the overwrite.
        if (overwrite_.owed && !overwrite_.stopped && (v & isr::OVW) && !(last_isr_read_ & isr::OVW)) {
            flag(a, Rule::OverwriteRecovery, text("ISR 0x%02x clears an OVW nobody read before the stop", v));
        }
        break;
    case reg::TCR:
        if (overwrite_.owed && !(v & tcr::LB_MASK)) {
            check_leaving_loopback(a);
        }
        break;
    default:
        break;
    }
}

void RuleChecker::watch_overwrite_command(const Access& a)
{
    if (!overwrite_.owed) {
        return;
    }
    const Dp8390State& n = *a.nic;
    if (a.value & cr::STP) {
        overwrite_.stopped = true;
    } else if ((a.value & cr::STA) && n.stopped && overwrite_.stopped && (n.tcr & tcr::LB_MASK)) {
        overwrite_.started = true;
    }
}

// Back to the wire after an overwrite. A stop, a start in loopback and a
// drain end the recovery. A restart without the drain (transmit-error
// recovery running while the overwrite waits) is allowed while the OVW is
// still set, not yet taken by a status read: the controller checks for
// room before every frame, and the recovery itself must still follow in
// full.
void RuleChecker::check_leaving_loopback(const Access& a)
{
    const Dp8390State& n = *a.nic;
    if (overwrite_recovered(n)) {
        overwrite_.owed = false;
        return;
    }
    if (overwrite_.stopped && overwrite_.started && (n.isr & isr::OVW)) {
        overwrite_ = OverwriteWatch{true, false, false, false};
        return;
    }
    flag(a, Rule::OverwriteRecovery,
         text("TCR 0x%02x before the stop, loopback, start and drain after OVW", static_cast<unsigned>(a.value)));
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
