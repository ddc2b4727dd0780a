#include "host/net/segment.h"

#include <algorithm>

namespace vornix::net {

Segment::Segment(hal::VirtualClock& clock, SegmentConfig config)
    : clock_(clock), config_(config), rng_state_(config.seed)
{
}

Segment::~Segment()
{
    for (auto& [id, s] : stations_) {
        cancel_event(s);
    }
}

Segment::StationId Segment::attach(std::string name, Receiver receiver, Carrier carrier)
{
    StationId id = next_id_++;
    Station s(StationPort(*this, id));
    s.name = std::move(name);
    s.receiver = std::move(receiver);
    s.carrier = std::move(carrier);
    stations_.emplace(id, std::move(s));
    return id;
}

void Segment::detach(StationId id)
{
    if (stations_.count(id) == 0) {
        return;
    }
    abort(id);
    stations_.erase(id);
}

const std::string& Segment::name_of(StationId id) const
{
    static const std::string unknown = "?";
    auto it = stations_.find(id);
    return it == stations_.end() ? unknown : it->second.name;
}

void Segment::remove_sink(FrameSink* sink) { sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end()); }

bool Segment::busy() const
{
    return std::any_of(stations_.begin(), stations_.end(), [](const auto& kv) { return kv.second.phase == Phase::Sending; });
}

size_t Segment::queued() const
{
    size_t n = 0;
    for (const auto& [id, s] : stations_) {
        n += s.queue.size();
    }
    return n;
}

// ---- Offers -------------------------------------------------------------------

void Segment::transmit(StationId from, std::span<const uint8_t> frame, std::function<void()> done)
{
    Offer o;
    o.bytes.assign(frame.begin(), frame.end());
    o.length = frame.size();
    o.done = std::move(done);
    offer(from, std::move(o));
}

void Segment::transmit(StationId from, wire::Frame& frame)
{
    Offer o;
    o.length = frame.length();
    o.sender = &frame;
    offer(from, std::move(o));
}

void Segment::offer(StationId from, Offer o)
{
    auto it = stations_.find(from);
    if (it == stations_.end()) {
        return;
    }
    it->second.queue.push_back(std::move(o));
    if (it->second.phase == Phase::Idle) {
        begin_next(from);
    }
}

void Segment::begin_next(StationId id)
{
    Station& s = stations_.at(id);
    s.attempts = 0;
    s.deferred = false;
    s.late = false;
    if (!s.queue.empty()) {
        try_start(id);
    }
}

void Segment::abort(StationId from)
{
    auto it = stations_.find(from);
    if (it == stations_.end()) {
        return;
    }
    Station& s = it->second;
    cancel_event(s);
    if (s.phase == Phase::Sending) {
        account_busy(s.start, clock_.now());
        s.stop = clock_.now();
    }
    stats_.aborted += s.queue.size();
    s.queue.clear();
    s.phase = Phase::Idle;
    recheck_waiting();
}

// ---- Carrier sense and deferral --------------------------------------------------

// A signal is sensed once it has reached the station, not at the very
// moment it arrives: a station whose backoff or gap ends just as another's
// preamble reaches it has not heard it and sends, and the two collide. (At
// equal backoff draws the station that jammed first would otherwise always
// win: its frame arrives exactly as the other's wait ends.)
bool Segment::sensed(const Station& x, hal::Nanoseconds at) const
{
    return x.has_sent && x.start + config_.propagation < at;
}

// A station hears another's signal from its start plus the propagation
// delay to its stop plus the same delay.
bool Segment::hears_carrier(StationId id, hal::Nanoseconds at) const
{
    for (const auto& [xid, x] : stations_) {
        if (xid != id && sensed(x, at) && at < x.stop + config_.propagation) {
            return true;
        }
    }
    return false;
}

// The time from which the line has been (or will be) quiet as this station
// hears it now: after its own last frame, and after every signal that has
// reached it.
hal::Nanoseconds Segment::quiet_from(StationId id, hal::Nanoseconds at) const
{
    hal::Nanoseconds quiet = 0;
    for (const auto& [xid, x] : stations_) {
        if (!x.has_sent) {
            continue;
        }
        if (xid == id) {
            quiet = std::max(quiet, x.stop);
        } else if (sensed(x, at)) {
            quiet = std::max(quiet, x.stop + config_.propagation);
        }
    }
    return quiet;
}

