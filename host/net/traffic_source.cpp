// The traffic source: frames of one stream, back to back or at fixed
// instants, sizes drawn from its FrameSizes, destinations in turn.
#include <algorithm>
#include <cmath>

#include "host/net/peers.h"

namespace vornix::net {

namespace {
const MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

size_t FrameSizes::largest() const
{
    switch (kind) {
    case Kind::Fixed: return fixed;
    case Kind::Uniform: return std::max(min, max);
    case Kind::Weighted: {
        size_t most = 0;
        for (const Weight& w : weights) {
            most = std::max(most, w.size);
        }
        return most;
    }
    }
    return fixed;
}

TrafficSource::TrafficSource(hal::VirtualClock& clock, Segment& segment, SourceConfig config)
    : clock_(clock), segment_(segment), config_(std::move(config)), rng_(config_.seed)
{
    for (const FrameSizes::Weight& w : config_.sizes.weights) {
        weight_total_ += w.weight;
    }
    station_ = segment_.attach(config_.name, {});
}

TrafficSource::~TrafficSource()
{
    if (tick_event_ != 0) {
        clock_.cancel(tick_event_);
    }
    // No completion may reach this source once it is gone.
    segment_.abort(station_);
    segment_.detach(station_);
}

void TrafficSource::start()
{
    if (running_) {
        return;
    }
    running_ = true;
    first_tick_ = clock_.now();
    ticks_ = 0;
    owed_ = 0;
    tick();
}

void TrafficSource::stop()
{
    running_ = false;
    owed_ = 0;
    if (tick_event_ != 0) {
        clock_.cancel(tick_event_);
        tick_event_ = 0;
    }
}

size_t TrafficSource::next_length()
{
    const FrameSizes& s = config_.sizes;
    size_t length = s.fixed;
    if (s.kind == FrameSizes::Kind::Uniform) {
        length = std::uniform_int_distribution<size_t>(std::min(s.min, s.max), std::max(s.min, s.max))(rng_);
    } else if (s.kind == FrameSizes::Kind::Weighted && weight_total_ > 0) {
        uint32_t pick = std::uniform_int_distribution<uint32_t>(0, weight_total_ - 1)(rng_);
        for (const FrameSizes::Weight& w : s.weights) {
            if (pick < w.weight) {
                length = w.size;
                break;
            }
            pick -= w.weight;
        }
    }
    return std::clamp(length, kTrafficHeader, kMaxTrafficFrame);
}

const MacAddress& TrafficSource::next_destination()
{
    switch (config_.destination) {
    case DestinationKind::Directed: return config_.to;
    case DestinationKind::Broadcast: return kBroadcast;
    case DestinationKind::Multicast:
        if (config_.groups.empty()) {
            return kBroadcast;
        }
        next_group_ %= config_.groups.size();
        return config_.groups[next_group_++];
    }
    return config_.to;
}

void TrafficSource::send_one()
{
    length_ = next_length();
    std::span<uint8_t> frame(frame_.data(), length_);
    write_traffic_frame(frame, next_destination(), config_.address, {config_.stream, uint32_t(stats_.sent)});
    stats_.sent++;
    in_flight_ = true;
    segment_.transmit(station_, *this);
}

// A frame given up after its attempts counts as completed too: the source
// goes on with the next.
void TrafficSource::finished(const wire::Outcome& outcome)
{
    stats_.completed++;
    if (outcome.sent) {
        stats_.bytes += length_;
    }
    sent();
}

// The line took our frame: back to back, the next one goes at once; at a
// rate, an instant missed meanwhile is made up now.
void TrafficSource::sent()
{
    in_flight_ = false;
    if (!more()) {
        return;
    }
    if (config_.frames_per_second <= 0) {
        send_one();
    } else if (owed_ > 0) {
        owed_--;
        send_one();
    }
}

void TrafficSource::tick()
{
    tick_event_ = 0;
    if (!more()) {
        return;
    }
    if (in_flight_) {
        stats_.behind++;
        owed_++;
    } else {
        send_one();
    }
    if (config_.frames_per_second <= 0) {
        return;
    }
    // Instants are counted from the start, so rounding never drifts the rate.
    ticks_++;
    auto offset = hal::Nanoseconds(std::llround(double(ticks_) * double(hal::kSecond) / config_.frames_per_second));
    tick_event_ = clock_.schedule_at(first_tick_ + offset, [this] { tick(); });
}

} // namespace vornix::net
