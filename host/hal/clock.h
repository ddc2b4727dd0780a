// One virtual clock in nanoseconds for the whole simulated machine. Bus
// accesses and stalls advance it; timed events (a transmission ending, a
// frame arriving) fire in order as it passes them. Deterministic: events due
// at the same instant fire in the order they were scheduled.
//
// The horizon is the one instant the clock keeps for its fast path: the
// earliest time at which an advance has work to do, that is the time of the
// next pending event (never, with none), or 0 while a pacer is set, since
// the pacer sees every advance. An advance that ends before the horizon
// only moves now(); one that reaches it fires what is due and calls the
// pacer. Nothing else holds or moves it: the bus keeps a limit of its own
// for its after-access hook (PortBus::hook_due), and whoever charges time
// on the clock (bus cycles, stalls, code) just advances it.
//
// Events live in a pool of nodes ordered by an indexed binary heap: after
// the pool has grown to the most events pending at once, scheduling and
// firing allocate nothing (an action's captures must fit std::function's
// small buffer, two pointers, for that).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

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

    // Schedules an action at an absolute time (not before now). Never 0.
    EventId schedule_at(Nanoseconds when, Action action);
    EventId schedule_after(Nanoseconds delay, Action action) { return schedule_at(now_ns_ + delay, std::move(action)); }
    // Returns false when the event has already fired or was cancelled.
    bool cancel(EventId id);

    // Moves time forward by delta, firing every event that falls due on the
    // way; while an event fires, now() reads that event's time. Nearly every
    // advance (a bus cycle, a pause) ends before the next event with no pacer:
    // one compare against the horizon.
    void advance(Nanoseconds delta)
    {
        if (!advance_quietly(delta)) {
            advance_to(now_ns_ + delta);
        }
    }
    // The advance of nearly every bus cycle and pause: when it ends before
    // the horizon it is made (nothing fires, no pacer) and true; false,
    // with nothing done, otherwise.
    bool advance_quietly(Nanoseconds delta)
    {
        Nanoseconds target = now_ns_ + delta;
        if (target < horizon_) {
            now_ns_ = target;
            return true;
        }
        return false;
    }
    // The same against a limit of the caller's own, at or before the
    // horizon (the bus's, which is 0 while its hook is due).
    bool advance_quietly_before(Nanoseconds delta, Nanoseconds limit)
    {
        Nanoseconds target = now_ns_ + delta;
        if (target < limit) {
            now_ns_ = target;
            return true;
        }
        return false;
    }
    // Moves time to target (not before now), firing every event due by
    // then, and calls the pacer.
    void advance_to(Nanoseconds target);
    // Advances that end before this fire nothing and call no pacer (see above).
    Nanoseconds horizon() const { return horizon_; }
    // Where it is kept, for a caller that compares against it on every advance.
    const Nanoseconds* horizon_address() const { return &horizon_; }
    // Idle machine: jumps to the next event and fires everything due then.
    // Returns false when nothing is scheduled.
    bool run_next();
    std::optional<Nanoseconds> next_event_time() const;
    size_t pending_events() const { return heap_.size(); }

    // Called after every advance (bus accesses and stalls move the clock
    // forward); real-time mode holds the clock back to the wall clock here.
    // With a step, a longer advance (a stall of milliseconds) is made in
    // steps of at most that much, the pacer called after each, so that it
    // sees the clock at least that often. Empty: nothing is called.
    void set_pacer(Action pacer, Nanoseconds step = 0)
    {
        pacer_ = std::move(pacer);
        pacer_step_ = step;
        refresh_horizon();
    }

private:
    struct Node {
        Nanoseconds when = 0;
        uint64_t sequence = 0;     // scheduling order, for events due at one instant
        uint32_t generation = 0;   // tells a reused node from the event an old id named
        uint32_t heap_index = 0;
        bool pending = false;
        Action action;
    };
    bool before(uint32_t a, uint32_t b) const
    {
        const Node& x = nodes_[a];
        const Node& y = nodes_[b];
        return x.when != y.when ? x.when < y.when : x.sequence < y.sequence;
    }
    void place(size_t index, uint32_t node);
    void sift_up(size_t index);
    void sift_down(size_t index);
    void remove_at(size_t index);
    void fire_due(Nanoseconds until);
    // One advance: fires what is due by `target`, moves there, calls the pacer.
    void step_to(Nanoseconds target);
    // Kept after every change of the heap's front or the pacer.
    void refresh_horizon()
    {
        horizon_ = pacer_ ? 0 : heap_.empty() ? ~Nanoseconds(0) : nodes_[heap_.front()].when;
    }

    Nanoseconds now_ns_ = 0;
    Nanoseconds horizon_ = ~Nanoseconds(0);
    uint64_t next_sequence_ = 0;
    std::vector<Node> nodes_;
    std::vector<uint32_t> free_;   // nodes not holding an event
    std::vector<uint32_t> heap_;   // pending nodes, earliest first
    Action pacer_;
    Nanoseconds pacer_step_ = 0;
};

} // namespace vornix::hal
