// The sink: counts every frame on the line by kind and checks traffic
// frames byte for byte, stream by stream.
#include <algorithm>

#include "host/net/peers.h"

namespace vornix::net {

namespace {
constexpr uint8_t kGroupBit = 0x01;
constexpr size_t kAddressBytes = 6;
} // namespace

TrafficSink::TrafficSink(Segment& segment, SinkConfig config) : segment_(segment), config_(std::move(config))
{
    station_ = segment_.attach(config_.name, [this](std::span<const uint8_t> frame) { take(frame); });
}

TrafficSink::~TrafficSink() { segment_.detach(station_); }

void TrafficSink::clear_stats()
{
    stats_ = {};
    expected_.clear();
}

void TrafficSink::take(std::span<const uint8_t> frame)
{
    stats_.frames++;
    stats_.bytes += frame.size();
    if (frame.size() >= kAddressBytes) {
        std::span<const uint8_t> dest = frame.first(kAddressBytes);
        // Broadcast is tested first because an all-ones address also has the group bit set and
        // would count as multicast.
        if (std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xFF; })) {
            stats_.broadcast++;
        } else if (dest[0] & kGroupBit) {
            stats_.multicast++;
        } else if (std::equal(dest.begin(), dest.end(), config_.address.begin())) {
            stats_.to_us++;
        }
    }
    if (config_.check_traffic) {
        check(frame);
    }
}

void TrafficSink::check(std::span<const uint8_t> frame)
{
    std::optional<TrafficId> id = parse_traffic_id(frame);
    if (!id) {
        return;
    }
    stats_.traffic++;
    // A corrupt frame still goes through the sequence check below, so it is not counted as lost
    // too.
    if (traffic_bytes_match(*id, kTrafficHeader, frame.subspan(kTrafficHeader))) {
        stats_.verified++;
    } else {
        stats_.corrupt++;
    }
    // A stream seen for the first time starts at 0, so a first frame numbered 3 counts 3 lost.
    uint64_t& expected = expected_[id->stream];
    // A repeated or late frame leaves expected and lost alone: after 0, 1, 4 the stream expects 5
    // with 2 lost, and a late 2 only adds to out_of_order.
    if (id->sequence < expected) {
        stats_.out_of_order++;
        return;
    }
    stats_.lost += id->sequence - expected;
    expected = uint64_t(id->sequence) + 1;
}

} // namespace vornix::net
