// A simulated 10 Mbit/s Ethernet segment in virtual time: one shared,
// half-duplex medium. A station with a frame to send listens first
// (carrier sense) and defers while the line is busy and for the
// inter-frame gap after it (a carrier that comes in the gap's last third
// no longer stops it); stations that start within the propagation delay
// of each other do not hear each other in time and collide. Each
// party to a collision sends its jam and backs off for a random number of
// slot times (truncated binary exponential backoff, drawn from a seeded
// generator so that runs repeat); after 16 attempts the frame is given up.
// A frame that goes out whole reaches every other station when its last
// bit has been sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/hal/clock.h"
#include "host/wire/wire.h"

namespace vornix::net {

// The line's timing is the wire's (host/wire/wire.h).
using wire::kAttemptLimit;
using wire::kBackoffLimit;
using wire::kBitTime;
using wire::kByteTime;
using wire::kFcsBytes;
using wire::kInterFrameGap;
using wire::kJamTime;
using wire::kPreambleBytes;
using wire::kPreambleTime;
using wire::kSlotTime;
using wire::wire_time;
// A carrier heard in the gap's first two thirds restarts the deferral; one
// heard later is ignored and the station sends at the gap's end.
constexpr hal::Nanoseconds kGapListening = 6400;
constexpr hal::Nanoseconds kDefaultPropagation = 2 * hal::kMicrosecond;

// An attempt that ended in a collision, as its station saw it.
struct CollidedAttempt {
    std::string_view station;
    hal::Nanoseconds start = 0;   // its signal began
    hal::Nanoseconds heard = 0;   // the other signal reached it
    hal::Nanoseconds stop = 0;    // its jam ended
    unsigned attempts = 0;        // collisions of this frame so far, this one included
    bool late = false;            // heard past the slot time
    bool given_up = false;        // the last of the attempts allowed
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) = 0;
    // Told as the attempt ends; most sinks want only whole frames.
    virtual void collided(const CollidedAttempt&) {}
};

struct SegmentConfig {
    // One-way delay between any two stations. A segment built to the rules
    // keeps it under half the slot time, so that every collision is heard
    // within the slot; a longer one shows late collisions.
    hal::Nanoseconds propagation = kDefaultPropagation;
    uint64_t seed = 0x5E6E;  // backoff draws
    // Draws the slots to wait after a collision, 0 to range - 1; when
    // empty, a seeded generator draws them. Lets a case fix the draws.
    std::function<unsigned(unsigned range)> backoff;
};

class Segment {
public:
    using StationId = int;
    using Receiver = std::function<void(std::span<const uint8_t>)>;
    // A frame has begun to arrive and would end at the given time (it may
    // still be cut by a collision, and then never arrives).
    using Carrier = std::function<void(hal::Nanoseconds ends_at)>;

    explicit Segment(hal::VirtualClock& clock, SegmentConfig config = {});
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment();

    StationId attach(std::string name, Receiver receiver, Carrier carrier = {});
    // The station leaves: what it was sending is cut and its frames dropped.
    void detach(StationId id);

    // Offers a copy of a frame. done() runs when the segment is finished
    // with it: it has left the line (right after the other stations have
    // received it), or it was given up after 16 attempts.
    void transmit(StationId from, std::span<const uint8_t> frame, std::function<void()> done = {});
    // Offers a frame that its station supplies as it goes out.
    void transmit(StationId from, wire::Frame& frame);
    // The station's port: the wire a board's transmitter is attached to.
    // It lives as long as the station.
    wire::Port& port(StationId id) { return stations_.at(id).port; }

    // The station stopped sending: its frame on the line is cut short and
    // reaches nobody, and its frames still waiting are dropped; no done()
    // or finished() runs for them.
    void abort(StationId from);

    // Sees every frame that crosses the line whole, at the time it ends,
    // and every attempt that ends in a collision.
    void add_sink(FrameSink* sink) { sinks_.push_back(sink); }
    void remove_sink(FrameSink* sink);

