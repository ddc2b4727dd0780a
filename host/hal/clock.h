// One virtual clock in nanoseconds for the whole simulated machine. Bus
// accesses and stalls advance it; timed events (a transmission ending, a
// frame arriving) fire in order as it passes them. Deterministic: events due
// at the same instant fire in the order they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace vornix::hal {

using Nanoseconds = uint64_t;

constexpr Nanoseconds kMicrosecond = 1000;
constexpr Nanoseconds kMillisecond = 1000 * kMicrosecond;
constexpr Nanoseconds kSecond = 1000 * kMillisecond;

class VirtualClock {
public:
    using EventId = uint64_t;
    using Action = std::function<void()>;

    Nanoseconds now() const { return now_ns_; }

    // Schedules an action at an absolute time (not before now).
    EventId schedule_at(Nanoseconds when, Action action);
    EventId schedule_after(Nanoseconds delay, Action action) { return schedule_at(now_ns_ + delay, std::move(action)); }
    // Returns false when the event has already fired or was cancelled.
    bool cancel(EventId id);

    // Moves time forward by delta, firing every event that falls due on the
    // way; while an event fires, now() reads that event's time.
    void advance(Nanoseconds delta);
    // Idle machine: jumps to the next event and fires everything due then.
    // Returns false when nothing is scheduled.
    bool run_next();
    std::optional<Nanoseconds> next_event_time() const;
    size_t pending_events() const { return events_.size(); }

    // Called after every advance (bus accesses and stalls move the clock
    // forward); real-time mode holds the clock back to the wall clock here.
    // Empty: nothing is called.
    void set_pacer(Action pacer) { pacer_ = std::move(pacer); }

private:
    void fire_due(Nanoseconds until);

    Nanoseconds now_ns_ = 0;
    EventId next_id_ = 1;
    // Keyed by (time, id): time order, then scheduling order.
    std::map<std::pair<Nanoseconds, EventId>, Action> events_;
    std::map<EventId, Nanoseconds> when_by_id_;
    Action pacer_;
};

} // namespace vornix::hal
