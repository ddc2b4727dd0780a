// A Linux TAP device as a station on the segment: the kernel's network
// stack becomes a peer on the simulated wire. The device is opened through
// /dev/net/tun (IFF_TAP | IFF_NO_PI: whole Ethernet frames, no extra
// header), created when absent (it then goes away with the port) and
// brought up; giving it an address stays with the user:
//
//   std::string error;
//   auto tap = net::TapPort::open(machine.segment(), "vnx0", error);
//   if (!tap) { fprintf(stderr, "%s\n", error.c_str()); return 2; }
//   machine::RealTimeLoop loop(machine);
//   loop.watch(*tap);
//   loop.run(stop_flag);
//   ...then on the Linux side: ip addr add 10.99.0.1/24 dev vnx0
//
// Creating a TAP device needs root (CAP_NET_ADMIN). Checks and counters of
// what the kernel sends are in port_station.h.
#pragma once

#include <memory>
#include <string>

#include "host/net/port_station.h"

namespace vornix::net {

class TapPort : public PortStation {
public:
    // The port, or null with one line in `error` saying why not.
    static std::unique_ptr<TapPort> open(Segment& segment, const std::string& device, std::string& error,
                                         PortLimits limits = {});
    ~TapPort() override;

    int fd() const override { return fd_; }
    // The kernel's name of the device.
    const std::string& device() const { return device_; }

protected:
    ssize_t read_frame(std::span<uint8_t> buffer) override;
    ssize_t write_frame(std::span<const uint8_t> frame) override;

private:
    TapPort(Segment& segment, int fd, std::string device, PortLimits limits);

    int fd_;
    std::string device_;
};

} // namespace vornix::net
