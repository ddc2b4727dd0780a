// One simulated PC with one adapter, the lwIP host bound to it with its
// services, and a scripted peer station on the segment. The host and the
// services are declared first so that they outlive the machine: its halt
// gives every packet back before they go.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "host/machine/machine.h"
#include "protocols/lwip/lwip_host.h"
#include "protocols/lwip/services.h"
#include "protocols/lwip/status_page.h"
#include "tests/lwip/peer_station.h"

namespace vornix::lwip_test {

constexpr Ip kHostIp{10, 0, 0, 2};
constexpr Ip kPeerIp{10, 0, 0, 99};
constexpr Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

struct HostFixture {
    lwip::Host host{lwip::HostAddress{kHostIp, 24}};
    lwip::Services services{[this] { return lwip::status_page(host, &services, 0); }};
    machine::Machine machine;
    std::unique_ptr<PeerStation> peer;

    // Loads the driver, brings the adapter up, attaches the host and starts
    // the services.
    void bring_up(bool byte_wide = false)
    {
        machine::AdapterSpec fitting;
        fitting.board.slot_16bit = !byte_wide;
        machine.add_adapter(fitting);
        machine.adapter(0).config().set_hex("IoBaseAddress", 0x300);
        machine.adapter(0).config().set_hex("InterruptNumber", 3);
        ASSERT_EQ(machine.load_driver(), STATUS_SUCCESS);
        ASSERT_EQ(machine.initialize(0), NDIS_STATUS_SUCCESS);
        std::string error;
        ASSERT_TRUE(host.attach(machine, 0, &error)) << error;
        ASSERT_TRUE(services.start(&error)) << error;
        peer = std::make_unique<PeerStation>(machine, kPeerMac, kPeerIp);
    }
    Mac host_mac() const { return host.station_address(); }
    bool run_until(const std::function<bool()>& done, hal::Nanoseconds limit = 10 * hal::kSecond)
    {
        return machine.run_until(done, limit);
    }
    // What must hold after every run: no rule broken, nothing the wrapper
    // objected to, every packet back.
    void expect_clean()
    {
        EXPECT_EQ(machine.problems(), "");
        expect_no_call_inside_a_handler();
        EXPECT_EQ(host.counters().rx_dropped, 0u);
        EXPECT_EQ(host.counters().tx_dropped, 0u);
    }
    // The host calls the miniport from its indications (inside the deferred
    // handler) and from its timers, which must wait while any handler runs:
    // the clock moves, and events fire, inside a handler's port accesses.
    void expect_no_call_inside_a_handler()
    {
        using ndis::Handler;
        const ndis::Dispatcher& d = machine.wrapper().dispatcher();
        for (Handler outer : {Handler::Send, Handler::QueryInformation, Handler::SetInformation, Handler::Reset,
                              Handler::TransferData}) {
            for (Handler inner : {Handler::Send, Handler::QueryInformation, Handler::SetInformation, Handler::Reset,
                                  Handler::TransferData, Handler::HandleInterrupt}) {
                EXPECT_EQ(d.nested(outer, inner), 0u)
                    << ndis::handler_name(inner) << " inside " << ndis::handler_name(outer);
            }
        }
    }
};

} // namespace vornix::lwip_test
