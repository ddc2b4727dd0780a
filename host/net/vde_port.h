// A port of a VDE virtual switch as a station on the segment (libvdeplug):
// every other vornix process, emulator or TAP device plugged into the same
// switch shares this machine's Ethernet. One vornix process is one PC; a LAN
// is several processes on one switch.
//
//   $ vde_switch -s /tmp/lan.sock -d          # the switch, a directory
//   std::string error;
//   auto vde = net::VdePort::open(machine.segment(), "/tmp/lan.sock", error);
//   if (!vde) { fprintf(stderr, "%s\n", error.c_str()); return 2; }
//   machine::RealTimeLoop loop(machine);
//   loop.watch(*vde);
//   loop.run(stop_flag);
//
// The path may also be any VDE URL libvdeplug knows (vde:///path, vxvde://).
// Checks and counters of what the switch sends are in port_station.h.
//
// A switch that goes away says nothing on the data connection (a datagram
// socket: nothing more arrives, and sends fail): the port also watches the
// control connection, which ends with the switch. fd() stands for both, so
// that a poller wakes for either, and pump() then reports the port closed.
#pragma once

#include <memory>
#include <string>

#include "host/net/port_station.h"

struct vdeconn;

namespace vornix::net {

class VdePort : public PortStation {
public:
    // The port, or null with one line in `error` saying why not (no switch
    // there, no permission).
    static std::unique_ptr<VdePort> open(Segment& segment, const std::string& path, std::string& error,
                                         PortLimits limits = {});
    ~VdePort() override;

    int fd() const override;
    const std::string& path() const { return path_; }

protected:
    ssize_t read_frame(std::span<uint8_t> buffer) override;
    ssize_t write_frame(std::span<const uint8_t> frame) override;

private:
    VdePort(Segment& segment, vdeconn* connection, int watch_fd, std::string path, PortLimits limits);
    // True once the switch's end of the control connection has closed.
    bool switch_gone();

    vdeconn* connection_;
    int watch_fd_;  // an epoll set of the data and the control connection
    std::string path_;
};

} // namespace vornix::net
