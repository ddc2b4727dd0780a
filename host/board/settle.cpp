// The board's derived state: the IRQ line, the data port's fast flags and
// the planned store run, brought up to date at the end of every entry into
// the board from what the entry moved (board.h), and the debug builds'
// proofs that they always match the controller.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/board/board.h"

namespace vornix::board {

// Whether the card answers, then the fast flags and the store run; a
// change in the answering moves the line too.
void Board::settle_transfer()
{
    bool answers = card_answers();
    if (answers != answers_) {
        answers_ = answers;
        moved_ |= kMovedLine;
    }
    data_fast_ = data_fast_now(answers);
    auto words = static_cast<uint16_t>(planned_store_words(data_fast_));
    store_floor_ = words != 0 ? static_cast<uint16_t>(nic_.rbcr - 2 * words) : kNoStoreRun;
}

void Board::drive_level(bool level)
{
    if (irq_lines_ != nullptr) {
        irq_level_ = level;
        irq_lines_->drive(irq_line_, level);
    }
}

// The units the fast path may take: the data-port accesses that check()
// passes without a record, in the direction of the transfer under way. In
// word mode a byte write goes the full way (board.h).
uint8_t Board::data_fast_now(bool answers) const
{
    if (nic_.dma == RemoteDma::Idle || !rules_.data_port_settled() || !answers) {
        return 0;
    }
    bool words = config_.slot_16bit && nic_.word_mode();
    if (nic_.dma == RemoteDma::Read) {
        return static_cast<uint8_t>(kFastRead8 | (words ? kFastRead16 : 0));
    }
    return words ? kFastWrite16 : kFastWrite8;
}

uint32_t Board::planned_store_words(uint8_t fast) const
{
    if ((fast & kFastWrite16) == 0 || option_byte_ != nullptr) {
        return 0;
    }
    uint16_t a = nic_.crda;
    uint32_t limit = kCardSpace;
    auto stop = static_cast<uint32_t>(nic_.pstop << 8);
    if (a < stop) {
        limit = stop;
    }
    if (nic_.transmitting) {
        limit = in_tx_area(a) ? a : std::min<uint32_t>(limit, a + static_cast<uint16_t>(tx_.start - a));
    }
    // A word goes the run's way while it ends short of the run's end (a
    // word ending at PSTOP wraps) and the count has more than it left.
    uint32_t length = memory_.ram_until(a, limit) - a;
    uint32_t by_run = length > 0 ? (length - 1) / 2 : 0;
    uint32_t by_count = nic_.rbcr > 0 ? (nic_.rbcr - 1u) / 2 : 0;
    return std::min(by_run, by_count);
}

void Board::verify_inside_entry() const
{
    if (entries_ == 0) {
        std::fprintf(stderr, "board: controller state changed outside an entry\n");
        std::abort();
    }
}

// After every settle: the line shows the board's level, and the fast
// flags and the store run are what they would be worked out afresh (a run
// already used up stays so until something moves: it only ever plans less).
void Board::verify_settled() const
{
    bool level = answers_ && (nic_.isr & nic_.imr & isr::EVENTS) != 0;
    uint32_t words = planned_store_words(data_fast_now(answers_));
    if (answers_ != card_answers() || (irq_lines_ != nullptr && irq_level_ != level) ||
        data_fast_ != data_fast_now(answers_) || (store_words() != 0 && store_words() != words)) {
        std::fprintf(stderr, "board: derived state out of step (line %d, level %d, flags 0x%x, now 0x%x, run %u, now %u)\n",
                     irq_level_, level, data_fast_, data_fast_now(answers_), store_words(), words);
        std::abort();
    }
}

// Before every fast unit: the same, and the card still answers.
void Board::verify_data_fast() const
{
    if (!card_answers() || data_fast_ != data_fast_now(true) || (irq_lines_ != nullptr && irq_level_ != irq())) {
        std::fprintf(stderr, "board: data-port fast path out of step (flags 0x%x, now 0x%x, line %d, level %d)\n",
                     data_fast_, data_fast_now(card_answers()), irq_level_, irq());
        std::abort();
    }
}

// Before every word of the planned store run: the byte-wise path would
// have had nothing to do but store it.
void Board::verify_store_run() const
{
    verify_data_fast();
    uint16_t address = nic_.crda;
    auto second = static_cast<uint16_t>(address + 1);
    auto next = static_cast<uint16_t>(address + 2);
    bool near_transmit = nic_.transmitting && (in_tx_area(address) || in_tx_area(second));
    if (!memory_.is_ram(address) || !memory_.is_ram(second) || near_transmit ||
        second == static_cast<uint16_t>(nic_.pstop << 8) || next == static_cast<uint16_t>(nic_.pstop << 8) ||
        next < address || nic_.rbcr <= 2 || (data_fast_ & kFastWrite16) == 0) {
        std::fprintf(stderr, "board: planned store run out of step at 0x%04x\n", address);
        std::abort();
    }
}

} // namespace vornix::board
