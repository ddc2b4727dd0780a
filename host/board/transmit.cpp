// The transmit path: CR.TXP sends TBCR bytes from page TPSR, through the
// attached wire or on the board's own 10 Mbit/s timer, and reports the end
// in TSR and ISR. A stop or reset cuts the frame: no status follows it.
#include <algorithm>
#include <cstdio>

#include "host/board/board.h"

namespace vornix::board {

namespace {

constexpr hal::Nanoseconds kByteTime = 800;        // 10 Mbit/s
constexpr hal::Nanoseconds kInterFrameGap = 9600;  // 96 bit times
constexpr uint32_t kPreambleBytes = 8;

hal::Nanoseconds wire_time(size_t frame_bytes) { return (kPreambleBytes + frame_bytes + kFcsBytes) * kByteTime; }

} // namespace

void Board::start_transmit()
{
    nic_.transmitting = true;
    nic_.tsr = 0;
    tx_generation_++;
    std::vector<uint8_t> frame(nic_.tbcr);
    for (size_t i = 0; i < frame.size(); i++) {
        frame[i] = memory_.read(static_cast<uint16_t>((nic_.tpsr << 8) + i));
    }
    if (nic_.loopback()) {
        char text[48];
        std::snprintf(text, sizeof text, "TXP while TCR is 0x%02x", nic_.tcr);
        violation(Rule::TransmitInLoopback, reg::CR, text);
        time_transmit(std::move(frame), TxOutcome::Looped, false);
        return;
    }
    if (faults_.take_transmit_abort()) {
        time_transmit(std::move(frame), TxOutcome::Aborted, true);
        return;
    }
    TxOutcome outcome = faults_.take_tsr_without_ptx() ? TxOutcome::SentWithoutPtx : TxOutcome::Sent;
    if (wire_ == nullptr) {
        time_transmit(std::move(frame), outcome, true);
        return;
    }
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(frame));
    std::weak_ptr<Board*> alive = alive_;
    uint64_t generation = tx_generation_;
    wire_->transmit(*shared, [alive, generation, outcome, shared] {
        if (std::shared_ptr<Board*> board = alive.lock()) {
            (*board)->finish_transmit(generation, outcome, std::move(*shared));
        }
    });
}

// Without a wire the board keeps its own line: a frame waits for the gap
// after the previous one, then holds the line for its wire time.
void Board::time_transmit(std::vector<uint8_t> frame, TxOutcome outcome, bool use_line)
{
    hal::Nanoseconds start = use_line ? std::max(clock_.now(), line_free_at_) : clock_.now();
    hal::Nanoseconds end = start + wire_time(frame.size());
    if (use_line) {
        line_free_at_ = end + kInterFrameGap;
    }
    uint64_t generation = tx_generation_;
    tx_event_ = clock_.schedule_at(end, [this, generation, outcome, f = std::move(frame)]() mutable {
        tx_event_ = 0;
        finish_transmit(generation, outcome, std::move(f));
    });
}

void Board::finish_transmit(uint64_t generation, TxOutcome outcome, std::vector<uint8_t> frame)
{
    if (generation != tx_generation_ || !nic_.transmitting) {
        return;
    }
    nic_.transmitting = false;
    bool on_wire = outcome == TxOutcome::Sent || outcome == TxOutcome::SentWithoutPtx;
    if (on_wire) {
        counters_.frames_transmitted++;
        transmitted_.push_back(std::move(frame));
        if (transmitted_.size() > kTransmitHistory) {
            transmitted_.pop_front();
        }
    }
    switch (outcome) {
    case TxOutcome::Sent:
    case TxOutcome::Looped: nic_.tsr = tsr::PTX; raise(isr::PTX); break;
    case TxOutcome::SentWithoutPtx: nic_.tsr = tsr::CRS; raise(isr::PTX); break;
    case TxOutcome::Aborted: nic_.tsr = tsr::ABT; raise(isr::TXE); break;
    }
}

void Board::cut_transmit()
{
    if (!nic_.transmitting) {
        return;
    }
    nic_.transmitting = false;
    tx_generation_++;
    if (tx_event_ != 0) {
        clock_.cancel(tx_event_);
        tx_event_ = 0;
    }
    if (wire_ != nullptr) {
        wire_->abort();
    }
}

} // namespace vornix::board
