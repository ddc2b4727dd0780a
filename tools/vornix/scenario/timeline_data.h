// What a run did over virtual time, kept for the timeline picture: every
// frame on the wire (who sent it, what kind, who lost it) and, per adapter,
// the handlers that ran, the interrupt line, the receive ring's fill level
// with its overwrites and the transmit slots in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/hal/clock.h"

namespace vornix::scenario {

enum class FrameKind { Directed, Multicast, Broadcast };

struct TimelineFrame {
    hal::Nanoseconds start = 0;
    hal::Nanoseconds end = 0;
    size_t length = 0;
    size_t lane = 0;                 // the sender's
    FrameKind kind = FrameKind::Directed;
    std::vector<size_t> lost_at;     // lanes of the stations it was for that lost it
    std::string source, destination;
};

struct TimelineSpan {
    hal::Nanoseconds start = 0;
    hal::Nanoseconds end = 0;
    int handler = 0;                 // ndis::Handler
    int depth = 0;                   // 0: called by the wrapper; 1: nested in another handler
};

struct TimelinePoint {
    hal::Nanoseconds at = 0;
    double value = 0;
};

struct TimelineMark {
    hal::Nanoseconds at = 0;
    std::string text;
};

struct TimelineLane {
    std::string name;
    std::string description;         // "ISA 16-bit at 0x300, IRQ 3" / "source at line rate"
    bool adapter = false;
    std::vector<TimelineSpan> handlers;
    std::vector<TimelinePoint> irq;        // 0 or 1, on every change
    std::vector<TimelinePoint> ring_fill;  // 0..1 of the ring, on every change
    std::vector<TimelinePoint> tx_slots;   // slots full, on every change
    unsigned slot_count = 12;
    std::vector<hal::Nanoseconds> overwrites;
    std::vector<TimelineMark> events;      // resets, halts, faults
};

struct Timeline {
    std::string title;
    hal::Nanoseconds duration = 0;
    std::vector<TimelineLane> lanes;
    std::vector<TimelineFrame> frames;
};

} // namespace vornix::scenario
