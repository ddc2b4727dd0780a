// The reflector: each frame it takes goes back to its sender, after the
// turnaround, in the order the frames came.
#include <algorithm>

#include "host/net/peers.h"

namespace vornix::net {

namespace {
constexpr size_t kAddressBytes = 6;
}

// A queue of 0 still gets one place, so the ring's modulo never divides by zero.
Reflector::Reflector(hal::VirtualClock& clock, Segment& segment, ReflectorConfig config)
    : clock_(clock), segment_(segment), config_(std::move(config)), held_(std::max<size_t>(config_.queue, 1))
{
    station_ = segment_.attach(config_.name, [this](std::span<const uint8_t> frame) { take(frame); });
}

Reflector::~Reflector()
{
    // Pending turnaround events capture this, so they must be cancelled before the object goes.
    for (Held& h : held_) {
        if (h.event != 0) {
            clock_.cancel(h.event);
        }
    }
    // Abort drops the offers still in the segment without running their done callback, so sent()
    // cannot be called on a destroyed reflector.
    segment_.abort(station_);
    segment_.detach(station_);
}

void Reflector::take(std::span<const uint8_t> frame)
{
    if (frame.size() < 2 * kAddressBytes) {
        stats_.ignored++;
        return;
    }
    bool for_us = std::equal(config_.address.begin(), config_.address.end(), frame.begin());
    if (!for_us && !config_.any_destination) {
        stats_.ignored++;
        return;
    }
    stats_.received++;
    if (count_ == held_.size() || frame.size() > kMaxTrafficFrame) {
        stats_.dropped++;
        return;
    }
    // The first free place follows the held frames and wraps: with 4 places, head_ 3 and count_ 2,
    // it is (3 + 2) % 4 = 1.
    size_t index = (head_ + count_) % held_.size();
    count_++;
    Held& h = held_[index];
    h.length = frame.size();
    // The old source becomes the destination; the configured address becomes the source, even when
    // any_destination let in a frame for another station.
    std::copy(frame.begin() + kAddressBytes, frame.begin() + 2 * kAddressBytes, h.frame.begin());
    std::copy(config_.address.begin(), config_.address.end(), h.frame.begin() + kAddressBytes);
    std::copy(frame.begin() + 2 * kAddressBytes, frame.end(), h.frame.begin() + 2 * kAddressBytes);
    if (config_.turnaround == 0) {
        offer(index);
    } else {
        // The place stays this frame's until sent() frees it, so the index still holds when the
        // event fires. Every frame waits equally long, which keeps the offers in arrival order.
        h.event = clock_.schedule_after(config_.turnaround, [this, index] {
            held_[index].event = 0;
            offer(index);
        });
    }
}

void Reflector::offer(size_t index)
{
    const Held& h = held_[index];
    segment_.transmit(station_, std::span<const uint8_t>(h.frame.data(), h.length), [this] { sent(); });
}

// Frames leave the line in the order they were offered: the oldest is done.
void Reflector::sent()
{
    stats_.reflected++;
    head_ = (head_ + 1) % held_.size();
    count_--;
}

} // namespace vornix::net
