// The 10 Mbit/s line as a sending station meets it: the line's timing, the
// frame a station hands over as it goes out, and the port it hands it to.
// The board's transmitter is such a station and the segment is such a
// line; neither knows the other, both know this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/hal/clock.h"

namespace vornix::wire {

constexpr hal::Nanoseconds kBitTime = 100;           // 10 Mbit/s
constexpr hal::Nanoseconds kByteTime = 8 * kBitTime;
constexpr hal::Nanoseconds kInterFrameGap = 9600;    // 96 bit times
constexpr uint32_t kPreambleBytes = 8;               // preamble + start delimiter
constexpr uint32_t kFcsBytes = 4;
constexpr hal::Nanoseconds kPreambleTime = kPreambleBytes * kByteTime;
constexpr hal::Nanoseconds kSlotTime = 512 * kBitTime;
constexpr hal::Nanoseconds kJamTime = 32 * kBitTime;
constexpr unsigned kAttemptLimit = 16;
constexpr unsigned kBackoffLimit = 10;               // the backoff range stops doubling here

// Time a frame (destination to data, no FCS) holds the line.
constexpr hal::Nanoseconds wire_time(size_t frame_bytes)
{
    return (kPreambleBytes + frame_bytes + kFcsBytes) * kByteTime;
}

// What the line made of one frame.
struct Outcome {
    bool sent = true;             // went out whole; false: given up after 16 attempts
    unsigned collisions = 0;      // attempts that ended in a collision
    bool deferred = false;        // the line was busy when the frame was first tried
    bool late_collision = false;  // a collision was heard after the slot time
};

// A frame its station supplies while it goes out, as a controller reads it
// from its memory during the wire time. The line calls attempt() as each
// attempt goes on the line, collided() when an attempt ends in a
// collision (a backoff or the end follows), bytes() once the attempt that
// went out whole has ended, and finished() once. The frame must stay alive
// until finished() or until its station aborts.
class Frame {
public:
    virtual size_t length() const = 0;
    // The frame's first byte follows the preamble at data_at.
    virtual void attempt(hal::Nanoseconds data_at) = 0;
    virtual void collided() {}
    virtual std::span<const uint8_t> bytes() = 0;
    virtual void finished(const Outcome& outcome) = 0;

protected:
    ~Frame() = default;
};

// Where a station's frames go: one line, one station on it.
class Port {
public:
    // Offers the station's frame; the line takes them in order.
    virtual void transmit(Frame& frame) = 0;
    // The station gave up: its frame on the line is cut short and reaches
    // nobody, frames still waiting are withdrawn, and nothing more is called.
    virtual void abort() = 0;

protected:
    ~Port() = default;
};

} // namespace vornix::wire
