// The DP8390 register file: one decode for reads and one for writes, the
// command register's start/stop/remote-DMA/transmit commands, ISR and the
// tally counters.
#include <algorithm>
#include <cstdio>

#include "host/board/board.h"

namespace vornix::board {

namespace {

constexpr uint8_t kFloating = 0xFF;
constexpr int kPage2 = 2;

uint8_t low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t high(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint16_t with_low(uint16_t v, uint8_t b) { return static_cast<uint16_t>((v & 0xFF00) | b); }
uint16_t with_high(uint16_t v, uint8_t b) { return static_cast<uint16_t>((v & 0x00FF) | (b << 8)); }

uint8_t page0_view(const Dp8390State& s, uint32_t offset, uint16_t crda)
{
    switch (offset) {
    case reg::CLDA0: return low(s.clda);
    case reg::CLDA1: return high(s.clda);
    case reg::BNRY: return s.bnry;
    case reg::TSR: return s.tsr;
    case reg::NCR: return s.ncr;
    case reg::FIFO: return 0;
    case reg::ISR: return s.isr;
    case reg::CRDA0: return low(crda);
    case reg::CRDA1: return high(crda);
    case reg::RSR: return s.rsr;
    case reg::CNTR0:
    case reg::CNTR1:
    case reg::CNTR2: return s.cntr[offset - reg::CNTR0];
    default: return kFloating;
    }
}

uint8_t page1_view(const Dp8390State& s, uint32_t offset)
{
    if (offset >= reg::PAR0 && offset < reg::PAR0 + s.par.size()) {
        return s.par[offset - reg::PAR0];
    }
    if (offset == reg::CURR) {
        return s.curr;
    }
    return s.mar[offset - reg::MAR0];
}

// Page 2 reads back the page-0 registers that are otherwise write-only.
uint8_t page2_view(const Dp8390State& s, uint32_t offset)
{
    switch (offset) {
    case reg::PSTART: return s.pstart;
    case reg::PSTOP: return s.pstop;
    case reg::TPSR: return s.tpsr;
    case reg::RCR: return s.rcr;
    case reg::TCR: return s.tcr;
    case reg::DCR: return s.dcr;
    case reg::IMR: return s.imr;
    default: return 0;
    }
}

} // namespace

uint8_t Board::peek_register(int page, uint32_t offset) const
{
    if (offset == reg::CR) {
        return faults_.forced_cr().value_or(nic_.command());
    }
    if (offset > reg::LAST_NIC) {
        return kFloating;
    }
    switch (page) {
    case 0: return page0_view(nic_, offset, reported_crda());
    case 1: return page1_view(nic_, offset);
    case kPage2: return page2_view(nic_, offset);
    default: return kFloating;
    }
}

// The registers the driver reads: CR on every page, TSR, NCR, ISR, CRDA and
// the tally counters (cleared by the read) on page 0, CURR on page 1. Any
// other read is flagged and answered as the controller would.
[[gnu::always_inline]] inline uint8_t Board::read_register(uint32_t offset, int width)
{
    if (offset == reg::CR) {
        std::optional<uint8_t> forced = faults_.forced_cr();
        return forced ? *forced : nic_.command();
    }
    Dp8390State& s = nic_;
    if (s.page == 0) {
        switch (offset) {
        case reg::TSR: return s.tsr;
        case reg::NCR: return s.ncr;
        case reg::ISR: rules_.isr_read(); return s.isr;
        case reg::CRDA0: return low(reported_crda());
        case reg::CRDA1: return high(reported_crda());
        case reg::CNTR0:
        case reg::CNTR1:
        case reg::CNTR2: {
            uint8_t& counter = s.cntr[offset - reg::CNTR0];
            uint8_t value = counter;
            counter = 0;
            return value;
        }
        default: break;
        }
    } else if (s.page == 1 && offset == reg::CURR) {
        return s.curr;
    }
    rules_.unused_read(offset, width);
    return peek_register(s.page, offset);
}

[[gnu::always_inline]] inline void Board::write_register(uint32_t offset, uint16_t value, int width)
{
    if (offset == reg::CR) {
        rules_.command_written(value, width);
        write_command(static_cast<uint8_t>(value));
        return;
    }
    write_paged_register(offset, value);
}

// The registers behind CR: page 0's (all judged), page 1's (the station
// and multicast addresses and CURR, nothing to judge).
[[gnu::always_inline]] inline void Board::write_paged_register(uint32_t offset, uint16_t value)
{
    auto byte = static_cast<uint8_t>(value);
    if (nic_.page != 0) {
        // Pages 2 and 3 hold nothing the model keeps; selecting them is flagged.
        if (nic_.page == 1) {
            write_page1(offset, byte);
        }
        return;
    }
    Dp8390State& s = nic_;
    switch (offset) {
    case reg::PSTART: rules_.ring_written(offset, value); set_planned(s.pstart, byte); break;
    case reg::PSTOP: rules_.ring_written(offset, value); set_planned(s.pstop, byte); break;
    case reg::BNRY: rules_.boundary_written(value); s.bnry = byte; break;
    case reg::TPSR: rules_.transmit_setup_written(offset, value); s.tpsr = byte; break;
    case reg::TBCR0: rules_.transmit_setup_written(offset, value); s.tbcr = with_low(s.tbcr, byte); break;
    case reg::TBCR1: rules_.transmit_setup_written(offset, value); s.tbcr = with_high(s.tbcr, byte); break;
    case reg::ISR:
        rules_.isr_written(value);
        set_isr(static_cast<uint8_t>(s.isr & ~(byte & isr::EVENTS)));  // RST is not cleared by a write
        break;
    case reg::RSAR0:
        rules_.remote_setup_written(offset);
        s.rsar = s.dma_start = with_low(s.rsar, byte);
        set_planned(s.crda, s.rsar);
        break;
    case reg::RSAR1:
        rules_.remote_setup_written(offset);
        s.rsar = s.dma_start = with_high(s.rsar, byte);
        set_planned(s.crda, s.rsar);
        break;
    case reg::RBCR0: rules_.remote_setup_written(offset); set_planned(s.rbcr, with_low(s.rbcr, byte)); break;
    case reg::RBCR1: rules_.remote_setup_written(offset); set_planned(s.rbcr, with_high(s.rbcr, byte)); break;
    case reg::RCR: s.rcr = byte; break;
    case reg::TCR:
        rules_.tcr_written(value);
        s.tcr = byte;
        if (s.finishing && s.loopback()) {
            quick_idle_in_loopback();
        }
        break;
    case reg::DCR: rules_.ring_written(offset, value); set_planned(s.dcr, byte); break;
    case reg::IMR: set_imr(static_cast<uint8_t>(byte & isr::EVENTS)); break;
    default: break;
    }
}

// The port window's 8-bit register accesses, inside the access's entry.
[[gnu::always_inline]] inline uint8_t Board::read_register8(uint32_t offset)
{
    return card_answers() ? read_register(offset, 8) : kFloating;
}

[[gnu::always_inline]] inline void Board::write_command8(uint8_t value)
{
    if (card_answers()) {
        rules_.command_written(value, 8);
        write_command(value);
    }
}

[[gnu::always_inline]] inline void Board::write_register8(uint32_t offset, uint8_t value)
{
    if (card_answers()) {
        write_paged_register(offset, value);
    }
}

template uint8_t Board::full<&Board::read_register8>(uint32_t);
template void Board::full<&Board::write_command8>(uint8_t);
template void Board::full<&Board::write_register8>(uint32_t, uint8_t);

uint8_t Board::read_register16(uint32_t offset) { return read_register(offset, 16); }

void Board::write_register16(uint32_t offset, uint16_t value) { write_register(offset, value, 16); }

void Board::write_page1(uint32_t offset, uint8_t value)
{
    if (offset >= reg::PAR0 && offset < reg::PAR0 + nic_.par.size()) {
        nic_.par[offset - reg::PAR0] = value;
    } else if (offset == reg::CURR) {
        nic_.curr = value;
    } else {
        nic_.mar[offset - reg::MAR0] = value;
    }
}

// The parts of a command act in this order: page select, start or stop,
// the remote-DMA field, then TXP. A controller that was stopped when the
// command came takes no TXP from it, and one already sending ignores it.
[[gnu::always_inline]] inline void Board::write_command(uint8_t value)
{
    bool was_stopped = nic_.stopped;
    nic_.page = static_cast<uint8_t>(value >> cr::PS_SHIFT);
    uint8_t remote = (value >> cr::RD_SHIFT) & cr::RD_MASK;
    nic_.remote_command = remote;
    if (value & cr::STP) {
        stop();
    } else if (value & cr::STA) {
        start();
    }
    if (remote & cr::RD_ABORT) {
        set_dma(RemoteDma::Idle);
        nic_.dma_ran_out = false;
    } else if (remote == cr::RD_READ) {
        start_remote_dma(RemoteDma::Read);
    } else if (remote == cr::RD_WRITE) {
        start_remote_dma(RemoteDma::Write);
    } else if (remote == cr::RD_SEND) {
        set_dma(RemoteDma::Idle);
        flag_send_packet(value);
    }
    if ((value & cr::TXP) && !was_stopped && !nic_.stopped && !nic_.transmitting) {
        start_transmit();
    }
}

void Board::flag_send_packet(uint8_t value)
{
    char text[40];
    std::snprintf(text, sizeof text, "CR 0x%02x asks for send packet", value);
    violation(Rule::UnmodelledCommand, reg::CR, text);
}

void Board::raise(uint8_t isr_bits)
{
    if (faults_.rdc_suppressed()) {
        isr_bits &= static_cast<uint8_t>(~isr::RDC);
    }
    set_isr(static_cast<uint8_t>(nic_.isr | isr_bits));
}

// The counters stop at 192: a reader that comes late loses counts beyond
// it rather than seeing a wrapped, smaller number.
void Board::count_tally(Tally which)
{
    uint8_t& c = nic_.cntr[static_cast<size_t>(which)];
    if (c >= kTallyLimit) {
        return;
    }
    bool was_below = c < kTallyTopBit;
    c++;
    if (was_below && c >= kTallyTopBit) {
        raise(isr::CNT);
    }
}

void Board::overflow_tally(Tally which)
{
    uint8_t& c = nic_.cntr[static_cast<size_t>(which)];
    c = std::max(c, kTallyTopBit);
    raise(isr::CNT);
}

} // namespace vornix::board
