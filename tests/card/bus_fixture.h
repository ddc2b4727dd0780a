// A bare bus with one board at 0x300 and an Adapter record pointing at it:
// enough for the card routines that need only the HAL. Bus cycles cost no
// time here, so the virtual clock advances by the driver's pauses alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/card/card.h"
#include "host/board/board.h"
#include "host/hal/clock.h"
#include "host/hal/port_bus.h"
#include "tests/card/expected_access.h"

namespace vornix::test {

constexpr uint32_t kIoBase = 0x300;

// A remote DMA command as the driver issued it: the CR byte that started
// it, with the start address and count loaded before it.
struct RemoteCommand {
    uint8_t command;
    uint16_t address;
    uint16_t count;
    bool operator==(const RemoteCommand&) const = default;
};

class BusFixture : public ::testing::Test {
protected:
    void TearDown() override { hal::bind_bus(nullptr); }

    void make_board(board::BoardConfig config)
    {
        board_ = std::make_unique<board::Board>(clock_, std::move(config));
        ASSERT_TRUE(bus_.map(kIoBase, NIC_PORT_COUNT, *board_));
        hal::bind_bus(&bus_);
        bus_.set_cycle_costs(0, 0);
        adapter_ = ADAPTER{};
        adapter_.PortBase = reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(kIoBase));
    }

    // Started in loopback with the ring over the board's memory, as bring-up
    // leaves it for the memory test, and the data port width set.
    void start_for_remote_dma(bool byte_wide)
    {
        adapter_.ByteWide = byte_wide;
        write(NIC_CR, CR_STOP_ABORT);
        write(NIC_DCR, byte_wide ? DCR_BYTE_WIDE : DCR_WORD_WIDE);
        write(NIC_PSTART, 0x40);
        write(NIC_PSTOP, 0x80);
        write(NIC_TCR, TCR_LOOPBACK);
        write(NIC_CR, CR_START_ABORT);
        begin_trace();
    }

    void write(uint32_t offset, uint8_t value) { bus_.write8(kIoBase + offset, value); }

    void begin_trace()
    {
        bus_.set_trace(true);
        bus_.clear_trace();
        start_ns_ = clock_.now();
    }

    // Virtual time since begin_trace(), in microseconds: the pauses taken.
    uint64_t paused_us() const { return (clock_.now() - start_ns_) / hal::kMicrosecond; }

    size_t count(bool write, uint32_t offset) const
    {
        size_t n = 0;
        for (const hal::TraceRecord& r : bus_.trace()) {
            n += (r.write == write && r.offset == offset) ? 1 : 0;
        }
        return n;
    }

    std::vector<uint16_t> data_writes() const
    {
        std::vector<uint16_t> values;
        for (const hal::TraceRecord& r : bus_.trace()) {
            if (r.write && r.offset == NIC_DATA_PORT) {
                values.push_back(r.value);
            }
        }
        return values;
    }

    // The remote reads and writes started since begin_trace(), in order.
    std::vector<RemoteCommand> remote_commands() const
    {
        std::vector<RemoteCommand> commands;
        uint8_t rsar[2] = {0, 0};
        uint8_t rbcr[2] = {0, 0};
        for (const hal::TraceRecord& r : bus_.trace()) {
            if (!r.write || r.page == 1) {
                continue;
            }
            switch (r.offset) {
            case NIC_RSAR0: rsar[0] = static_cast<uint8_t>(r.value); break;
            case NIC_RSAR1: rsar[1] = static_cast<uint8_t>(r.value); break;
            case NIC_RBCR0: rbcr[0] = static_cast<uint8_t>(r.value); break;
            case NIC_RBCR1: rbcr[1] = static_cast<uint8_t>(r.value); break;
            case NIC_CR:
                if (r.value == CR_START_REMOTE_READ || r.value == CR_START_REMOTE_WRITE) {
                    commands.push_back({static_cast<uint8_t>(r.value), static_cast<uint16_t>(rsar[0] | rsar[1] << 8),
                                        static_cast<uint16_t>(rbcr[0] | rbcr[1] << 8)});
                }
                break;
            default: break;
            }
        }
        return commands;
    }

    uint8_t last_command() const
    {
        for (auto it = bus_.trace().rbegin(); it != bus_.trace().rend(); ++it) {
            if (it->write && it->offset == NIC_CR) {
                return static_cast<uint8_t>(it->value);
            }
        }
        return 0xFF;
    }

    void expect_trace(const std::vector<Expected>& expected) const { test::expect_trace(bus_.trace(), expected); }

    void expect_no_violations() const { EXPECT_TRUE(board_->rules().clean()) << board_->rules().summary(); }

    hal::VirtualClock clock_;
    hal::PortBus bus_{clock_};
    std::unique_ptr<board::Board> board_;
    ADAPTER adapter_{};
    hal::Nanoseconds start_ns_ = 0;
};

} // namespace vornix::test
