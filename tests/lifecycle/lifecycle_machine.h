// A machine with the driver loaded, boards seen through PortProbes, and
// the views the lifecycle tests need: the Adapter record of a running
// adapter, the driver-wide list, and what an adapter still holds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/card/card.h"
#include "host/machine/machine.h"
#include "tests/card/port_probe.h"

namespace vornix::test {

class LifecycleMachine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_.load_driver(), STATUS_SUCCESS); }

    // The board must be present: the probe takes its place on the bus (a
    // missing card is the board's remove_card fault).
    size_t add(machine::AdapterSpec fitted = {})
    {
        size_t i = m_.add_adapter(fitted);
        probes_.push_back(std::make_unique<PortProbe>(m_.board(i)));
        m_.bus().unmap(fitted.board.io_base);
        EXPECT_TRUE(m_.bus().map(fitted.board.io_base, NIC_PORT_COUNT, *probes_.back()));
        return i;
    }

    // A board at io_base driving line irq, configured to be found there.
    size_t add_isa(uint32_t io_base, unsigned irq)
    {
        machine::AdapterSpec fitted;
        fitted.board.io_base = io_base;
        fitted.irq = irq;
        fitted.setup.name = "adapter at " + std::to_string(io_base);
        size_t i = add(fitted);
        m_.adapter(i).config().set_hex("IoBaseAddress", io_base);
        m_.adapter(i).config().set_hex("InterruptNumber", irq);
        return i;
    }

    PortProbe& probe(size_t i) { return *probes_.at(i); }
    PADAPTER record(size_t i) { return static_cast<PADAPTER>(m_.context(i)); }
    ndis::ErrorLog& log(size_t i) { return m_.adapter(i).error_log(); }

    static std::vector<PADAPTER> adapter_list()
    {
        std::vector<PADAPTER> list;
        for (PADAPTER a = VornixMiniportBlock.AdapterList; a != nullptr && list.size() < 16; a = a->NextAdapter) {
            list.push_back(a);
        }
        return list;
    }

    // No ports, interrupt or mapping left with the wrapper for adapter i.
    void expect_nothing_held(size_t i)
    {
        ndis::MiniportAdapter& a = m_.adapter(i);
        EXPECT_TRUE(m_.wrapper().ports().held_by(&a).empty()) << "ports still claimed";
        EXPECT_FALSE(m_.wrapper().interrupts().connected(a)) << "interrupt still connected";
        EXPECT_TRUE(m_.wrapper().mappings().held_by(&a).empty()) << "mapping still held";
    }

    size_t live_blocks() { return m_.wrapper().memory().live().size(); }

    std::vector<std::unique_ptr<PortProbe>> probes_;  // declared first: they outlive the machine
    machine::Machine m_;
};

} // namespace vornix::test
