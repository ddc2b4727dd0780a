// One machine with one board, its ports seen through a PortProbe, and an
// Adapter record as registration would hand it to the card routines (the
// wrapper's handle for this adapter, the port base, nothing else). Bus
// cycles cost no time, so the clock advances by the driver's pauses alone.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/card/card.h"
#include "host/machine/machine.h"
#include "tests/card/port_probe.h"

namespace vornix::test {

class CardMachine : public ::testing::Test {
protected:
    void place(machine::AdapterSpec fitted = {})
    {
        index_ = m_.add_adapter(fitted);
        io_base_ = fitted.board.io_base;
        probe_ = std::make_unique<PortProbe>(m_.board(index_));
        m_.bus().unmap(io_base_);
        ASSERT_TRUE(m_.bus().map(io_base_, NIC_PORT_COUNT, *probe_));
        m_.bus().set_cycle_costs(0, 0);
        record_ = ADAPTER{};
        record_.AdapterHandle = m_.adapter(index_).handle();
        record_.PortBase = reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(io_base_));
    }

    board::Board& board() { return m_.board(index_); }
    ndis::ErrorLog& error_log() { return m_.adapter(index_).error_log(); }
    uint64_t now_us() { return m_.clock().now() / hal::kMicrosecond; }

    void begin_trace()
    {
        m_.bus().set_trace(true);
        m_.bus().clear_trace();
    }
    const std::vector<hal::TraceRecord>& trace() { return m_.bus().trace(); }

    std::unique_ptr<PortProbe> probe_;  // declared first: it outlives the machine that unmaps it
    machine::Machine m_;
    size_t index_ = 0;
    uint32_t io_base_ = 0;
    ADAPTER record_{};
};

} // namespace vornix::test
