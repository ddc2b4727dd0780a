// Stations on the segment that cost the simulated CPU nothing: a sink that
// takes every frame and counts it, a source that sends a traffic stream at
// a given rate (up to the line's), and a reflector that sends each frame
// back to its sender. They exist only on the wire; the benchmarks and the
// scenario files put them beside the boards.
//
// A peer must go before the segment and the clock it was given: it
// withdraws its waiting frames and cancels its timers when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "host/hal/clock.h"
#include "host/net/segment.h"
#include "host/net/traffic_frame.h"

namespace vornix::net {

// Lengths of the frames a source sends: the whole frame, header included,
// FCS excluded (60..1514 on Ethernet; never below kTrafficHeader).
struct FrameSizes {
    enum class Kind { Fixed, Uniform, Weighted };
    struct Weight {
        size_t size;
        uint32_t weight;
    };
    Kind kind = Kind::Fixed;
    size_t fixed = 60;
    size_t min = 60;               // Uniform: every length in [min, max] alike
    size_t max = 1514;
    std::vector<Weight> weights;   // Weighted: each size in proportion to its weight

    static FrameSizes of(size_t length) { return {Kind::Fixed, length, length, length, {}}; }
    static FrameSizes uniform(size_t min, size_t max) { return {Kind::Uniform, min, min, max, {}}; }
    static FrameSizes weighted(std::vector<Weight> weights) { return {Kind::Weighted, 60, 60, 1514, std::move(weights)}; }
    // The longest frame these sizes can give.
    size_t largest() const;
};

enum class DestinationKind {
    Directed,   // SourceConfig::to
    Broadcast,  // ff:ff:ff:ff:ff:ff
    Multicast,  // SourceConfig::groups, taken in turn
};

struct SourceConfig {
    std::string name = "source";
    MacAddress address{0x02, 0x00, 0x00, 0x00, 0x5E, 0x01};  // the frames' source address
    DestinationKind destination = DestinationKind::Directed;
    MacAddress to{};
    std::vector<MacAddress> groups;
    FrameSizes sizes;
    // Frames per virtual second, started at fixed instants; 0 sends back to
    // back, as fast as the line takes them.
    double frames_per_second = 0;
    uint64_t frames = 0;           // how many to send; 0: until stop()
    uint32_t stream = 100;         // the traffic stream the frames carry
    uint32_t seed = 1;             // sizes
};

// Sends traffic frames (host/net/traffic_frame.h), so that a receiver can
// check every byte. At most one of its frames waits for the line at a time;
// an instant that finds one still waiting counts as `behind` and is made up
// as soon as the line takes the waiting frame.
class TrafficSource : private wire::Frame {
public:
    TrafficSource(hal::VirtualClock& clock, Segment& segment, SourceConfig config);
    ~TrafficSource();
    TrafficSource(const TrafficSource&) = delete;
    TrafficSource& operator=(const TrafficSource&) = delete;

    // Sends the first frame now; later ones follow the rate.
    void start();
    // Sends nothing more; a frame already on the line finishes.
    void stop();
    bool running() const { return running_; }
    // Every frame asked for has left the line.
    bool finished() const { return config_.frames != 0 && stats_.completed == config_.frames; }

    struct Stats {
        uint64_t sent = 0;        // offered to the segment
        uint64_t completed = 0;   // left the line
        uint64_t bytes = 0;       // of the completed frames, FCS excluded
        uint64_t behind = 0;      // instants that found the previous frame still waiting
    };
    const Stats& stats() const { return stats_; }
    const SourceConfig& config() const { return config_; }
    Segment::StationId station() const { return station_; }

private:
    bool more() const { return running_ && (config_.frames == 0 || stats_.sent < config_.frames); }
    size_t next_length();
    const MacAddress& next_destination();
    void send_one();
    void sent();
    void tick();
    // The segment takes the frame from frame_ as it goes out: nothing is copied.
    size_t length() const override { return length_; }
    void attempt(hal::Nanoseconds) override {}
    std::span<const uint8_t> bytes() override { return {frame_.data(), length_}; }
    void finished(const wire::Outcome& outcome) override;

