// A station on the segment that stands for something outside the machine:
// a TAP device, a VDE switch port. What the outside sends is queued for the
// wire like any station's frame; every frame the wire carries goes out (the
// port is a hub). Frames from outside are checked and bounded here, so that
// nothing from there can crash or stall the machine:
//   - shorter than 14 bytes (no Ethernet header) or longer than 1514: dropped
//     and counted;
//   - 14 to 59 bytes: padded with zeros to 60, as the sending adapter on a
//     real wire would (the kernel's TAP and many emulators send short ARP
//     frames unpadded; a board would take them for runts);
//   - at most `frames_per_wakeup` frames are read per pump(), and at most
//     `queue_frames` of the port's frames wait for the wire; more are dropped
//     and counted.
// A frame the outside cannot take at once (it would block) is dropped and
// counted too: the machine never waits for the outside.
//
// Driving a port: poll fd() and call pump() when it is readable (the
// real-time loop in host/machine/realtime.h does both); pump() returns false
// once the outside has gone away for good (the switch died, the device was
// removed).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/net/segment.h"

namespace vornix::net {

constexpr size_t kMinOutsideFrame = 14;     // an Ethernet header
constexpr size_t kMaxOutsideFrame = 1514;   // header and 1500 bytes of data
constexpr size_t kMinWireFrame = 60;        // shorter frames are padded to this

struct PortLimits {
    size_t frames_per_wakeup = 32;
    size_t queue_frames = 64;   // the port's frames waiting for or on the wire
};

struct PortCounters {
    uint64_t frames_in = 0;           // from outside, queued for the wire
    uint64_t bytes_in = 0;            // as received, before padding
    uint64_t padded_in = 0;           // of frames_in, shorter than 60 and padded
    uint64_t dropped_short = 0;       // shorter than 14 bytes
    uint64_t dropped_long = 0;        // longer than 1514 bytes
    uint64_t dropped_queue_full = 0;  // the wire was too far behind
    uint64_t read_errors = 0;
    uint64_t frames_out = 0;          // from the wire, handed to the outside
    uint64_t bytes_out = 0;
    uint64_t dropped_out = 0;         // the outside would have blocked
    uint64_t write_errors = 0;
};

class PortStation {
public:
    PortStation(const PortStation&) = delete;
    PortStation& operator=(const PortStation&) = delete;
    virtual ~PortStation();

    // The descriptor to poll for input from outside.
    virtual int fd() const = 0;
    // Reads what the outside has sent (bounded) and queues it for the wire.
    // False once the outside is gone; the port then stays silent.
    bool pump();

    const PortCounters& counters() const { return counters_; }
    // The port's frames that have not yet left the wire.
    size_t queued() const { return *in_flight_; }
    bool closed() const { return closed_; }
    const std::string& name() const { return name_; }
    Segment::StationId station() const { return station_; }
    // Hears each frame from outside that has a whole header and is not too
    // long, before it is queued for the wire (or dropped, the wire behind).
    std::function<void(std::span<const uint8_t>)> on_frame_in;

protected:
    PortStation(Segment& segment, std::string name, PortLimits limits);

    // One frame from outside into `buffer`: its length, or -1 with errno set
    // (EAGAIN/EWOULDBLOCK: nothing waiting).
    virtual ssize_t read_frame(std::span<uint8_t> buffer) = 0;
    // Hands one frame to the outside without blocking: its length, or -1
    // with errno set.
    virtual ssize_t write_frame(std::span<const uint8_t> frame) = 0;
    // Read buffer size: larger than anything the outside can deliver in one
    // read, so that an oversize frame is seen whole and dropped, not cut.
    void set_read_capacity(size_t bytes) { read_buffer_.resize(bytes); }

private:
    void from_outside(std::span<const uint8_t> frame);
    void to_outside(std::span<const uint8_t> frame);

    Segment& segment_;
    std::string name_;
    PortLimits limits_;
    Segment::StationId station_ = 0;
    PortCounters counters_;
    // Shared with the completions of frames on the wire, which may run after
    // the port has gone.
    std::shared_ptr<size_t> in_flight_ = std::make_shared<size_t>(0);
    std::vector<uint8_t> read_buffer_;
    bool closed_ = false;
};

} // namespace vornix::net
