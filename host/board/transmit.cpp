// The transmit path: CR.TXP sends TBCR bytes from page TPSR. The
// controller reads the frame from card memory while it sends it, a FIFO's
// worth ahead of the wire, and from its start again for every attempt
// after a collision; the end is reported in TSR, NCR and ISR. Without a
// wire the board times its frames on a line of its own.
#include <algorithm>
#include <cstdio>

#include "host/board/board.h"

namespace vornix::board {

namespace {

using wire::kAttemptLimit;
using wire::kBackoffLimit;
using wire::kByteTime;
using wire::kInterFrameGap;
using wire::kJamTime;
using wire::kPreambleTime;
using wire::kSlotTime;
using wire::wire_time;

constexpr size_t kFifoBytes = 16;

} // namespace

void Board::start_transmit()
{
    set_planned(nic_.transmitting, true);
    nic_.tsr = 0;
    tx_ = Transmission{};
    tx_.start = static_cast<uint16_t>(nic_.tpsr << 8);
    tx_.length = nic_.tbcr;
    if (tx_frame_.size() < tx_.length) {
        // Room for the largest frame at once: a longer frame than any so far
        // then costs no allocation however late it comes.
        tx_frame_.resize(std::max<size_t>(tx_.length, kMaxFrame));
    }
    if (nic_.loopback()) {
        char text[48];
        std::snprintf(text, sizeof text, "TXP while TCR is 0x%02x", nic_.tcr);
        violation(Rule::TransmitInLoopback, reg::CR, text);
        tx_.phase = TxPhase::Looped;
        tx_.on_line = true;
        tx_.data_at = clock_.now() + kPreambleTime;
        tx_event_ = clock_.schedule_after(wire_time(tx_.length), [this] { on_tx_event(); });
        return;
    }
    bool quick_abort = faults_.take_transmit_abort();
    tx_.injected_collisions = quick_abort ? kAttemptLimit : std::min(faults_.take_collisions(), kAttemptLimit);
    tx_.carrier_lost = faults_.take_carrier_loss();
    tx_.without_ptx = faults_.take_tsr_without_ptx();
    tx_.overwrite_at_start = faults_.take_overwrite_at_transmit();
    tx_.planned_fault = quick_abort || tx_.injected_collisions != 0 || tx_.carrier_lost || tx_.without_ptx ||
                        tx_.overwrite_at_start;
    if (tx_.injected_collisions == 0) {
        begin_attempts();
        return;
    }
    if (quick_abort) {
        tx_.phase = TxPhase::InjectedCollisions;
        tx_event_ = clock_.schedule_after(wire_time(tx_.length), [this] { on_tx_event(); });
        return;
    }
    // Collisions the plan adds: each attempt sends its preamble and jam,
    // then backs off as the controller would.
    hal::Nanoseconds spent = 0;
    for (unsigned k = 1; k <= tx_.injected_collisions; k++) {
        spent += kPreambleTime + kJamTime;
        if (k < kAttemptLimit) {
            unsigned range = 1u << std::min(k, kBackoffLimit);
            unsigned draw = (unsigned(faults_.random_byte()) << 8) | faults_.random_byte();
            spent += (draw % range) * kSlotTime;
        }
    }
    tx_.phase = TxPhase::InjectedCollisions;
    tx_event_ = clock_.schedule_after(spent, [this] { on_tx_event(); });
}

// The attempt that may go out: on the wire, or on the board's own line
// after the gap that follows its previous frame.
void Board::begin_attempts()
{
    if (wire_ != nullptr) {
        tx_.phase = TxPhase::Wire;
        wire_->transmit(*this);
        return;
    }
    tx_.phase = TxPhase::OwnLine;
    tx_.line_at = std::max(clock_.now(), line_free_at_);
    tx_.data_at = tx_.line_at + kPreambleTime;
    hal::Nanoseconds end = tx_.line_at + wire_time(tx_.length);
    line_free_at_ = end + kInterFrameGap;
    if (tx_.overwrite_at_start) {
        tx_.overwrite_at_start = false;
        overwrite();
    }
    tx_event_ = clock_.schedule_at(end, [this] { on_tx_event(); });
}

void Board::on_tx_event()
{
    Entry entry(*this);
    tx_event_ = 0;
    switch (tx_.phase) {
    case TxPhase::InjectedCollisions:
        if (tx_.injected_collisions >= kAttemptLimit) {
            finish_transmit(wire::Outcome{false, kAttemptLimit, false, false});
        } else if (nic_.stopped) {
            end_transmit_without_status();  // a stopped controller makes no new attempt
            check_idle();
        } else {
            begin_attempts();
        }
        break;
    case TxPhase::OwnLine:
    case TxPhase::Looped: finish_transmit(wire::Outcome{}); break;
    case TxPhase::Wire:
    case TxPhase::Idle: break;
    }
}

bool Board::tx_on_line() const
{
    switch (tx_.phase) {
    case TxPhase::OwnLine: return clock_.now() >= tx_.line_at;
    case TxPhase::Wire:
    case TxPhase::Looped: return tx_.on_line;
    case TxPhase::InjectedCollisions:
    case TxPhase::Idle: return false;
    }
    return false;
}

// How much of the frame the controller has read by now: the FIFO fills as
// the attempt starts and stays a FIFO's worth ahead of the byte on the wire.
size_t Board::tx_due() const
{
    if (!tx_on_line()) {
        return tx_.fetched;
    }
    hal::Nanoseconds now = clock_.now();
    size_t sent = now > tx_.data_at ? static_cast<size_t>((now - tx_.data_at) / kByteTime) : 0;
    return std::min<size_t>(tx_.length, sent + kFifoBytes);
}

void Board::tx_catch_up(size_t until)
{
    if (tx_.fetched < until) {
        memory_.read(static_cast<uint16_t>(tx_.start + tx_.fetched),
                     std::span<uint8_t>(tx_frame_).subspan(tx_.fetched, until - tx_.fetched));
        tx_.fetched = until;
    }
}

void Board::finish_transmit(const wire::Outcome& outcome)
{
    bool looped = tx_.phase == TxPhase::Looped;
    tx_catch_up(tx_.length);
    end_transmit_without_status();
    unsigned collisions = outcome.collisions + tx_.injected_collisions;
    uint8_t common = static_cast<uint8_t>((collisions ? tsr::COL : 0) | (outcome.late_collision ? tsr::OWC : 0) |
                                          (outcome.deferred ? tsr::DFR : 0));
    if (looped) {
        nic_.tsr = tsr::PTX;
        nic_.ncr = 0;
        raise(isr::PTX);
    } else if (outcome.sent && collisions < kAttemptLimit) {
        counters_.frames_transmitted++;
        transmitted_.push(std::span<const uint8_t>(tx_frame_.data(), tx_.length));
        uint8_t status = static_cast<uint8_t>(tsr::PTX | common | (tx_.carrier_lost ? tsr::CRS : 0) |
                                              (faults_.heartbeat_missing() ? tsr::CDH : 0));
        if (tx_.without_ptx) {
            status = static_cast<uint8_t>((status & ~tsr::PTX) | tsr::CRS);
        }
        nic_.tsr = status;
        nic_.ncr = static_cast<uint8_t>(collisions & kNcrMask);
        raise(isr::PTX);
    } else {
        nic_.tsr = static_cast<uint8_t>(tsr::ABT | tsr::COL | common);
        nic_.ncr = static_cast<uint8_t>(kAttemptLimit & kNcrMask);
        raise(isr::TXE);
    }
    check_idle();
}

// The transmitter goes idle; on its own this is a frame given up without
// a word in TSR or ISR (withdrawn before it reached the line, or cut).
void Board::end_transmit_without_status()
{
    if (tx_event_ != 0) {
        clock_.cancel(tx_event_);
        tx_event_ = 0;
    }
    tx_.phase = TxPhase::Idle;
    tx_.on_line = false;
    set_planned(nic_.transmitting, false);
}

void Board::cut_transmit()
{
    if (!nic_.transmitting) {
        return;
    }
    if (tx_.phase == TxPhase::Wire && wire_ != nullptr) {
        wire_->abort();
    }
    end_transmit_without_status();
}

// ---- The wire's calls ----------------------------------------------------------

void Board::attempt(hal::Nanoseconds data_at)
{
    Entry entry(*this);
    tx_.on_line = true;
    tx_.data_at = data_at;
    tx_.fetched = 0;
    if (tx_.overwrite_at_start) {
        tx_.overwrite_at_start = false;
        overwrite();
    }
}

// A stopped controller finishes the attempt it had on the line but makes
// no new one. The collisions the fault plan put before the wire's attempts
// count against the same sixteen: once they add up to that, the frame is
// given up here, and the wire, which counts only its own, makes no
// further attempt that would put it on the line after all.
void Board::collided()
{
    Entry entry(*this);
    tx_.on_line = false;
    tx_.wire_collisions++;
    if (nic_.stopped) {
        if (wire_ != nullptr) {
            wire_->abort();
        }
        end_transmit_without_status();
        check_idle();
        return;
    }
    if (wire_ != nullptr && tx_.injected_collisions + tx_.wire_collisions >= kAttemptLimit) {
        wire_->abort();
        wire::Outcome given_up;
        given_up.sent = false;
        given_up.collisions = tx_.wire_collisions;
        finish_transmit(given_up);
    }
}

std::span<const uint8_t> Board::bytes()
{
    Entry entry(*this);
    tx_catch_up(tx_.length);
    return {tx_frame_.data(), tx_.length};
}

void Board::finished(const wire::Outcome& outcome)
{
    Entry entry(*this);
    finish_transmit(outcome);
}

} // namespace vornix::board
