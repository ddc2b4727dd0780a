// A simulated 10 Mbit/s Ethernet segment in virtual time. Stations attach
// with a receiver; a transmitted frame waits for the line (the previous
// frame's end plus the inter-frame gap), occupies it for its wire time and
// then reaches every other station. Frames are taken in the order they were
// offered; collisions are not modelled.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "host/hal/clock.h"

namespace vornix::net {

constexpr hal::Nanoseconds kByteTime = 800;          // 10 Mbit/s
constexpr hal::Nanoseconds kInterFrameGap = 9600;    // 96 bit times
constexpr uint32_t kPreambleBytes = 8;               // preamble + start delimiter
constexpr uint32_t kFcsBytes = 4;

// Time a frame (destination to data, no FCS) holds the line.
constexpr hal::Nanoseconds wire_time(size_t frame_bytes)
{
    return (kPreambleBytes + frame_bytes + kFcsBytes) * kByteTime;
}

class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) = 0;
};

class Segment {
public:
    using StationId = int;
    using Receiver = std::function<void(std::span<const uint8_t>)>;

    explicit Segment(hal::VirtualClock& clock) : clock_(clock) {}
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment();

    StationId attach(std::string name, Receiver receiver);
    void detach(StationId id);

    // Offers a frame; done() runs when it has left the line (its last bit
    // sent), right after the other stations have received it.
    void transmit(StationId from, std::span<const uint8_t> frame, std::function<void()> done = {});

    // The station stopped sending: its frame on the line is cut short and
    // reaches nobody (the line is free again after the gap), and its frames
    // still waiting are dropped; no done() runs for them.
    void abort(StationId from);

    // Sees every frame that crosses the line, at the time it ends.
    void add_sink(FrameSink* sink) { sinks_.push_back(sink); }
    void remove_sink(FrameSink* sink);

    struct Stats {
        uint64_t frames = 0;
        uint64_t bytes = 0;              // frame bytes, FCS excluded
        hal::Nanoseconds busy_ns = 0;    // line occupied, gaps excluded
        uint64_t aborted = 0;            // frames cut short or withdrawn
    };
    const Stats& stats() const { return stats_; }
    bool busy() const { return sending_; }
    size_t queued() const { return queue_.size(); }
    const std::string& name_of(StationId id) const;

private:
    struct Pending {
        StationId from;
        std::vector<uint8_t> frame;
        std::function<void()> done;
    };
    struct Station {
        std::string name;
        Receiver receiver;
    };
    void start_next();
    void finish();
    hal::Nanoseconds started_at_ = 0;

    hal::VirtualClock& clock_;
    std::map<StationId, Station> stations_;
    StationId next_id_ = 1;
    std::deque<Pending> queue_;
    bool sending_ = false;
    bool gap_timer_ = false;
    hal::Nanoseconds line_free_at_ = 0;
    hal::VirtualClock::EventId pending_event_ = 0;
    std::vector<FrameSink*> sinks_;
    Stats stats_;
};

} // namespace vornix::net