    hal::VirtualClock& clock_;
    Segment& segment_;
    SourceConfig config_;
    Segment::StationId station_ = 0;
    std::mt19937 rng_;
    uint32_t weight_total_ = 0;
    size_t next_group_ = 0;
    bool running_ = false;
    bool in_flight_ = false;
    uint64_t owed_ = 0;                 // instants not yet served
    hal::Nanoseconds first_tick_ = 0;
    uint64_t ticks_ = 0;
    hal::VirtualClock::EventId tick_event_ = 0;
    std::array<uint8_t, kMaxTrafficFrame> frame_{};
    size_t length_ = 0;
    Stats stats_;
};

struct SinkConfig {
    std::string name = "sink";
    MacAddress address{0x02, 0x00, 0x00, 0x00, 0x5E, 0x02};  // where stations send to reach it
    bool check_traffic = true;  // check traffic frames byte for byte, per stream
};

// Takes every frame that crosses the line, whatever its destination.
class TrafficSink {
public:
    TrafficSink(Segment& segment, SinkConfig config);
    ~TrafficSink();
    TrafficSink(const TrafficSink&) = delete;
    TrafficSink& operator=(const TrafficSink&) = delete;

    struct Stats {
        uint64_t frames = 0;
        uint64_t bytes = 0;           // FCS excluded
        uint64_t to_us = 0;           // directed to the sink's address
        uint64_t broadcast = 0;
        uint64_t multicast = 0;
        uint64_t traffic = 0;         // traffic frames seen
        uint64_t verified = 0;        // ... whose every byte matched
        uint64_t corrupt = 0;
        uint64_t lost = 0;            // sequence numbers skipped, per stream
        uint64_t out_of_order = 0;    // sequence numbers seen late or twice
    };
    const Stats& stats() const { return stats_; }
    void clear_stats();
    const SinkConfig& config() const { return config_; }
    Segment::StationId station() const { return station_; }

private:
    void take(std::span<const uint8_t> frame);
    void check(std::span<const uint8_t> frame);

    Segment& segment_;
    SinkConfig config_;
    Segment::StationId station_ = 0;
    std::map<uint32_t, uint64_t> expected_;  // next sequence per stream
    Stats stats_;
};

struct ReflectorConfig {
    std::string name = "reflector";
    MacAddress address{0x02, 0x00, 0x00, 0x00, 0x5E, 0x03};
    bool any_destination = false;     // false: only frames directed to its address
    hal::Nanoseconds turnaround = 0;  // from a frame's end to offering it back
    size_t queue = 16;                // frames held at once; more are dropped
};

// Sends each frame it takes back to its sender: the destination becomes
// the frame's source, the source the reflector's address, the rest stays.
class Reflector {
public:
    Reflector(hal::VirtualClock& clock, Segment& segment, ReflectorConfig config);
    ~Reflector();
    Reflector(const Reflector&) = delete;
    Reflector& operator=(const Reflector&) = delete;

    struct Stats {
        uint64_t received = 0;    // frames taken
        uint64_t reflected = 0;   // sent back and left the line
        uint64_t dropped = 0;     // taken while every place was held
        uint64_t ignored = 0;     // not for it
    };
    const Stats& stats() const { return stats_; }
    const ReflectorConfig& config() const { return config_; }
    Segment::StationId station() const { return station_; }

private:
    struct Held {
        std::array<uint8_t, kMaxTrafficFrame> frame{};
        size_t length = 0;
        hal::VirtualClock::EventId event = 0;
    };
    void take(std::span<const uint8_t> frame);
    void offer(size_t index);
    void sent();

    hal::VirtualClock& clock_;
    Segment& segment_;
    ReflectorConfig config_;
    Segment::StationId station_ = 0;
    std::vector<Held> held_;   // a ring: frames go out in the order they came
    size_t head_ = 0;          // oldest held
    size_t count_ = 0;
    Stats stats_;
};

} // namespace vornix::net
