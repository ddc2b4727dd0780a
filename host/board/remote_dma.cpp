// The remote DMA: RSAR/RBCR loaded by the host, CRDA advancing as bytes
// move, addresses wrapping from PSTOP to PSTART, and RDC when the count
// runs out. A remote read fetches its first unit when the command is
// given, so CRDA moves before the first data-port read. In word mode the
// local bus moves whole words: the engine cannot address a lone odd byte,
// and an odd count still moves the byte after the last one.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/board/board.h"

namespace vornix::board {

namespace {
constexpr uint16_t kWordAlign = 0xFFFE;
} // namespace

// A start with a count of 0 completes at once.
void Board::start_remote_dma(RemoteDma direction)
{
    remote_commands_++;
    set_dma(direction);
    uint16_t start = nic_.word_mode() ? static_cast<uint16_t>(nic_.rsar & kWordAlign) : nic_.rsar;
    nic_.dma_start = start;
    set_planned(nic_.crda, start);
    nic_.dma_ran_out = false;
    if (direction == RemoteDma::Read && nic_.rbcr > 0) {
        dma_prefetch();
    }
    dma_finish_if_done();
}

void Board::flag_write_into_transmit()
{
    tx_.flagged_dma = remote_commands_;
    char text[64];
    std::snprintf(text, sizeof text, "remote write at 0x%04x into the frame being sent", nic_.crda);
    violation(Rule::WriteIntoActiveTransmit, reg::DATA, text);
}

void Board::data_write_near_transmit(uint16_t value) { data_write(value, true); }

void Board::dma_run_out()
{
    Entry entry(*this);
    set_dma(RemoteDma::Idle);
    nic_.dma_ran_out = true;
    raise(isr::RDC);
}

// What data_read() does unit by unit, for many units: the first is the
// prefetched one, the rest come straight from card memory from CRDA on,
// and while bytes remain the next unit is prefetched. The run ends with
// the count (RDC, the fast path over) or with the units asked for.
uint32_t Board::read_run(uint32_t offset, uint8_t* bytes, uint32_t count, int width)
{
    uint8_t kind = width == 16 ? kFastRead16 : kFastRead8;
    if (count == 0 || !data_fast(offset, kind)) {
        return 0;
    }
    check_data_fast();
    const bool words = nic_.word_mode();
    const uint32_t unit = words ? 2 : 1;
    const uint32_t left = nic_.rbcr;
    // A unit moves even when the count already reads 0 (RBCR cleared under
    // way): then it is the last.
    const uint32_t units = std::min<uint32_t>(count, std::max<uint32_t>(1, (left + unit - 1) / unit));
    const uint32_t left_after = left - std::min(left, units * unit);
    if (width == 8 && words) {
        // Byte reads of a word-wide port: the lower byte of each word.
        for (uint32_t i = 0; i < units; i++) {
            bytes[i] = static_cast<uint8_t>(data_read(false));
        }
        return units;
    }
    // Each unit is unit bytes of the output, in card order.
    bytes[0] = nic_.prefetch[0];
    if (words) {
        bytes[1] = nic_.prefetch[1];
    }
    copy_from_card(bytes + unit, (units - 1) * unit);
    nic_.rbcr = static_cast<uint16_t>(left_after);
    if (left_after > 0) {
        dma_prefetch();
    } else if (units > 1) {
        const uint8_t* last = bytes + (units - 1) * unit;
        nic_.prefetch[0] = last[0];
        nic_.prefetch[1] = words ? last[1] : 0xFF;
    }
    dma_finish_if_done();
    return units;
}


// length bytes from CRDA on, as the engine fetches them one by one: CRDA
// wraps from PSTOP to PSTART the moment it reaches PSTOP, and the 16-bit
// card address wraps at 64 KB.
void Board::copy_from_card(uint8_t* out, uint32_t length)
{
    const uint8_t* memory = memory_.data();
    const auto stop = static_cast<uint16_t>(nic_.pstop << 8);
    const auto start = static_cast<uint16_t>(nic_.pstart << 8);
    uint16_t crda = nic_.crda;
    while (length > 0) {
        uint32_t to_stop = static_cast<uint16_t>(stop - crda);
        if (to_stop == 0) {
            to_stop = kCardSpace;
        }
        uint32_t chunk = std::min({length, to_stop, kCardSpace - crda});
        std::memcpy(out, memory + crda, chunk);
        out += chunk;
        length -= chunk;
        crda = static_cast<uint16_t>(crda + chunk);
        if (crda == stop) {
            crda = start;
        }
    }
    nic_.crda = crda;
}

uint16_t Board::reported_crda() const { return faults_.crda_frozen() ? nic_.dma_start : nic_.crda; }

} // namespace vornix::board