bool Segment::carrier_arrived(StationId id, hal::Nanoseconds from, hal::Nanoseconds to) const
{
    for (const auto& [xid, x] : stations_) {
        hal::Nanoseconds arrives = x.start + config_.propagation;
        if (xid != id && x.has_sent && arrives >= from && arrives < to) {
            return true;
        }
    }
    return false;
}

// When the carriers this station hears now will have passed it.
hal::Nanoseconds Segment::carrier_ends(StationId id, hal::Nanoseconds at) const
{
    hal::Nanoseconds ends = at;
    for (const auto& [xid, x] : stations_) {
        if (xid != id && sensed(x, at)) {
            ends = std::max(ends, x.stop + config_.propagation);
        }
    }
    return ends;
}

// Defer while a carrier is heard; then wait out the gap after the line
// went quiet.
void Segment::try_start(StationId id)
{
    Station& s = stations_.at(id);
    hal::Nanoseconds now = clock_.now();
    s.gap_counting = false;
    if (hears_carrier(id, now)) {
        if (s.attempts == 0 && !s.deferred) {
            s.deferred = true;
            stats_.deferrals++;
        }
        s.phase = Phase::Waiting;
        schedule(id, s, carrier_ends(id, now));
        return;
    }
    hal::Nanoseconds quiet = quiet_from(id, now);
    if (quiet == 0 || now >= quiet + kInterFrameGap) {
        start_attempt(id);
        return;
    }
    s.phase = Phase::Waiting;
    s.gap_counting = true;
    s.gap_from = quiet;
    schedule(id, s, quiet + kInterFrameGap);
}

void Segment::on_event(StationId id)
{
    Station& s = stations_.at(id);
    s.event = 0;
    if (s.phase == Phase::Sending) {
        end_attempt(id);
    } else if (s.phase == Phase::Waiting && s.gap_counting &&
               !carrier_arrived(id, s.gap_from, s.gap_from + kGapListening)) {
        s.gap_counting = false;
        start_attempt(id);  // a carrier that came late in the gap is not heeded
    } else {
        try_start(id);
    }
}

// A deferring station's wait was worked out from stops that a collision
// or an abort has since brought forward.
void Segment::recheck_waiting()
{
    for (auto& [id, s] : stations_) {
        if (s.phase == Phase::Waiting && !s.gap_counting) {
            cancel_event(s);
            try_start(id);
        }
    }
}

// ---- Attempts and collisions --------------------------------------------------------

void Segment::start_attempt(StationId id)
{
    Station& s = stations_.at(id);
    hal::Nanoseconds now = clock_.now();
    s.phase = Phase::Sending;
    s.has_sent = true;
    s.start = now;
    s.stop = now + wire_time(s.queue.front().length);
    s.collided = false;
    if (wire::Frame* sender = s.queue.front().sender) {
        sender->attempt(now + kPreambleTime);
    }
    // A signal that has yet to pass this station meets this one: a station
    // that started less than the propagation delay ago and has not been
    // heard yet, or one heard late in the gap and not heeded.
    bool moved = false;
    for (auto& [xid, x] : stations_) {
        if (xid == id || !x.has_sent || x.start > now || x.stop + config_.propagation <= now) {
            continue;
        }
        collide(s, std::max(x.start + config_.propagation, now));
        if (x.phase == Phase::Sending) {
            hal::Nanoseconds before = x.stop;
            collide(x, now + config_.propagation);
            if (x.stop != before) {
                schedule(xid, x, x.stop);
                moved = true;
            }
        }
    }
    schedule(id, s, s.stop);
    for (auto& [xid, x] : stations_) {
        if (xid != id && x.carrier) {
            x.carrier(s.stop + config_.propagation);
        }
    }
    if (moved) {
        recheck_waiting();
    }
}

// The other signal reaches this station while it sends: it sends its jam
// (after the preamble at least) and leaves the line.
void Segment::collide(Station& s, hal::Nanoseconds heard_at)
{
    if (heard_at >= s.stop) {
        return;  // the frame was out before the other signal arrived
    }
    if (!s.collided || heard_at < s.heard) {
        s.heard = heard_at;
    }
    s.collided = true;
    s.stop = std::min(s.stop, std::max(heard_at, s.start + kPreambleTime) + kJamTime);
}

