#include "host/net/port_station.h"

#include <cerrno>

namespace vornix::net {

namespace {

constexpr size_t kDefaultReadCapacity = 65536 + 64;

// Errors after which nothing more will come from the outside.
bool outside_gone(int error)
{
    switch (error) {
    case EBADF:
    case EBADFD:
    case EIO:
    case ENODEV:
    case ENXIO:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

} // namespace

PortStation::PortStation(Segment& segment, std::string name, PortLimits limits)
    : segment_(segment), name_(std::move(name)), limits_(limits), read_buffer_(kDefaultReadCapacity)
{
    station_ = segment_.attach(name_, [this](std::span<const uint8_t> frame) { to_outside(frame); });
}

PortStation::~PortStation() { segment_.detach(station_); }

bool PortStation::pump()
{
    if (closed_) {
        return false;
    }
    for (size_t i = 0; i < limits_.frames_per_wakeup; i++) {
        ssize_t n = read_frame(read_buffer_);
        if (n >= 0) {
            // A read of 0 bytes counts as a frame here: it is dropped as short and uses up one
            // turn of the loop.
            from_outside(std::span<const uint8_t>(read_buffer_.data(), size_t(n)));
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            break;
        }
        counters_.read_errors++;
        if (outside_gone(errno)) {
            closed_ = true;
            return false;
        }
        // Other errors end only this call; the port stays open and the next pump() tries again.
        break;
    }
    return true;
}

void PortStation::from_outside(std::span<const uint8_t> frame)
{
    if (frame.size() < kMinOutsideFrame) {
        counters_.dropped_short++;
        return;
    }
    if (frame.size() > kMaxOutsideFrame) {
        counters_.dropped_long++;
        return;
    }
    if (on_frame_in) {
        on_frame_in(frame);
    }
    if (*in_flight_ >= limits_.queue_frames) {
        counters_.dropped_queue_full++;
        return;
    }
    counters_.frames_in++;
    counters_.bytes_in += frame.size();
    ++*in_flight_;
    auto done = [in_flight = in_flight_] { --*in_flight; };
    if (frame.size() < kMinWireFrame) {
        counters_.padded_in++;
        uint8_t padded[kMinWireFrame] = {};
        std::copy(frame.begin(), frame.end(), padded);
        segment_.transmit(station_, padded, done);
    } else {
        segment_.transmit(station_, frame, done);
    }
}

void PortStation::to_outside(std::span<const uint8_t> frame)
{
    if (closed_) {
        return;
    }
    if (write_frame(frame) >= 0) {
        counters_.frames_out++;
        counters_.bytes_out += frame.size();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        counters_.dropped_out++;
    } else {
        // A failed write does not close the port; only a failed read in pump() does.
        counters_.write_errors++;
    }
}

} // namespace vornix::net
