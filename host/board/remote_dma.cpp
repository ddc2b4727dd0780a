// The remote DMA: RSAR/RBCR loaded by the host, CRDA advancing as bytes
// move, addresses wrapping from PSTOP to PSTART, and RDC when the count
// runs out. A remote read fetches its first unit when the command is
// given, so CRDA moves before the first data-port read. In word mode the
// local bus moves whole words: the engine cannot address a lone odd byte,
// and an odd count still moves the byte after the last one.
#include <cstdio>

#include "host/board/board.h"

namespace vornix::board {

namespace {
constexpr uint8_t kFloating = 0xFF;
constexpr uint16_t kFloatingWord = 0xFFFF;
constexpr uint16_t kWordAlign = 0xFFFE;
} // namespace

// A start with a count of 0 completes at once.
void Board::start_remote_dma(RemoteDma direction)
{
    remote_commands_++;
    nic_.dma = direction;
    uint16_t start = nic_.word_mode() ? static_cast<uint16_t>(nic_.rsar & kWordAlign) : nic_.rsar;
    nic_.crda = nic_.dma_start = start;
    nic_.dma_ran_out = false;
    if (direction == RemoteDma::Read && nic_.rbcr > 0) {
        dma_prefetch();
    }
    dma_finish_if_done();
}

void Board::dma_prefetch()
{
    nic_.prefetch[0] = dma_fetch();
    nic_.prefetch[1] = nic_.word_mode() ? dma_fetch() : kFloating;
}

// Every access moves one unit: a byte, or with WTS set a word (a byte
// access then returns the word's lower byte).
uint16_t Board::data_read(bool word_access)
{
    if (nic_.dma != RemoteDma::Read) {
        return word_access ? kFloatingWord : kFloating;
    }
    uint8_t lo = nic_.prefetch[0];
    uint8_t hi = nic_.prefetch[1];
    dma_count(nic_.word_mode() ? 2 : 1);
    if (nic_.rbcr > 0) {
        dma_prefetch();
    }
    dma_finish_if_done();
    return word_access ? static_cast<uint16_t>(lo | (hi << 8)) : lo;
}

void Board::data_write(uint16_t value, bool word_access)
{
    if (nic_.dma != RemoteDma::Write) {
        return;
    }
    dma_store(static_cast<uint8_t>(value));
    if (nic_.word_mode()) {
        dma_store(word_access ? static_cast<uint8_t>(value >> 8) : kFloating);
        dma_count(2);
    } else {
        dma_count(1);
    }
    dma_finish_if_done();
}

uint8_t Board::dma_fetch()
{
    uint8_t value = memory_.read(nic_.crda);
    dma_advance();
    return value;
}

void Board::dma_store(uint8_t value)
{
    if (nic_.transmitting && in_tx_area(nic_.crda) && tx_.flagged_dma != remote_commands_) {
        tx_.flagged_dma = remote_commands_;
        char text[64];
        std::snprintf(text, sizeof text, "remote write at 0x%04x into the frame being sent", nic_.crda);
        violation(Rule::WriteIntoActiveTransmit, reg::DATA, text);
    }
    write_card(nic_.crda, value);
    dma_advance();
}

void Board::dma_finish_if_done()
{
    if (nic_.dma == RemoteDma::Idle || nic_.rbcr != 0) {
        return;
    }
    nic_.dma = RemoteDma::Idle;
    nic_.dma_ran_out = true;
    raise(isr::RDC);
}

uint16_t Board::reported_crda() const { return faults_.crda_frozen() ? nic_.dma_start : nic_.crda; }

} // namespace vornix::board