    struct Stats {
        uint64_t frames = 0;
        uint64_t bytes = 0;              // frame bytes, FCS excluded
        hal::Nanoseconds busy_ns = 0;    // line carrying a signal, gaps excluded
        uint64_t aborted = 0;            // frames cut short or withdrawn
        uint64_t collisions = 0;         // attempts that ended in a collision
        uint64_t late_collisions = 0;
        uint64_t excessive = 0;          // frames given up after 16 attempts
        uint64_t deferrals = 0;          // frames that found the line busy
    };
    const Stats& stats() const { return stats_; }
    const SegmentConfig& config() const { return config_; }
    // Some station is sending (or jamming) right now.
    bool busy() const;
    // Frames offered and not yet finished, on the line or waiting.
    size_t queued() const;
    const std::string& name_of(StationId id) const;

private:
    struct Offer {
        std::vector<uint8_t> bytes;  // a copy; empty when a sender supplies them
        size_t length = 0;
        wire::Frame* sender = nullptr;  // supplies the bytes when set
        std::function<void()> done;
    };
    // A station's waiting frames, oldest first: a ring that keeps its
    // places, so that a steady stream of offers allocates nothing (a deque
    // takes and frees a block every few frames).
    class OfferQueue {
    public:
        bool empty() const { return count_ == 0; }
        size_t size() const { return count_; }
        Offer& front() { return places_[head_]; }
        void push_back(Offer o)
        {
            if (count_ == places_.size()) {
                grow();
            }
            places_[(head_ + count_) % places_.size()] = std::move(o);
            count_++;
        }
        void pop_front()
        {
            places_[head_] = Offer{};
            head_ = (head_ + 1) % places_.size();
            count_--;
        }
        void clear()
        {
            while (!empty()) {
                pop_front();
            }
        }

    private:
        void grow()
        {
            std::vector<Offer> bigger(places_.empty() ? 4 : 2 * places_.size());
            for (size_t i = 0; i < count_; i++) {
                bigger[i] = std::move(places_[(head_ + i) % places_.size()]);
            }
            places_ = std::move(bigger);
            head_ = 0;
        }
        std::vector<Offer> places_;
        size_t head_ = 0;
        size_t count_ = 0;
    };
    enum class Phase { Idle, Waiting, Sending, Backoff };
    // A station's own port onto the segment.
    class StationPort final : public wire::Port {
    public:
        StationPort(Segment& segment, StationId id) : segment_(segment), id_(id) {}
        void transmit(wire::Frame& frame) override { segment_.transmit(id_, frame); }
        void abort() override { segment_.abort(id_); }

    private:
        Segment& segment_;
        StationId id_;
    };
    struct Station {
        explicit Station(StationPort p) : port(p) {}
        StationPort port;
        std::string name;
        Receiver receiver;
        Carrier carrier;
        OfferQueue queue;
        Phase phase = Phase::Idle;
        bool has_sent = false;            // start/stop describe an attempt
        hal::Nanoseconds start = 0;       // of the current or last attempt
        hal::Nanoseconds stop = 0;        // when it leaves (or left) the line
        bool collided = false;
        hal::Nanoseconds heard = 0;       // when the first colliding signal arrived
        unsigned attempts = 0;            // collisions of the head frame so far
        bool deferred = false;
        bool late = false;
        bool gap_counting = false;        // waiting out the gap that began at gap_from
        hal::Nanoseconds gap_from = 0;
        hal::VirtualClock::EventId event = 0;
    };

    void offer(StationId from, Offer o);
    void begin_next(StationId id);
    void try_start(StationId id);
    void start_attempt(StationId id);
    void collide(Station& s, hal::Nanoseconds heard_at);
    void end_attempt(StationId id);
    void deliver(StationId from, Station& s);
    void finish_offer(StationId id, const wire::Outcome& outcome);
    void recheck_waiting();
    void schedule(StationId id, Station& s, hal::Nanoseconds at);
    void cancel_event(Station& s);
    void account_busy(hal::Nanoseconds from, hal::Nanoseconds to);
    bool sensed(const Station& x, hal::Nanoseconds at) const;
    bool hears_carrier(StationId id, hal::Nanoseconds at) const;
    bool carrier_arrived(StationId id, hal::Nanoseconds from, hal::Nanoseconds to) const;
    hal::Nanoseconds carrier_ends(StationId id, hal::Nanoseconds at) const;
    void on_event(StationId id);
    hal::Nanoseconds quiet_from(StationId id, hal::Nanoseconds at) const;
    unsigned backoff_slots(unsigned collisions);

    hal::VirtualClock& clock_;
    SegmentConfig config_;
    uint64_t rng_state_;
    std::map<StationId, Station> stations_;
    StationId next_id_ = 1;
    std::vector<FrameSink*> sinks_;
    std::vector<StationId> delivery_ids_;  // reused for every delivery
    hal::Nanoseconds busy_counted_to_ = 0;
    Stats stats_;
};

} // namespace vornix::net
