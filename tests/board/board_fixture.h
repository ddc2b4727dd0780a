// A board mapped at 0x300 on a port bus with a virtual clock: every test
// drives it through port accesses only, as the driver does, and looks at
// memory, registers and rule violations from outside.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/board/board.h"

namespace vornix::board::test {

constexpr uint32_t kBase = 0x300;
constexpr MacAddress kStation{0x00, 0x00, 0xC0, 0x12, 0x34, 0x56};
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The pattern goes in first and the destination over it, so length must be at least 6. Source and
// type are pattern bytes as well: with tag 0, byte 6 is 42.
inline std::vector<uint8_t> frame_to(const MacAddress& dest, size_t length, uint8_t tag = 0)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) {
        f[i] = static_cast<uint8_t>(tag + i * 7);
    }
    std::copy(dest.begin(), dest.end(), f.begin());
    return f;
}

struct BoardFixture : ::testing::Test {
    hal::VirtualClock clock;
    hal::PortBus bus{clock};
    std::unique_ptr<Board> board;

    BoardFixture() { make({}); }

    // Unmaps first, so that the bus does not keep a mapping to the board about to be destroyed. A
    // test may call this again for another configuration: the board starts afresh, while clock and
    // bus carry on.
    void make(BoardConfig config)
    {
        bus.unmap(kBase);
        board = std::make_unique<Board>(clock, std::move(config));
        bus.map(kBase, reg::PORT_COUNT, *board);
    }

    uint8_t rd(uint32_t offset) { return bus.read8(kBase + offset); }
    void wr(uint32_t offset, uint8_t value) { bus.write8(kBase + offset, value); }
    uint16_t rdw(uint32_t offset) { return bus.read16(kBase + offset); }
    void wrw(uint32_t offset, uint16_t value) { bus.write16(kBase + offset, value); }

    const Dp8390State& regs() const { return board->registers(); }

    // Page 0 must be selected, as these offsets mean other registers on page 1. Address 0x4000
    // goes out as 0x00, then 0x40.
    void set_remote(uint16_t address, uint16_t count)
    {
        wr(reg::RSAR0, static_cast<uint8_t>(address));
        wr(reg::RSAR1, static_cast<uint8_t>(address >> 8));
        wr(reg::RBCR0, static_cast<uint8_t>(count));
        wr(reg::RBCR1, static_cast<uint8_t>(count >> 8));
    }

    // Programs and starts the controller the way the driver's setup does:
    // ring [pstart, pstop), BNRY = pstart, CURR = pstart + 1, on the wire.
    void start_ring(uint8_t pstart, uint8_t pstop, uint8_t rcr = 0, bool word_wide = true)
    {
        wr(reg::CR, 0x21);
        wr(reg::DCR, word_wide ? 0x49 : 0x48);
        wr(reg::RBCR1, 0);
        wr(reg::RBCR0, 0);
        wr(reg::RCR, rcr);
        // Loopback holds the controller off the wire until the last write below, when ring,
        // address and filter are all in place.
        wr(reg::TCR, 0x02);
        wr(reg::BNRY, pstart);
        wr(reg::PSTART, pstart);
        wr(reg::PSTOP, pstop);
        wr(reg::ISR, 0xFF);
        // Lets PRX, PTX, TXE and OVW raise the interrupt; RXE, CNT and RDC show in ISR only.
        wr(reg::IMR, 0x1B);
        // Page 1, still stopped: the station address, multicast filter and CURR are reached only
        // there.
        wr(reg::CR, 0x61);
        for (uint32_t i = 0; i < 6; i++) {
            wr(reg::PAR0 + i, kStation[i]);
        }
        for (uint32_t i = 0; i < 8; i++) {
            wr(reg::MAR0 + i, 0);
        }
        // CURR one page past BNRY is an empty ring. With pstart 0x4C the first frame lands at page
        // 0x4D.
        wr(reg::CURR, static_cast<uint8_t>(pstart + 1));
        wr(reg::CR, 0x21);
        wr(reg::CR, 0x22);
        wr(reg::TCR, 0x00);
    }

    void set_mar(const std::array<uint8_t, 8>& mar)
    {
        wr(reg::CR, 0x62);
        for (uint32_t i = 0; i < 8; i++) {
            wr(reg::MAR0 + i, mar[i]);
        }
        wr(reg::CR, 0x22);
    }

    // Goes back to page 0 before returning, because the other helpers and the tests expect it;
    // there the same offset is ISR.
    uint8_t read_curr()
    {
        wr(reg::CR, 0x62);
        uint8_t curr = rd(reg::CURR);
        wr(reg::CR, 0x22);
        return curr;
    }

    // Remote write of whole bytes (byte mode) or words (word mode).
    void remote_write(uint16_t address, const std::vector<uint8_t>& bytes)
    {
        wr(reg::CR, 0x22);
        set_remote(address, static_cast<uint16_t>(bytes.size()));
        wr(reg::CR, 0x12);
        if (regs().word_mode()) {
            for (size_t i = 0; i < bytes.size(); i += 2) {
                // An odd length pads the last word with a zero high byte, though the count
                // programmed stays odd: three bytes go out as two words.
                uint8_t hi = i + 1 < bytes.size() ? bytes[i + 1] : 0;
                wrw(reg::DATA, static_cast<uint16_t>(bytes[i] | (hi << 8)));
            }
        } else {
            for (uint8_t b : bytes) {
                wr(reg::DATA, b);
            }
        }
    }

    // Words arrive low byte first. For an odd count the last high byte is read from the port but
    // dropped, so the result holds exactly count bytes.
    std::vector<uint8_t> remote_read(uint16_t address, uint16_t count)
    {
        wr(reg::CR, 0x22);
        set_remote(address, count);
        wr(reg::CR, 0x0A);
        std::vector<uint8_t> out;
        if (regs().word_mode()) {
            while (out.size() < count) {
                uint16_t w = rdw(reg::DATA);
                out.push_back(static_cast<uint8_t>(w));
                if (out.size() < count) {
                    out.push_back(static_cast<uint8_t>(w >> 8));
                }
            }
        } else {
            for (uint16_t i = 0; i < count; i++) {
                out.push_back(rd(reg::DATA));
            }
        }
        return out;
    }

    void expect_clean() const { EXPECT_TRUE(board->rules().clean()) << board->rules().summary(); }
};

} // namespace vornix::board::test