void Segment::end_attempt(StationId id)
{
    Station& s = stations_.at(id);
    s.event = 0;
    account_busy(s.start, s.stop);
    if (!s.collided) {
        wire::Outcome outcome{true, s.attempts, s.deferred, s.late};
        deliver(id, s);
        finish_offer(id, outcome);
        return;
    }
    s.attempts++;
    stats_.collisions++;
    bool late = s.heard - s.start > kSlotTime;
    if (late) {
        s.late = true;
        stats_.late_collisions++;
    }
    if (!sinks_.empty()) {
        CollidedAttempt seen{s.name, s.start, s.heard, s.stop, s.attempts, late, s.attempts >= kAttemptLimit};
        for (FrameSink* sink : sinks_) {
            sink->collided(seen);
        }
    }
    if (s.attempts >= kAttemptLimit) {
        stats_.excessive++;
        finish_offer(id, wire::Outcome{false, s.attempts, s.deferred, s.late});
        return;
    }
    s.phase = Phase::Backoff;
    hal::Nanoseconds resume = clock_.now() + backoff_slots(s.attempts) * kSlotTime;
    if (wire::Frame* sender = s.queue.front().sender) {
        sender->collided();  // may abort the station
    }
    auto it = stations_.find(id);
    if (it != stations_.end() && it->second.phase == Phase::Backoff && it->second.event == 0) {
        schedule(id, it->second, resume);
    }
}

void Segment::deliver(StationId from, Station& s)
{
    const Offer& o = s.queue.front();
    std::span<const uint8_t> bytes = o.sender ? o.sender->bytes() : std::span<const uint8_t>(o.bytes);
    stats_.frames++;
    stats_.bytes += bytes.size();
    hal::Nanoseconds now = clock_.now();
    for (FrameSink* sink : sinks_) {
        sink->frame(now, bytes);
    }
    // A receiver may attach or detach stations; walk a snapshot of the ids.
    delivery_ids_.clear();
    for (const auto& [id, station] : stations_) {
        if (id != from) {
            delivery_ids_.push_back(id);
        }
    }
    std::vector<StationId> ids;
    ids.swap(delivery_ids_);  // a receiver may deliver again, nested
    for (StationId id : ids) {
        auto it = stations_.find(id);
        if (it != stations_.end() && it->second.receiver) {
            it->second.receiver(bytes);
        }
    }
    ids.swap(delivery_ids_);
}

// The head frame is done with, sent or given up; the next one may start.
void Segment::finish_offer(StationId id, const wire::Outcome& outcome)
{
    Station& s = stations_.at(id);
    Offer o = std::move(s.queue.front());
    s.queue.pop_front();
    s.phase = Phase::Idle;
    if (o.sender) {
        o.sender->finished(outcome);
    } else if (o.done) {
        o.done();
    }
    auto it = stations_.find(id);
    if (it != stations_.end() && it->second.phase == Phase::Idle) {
        begin_next(id);
    }
}

// After the n-th collision of a frame, wait 0 to 2^min(n, 10) - 1 slots.
unsigned Segment::backoff_slots(unsigned collisions)
{
    unsigned range = 1u << std::min(collisions, kBackoffLimit);
    if (config_.backoff) {
        return std::min(config_.backoff(range), range - 1);
    }
    uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<unsigned>(z % range);
}

// ---- Events ---------------------------------------------------------------------

void Segment::schedule(StationId id, Station& s, hal::Nanoseconds at)
{
    cancel_event(s);
    s.event = clock_.schedule_at(at, [this, id] { on_event(id); });
}

void Segment::cancel_event(Station& s)
{
    if (s.event != 0) {
        clock_.cancel(s.event);
        s.event = 0;
    }
}

void Segment::account_busy(hal::Nanoseconds from, hal::Nanoseconds to)
{
    if (to <= busy_counted_to_) {
        return;
    }
    stats_.busy_ns += to - std::max(from, busy_counted_to_);
    busy_counted_to_ = to;
}

} // namespace vornix::net
