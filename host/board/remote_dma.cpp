// The remote DMA: RSAR/RBCR loaded by the host, CRDA advancing as bytes
// move through the data port, addresses wrapping from PSTOP to PSTART, and
// RDC when the count runs out.
#include "host/board/board.h"

namespace vornix::board {

namespace {
constexpr uint8_t kFloating = 0xFF;
constexpr uint16_t kFloatingWord = 0xFFFF;
} // namespace

// A start with a count of 0 completes at once.
void Board::start_remote_dma(RemoteDma direction)
{
    nic_.dma = direction;
    nic_.crda = nic_.dma_start = nic_.rsar;
    nic_.dma_ran_out = false;
    dma_finish_if_done();
}

// With WTS set every access moves a word (a byte access returns its lower
// byte); with one byte of count left a word moves that byte only.
uint16_t Board::data_read(bool word_access)
{
    if (nic_.dma != RemoteDma::Read) {
        return word_access ? kFloatingWord : kFloating;
    }
    uint8_t lo = dma_fetch();
    uint8_t hi = kFloating;
    if (nic_.word_mode()) {
        hi = nic_.rbcr > 0 ? dma_fetch() : memory_.read(nic_.crda);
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
    if (nic_.word_mode() && nic_.rbcr > 0) {
        dma_store(word_access ? static_cast<uint8_t>(value >> 8) : kFloating);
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
    memory_.write(nic_.crda, value);
    dma_advance();
}

// The controller compares the address with the ring's end page after every
// byte, so a read crossing PSTOP continues at PSTART.
void Board::dma_advance()
{
    nic_.crda++;
    if (nic_.crda == static_cast<uint16_t>(nic_.pstop << 8)) {
        nic_.crda = static_cast<uint16_t>(nic_.pstart << 8);
    }
    nic_.rbcr--;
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
