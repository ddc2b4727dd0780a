// Plays a capture onto a segment as it reads it, so that a capture of any
// size takes the memory of two frames. Each record is offered at its time
// relative to the first record's, shifted to start at `start`, but never
// while two of the player's frames are still with the segment (one on the
// line, one waiting behind it): a capture taken faster than the wire goes
// out back to back, as it would with every frame queued at once.
//
//   net::PcapReader reader(path);
//   net::PcapPlayer player(clock, segment, segment.attach("capture", {}), reader);
//   player.start(clock.now());
//   while (!player.done() && clock.run_next()) {}
//   if (!reader.ok()) { /* reader.error() names the record */ }
#pragma once

#include <functional>
#include <span>

#include "host/net/pcap_capture.h"

namespace vornix::net {

class PcapPlayer {
public:
    // The reader and the segment must outlive the player.
    PcapPlayer(hal::VirtualClock& clock, Segment& segment, Segment::StationId from, PcapReader& reader);
    ~PcapPlayer();
    PcapPlayer(const PcapPlayer&) = delete;
    PcapPlayer& operator=(const PcapPlayer&) = delete;

    void start(hal::Nanoseconds at);
    // Hears each frame as it is offered to the segment.
    std::function<void(std::span<const uint8_t>)> on_offer;

    // Every record read has been offered and has left the line, and the
    // reader is at its end or has failed.
    bool done() const { return exhausted_ && with_segment_ == 0; }
    uint64_t offered() const { return offered_; }
    uint64_t bytes() const { return bytes_; }

private:
    void read_ahead();
    void schedule();
    void offer();

    hal::VirtualClock& clock_;
    Segment& segment_;
    Segment::StationId from_;
    PcapReader& reader_;
    CapturedFrame next_{};
    bool exhausted_ = false;
    hal::Nanoseconds start_ = 0;
    hal::Nanoseconds first_time_ = 0;
    unsigned with_segment_ = 0;
    std::optional<hal::VirtualClock::EventId> pending_;
    uint64_t offered_ = 0;
    uint64_t bytes_ = 0;
};

} // namespace vornix::net
