#include "host/hal/clock.h"

namespace vornix::hal {

VirtualClock::EventId VirtualClock::schedule_at(Nanoseconds when, Action action)
{
    if (when < now_ns_) {
        when = now_ns_;
    }
    EventId id = next_id_++;
    events_.emplace(std::make_pair(when, id), std::move(action));
    when_by_id_.emplace(id, when);
    return id;
}

bool VirtualClock::cancel(EventId id)
{
    auto it = when_by_id_.find(id);
    if (it == when_by_id_.end()) {
        return false;
    }
    events_.erase(std::make_pair(it->second, id));
    when_by_id_.erase(it);
    return true;
}

void VirtualClock::fire_due(Nanoseconds until)
{
    while (!events_.empty() && events_.begin()->first.first <= until) {
        auto node = events_.extract(events_.begin());
        when_by_id_.erase(node.key().second);
        if (node.key().first > now_ns_) {
            now_ns_ = node.key().first;
        }
        node.mapped()();
    }
}

void VirtualClock::advance(Nanoseconds delta)
{
    Nanoseconds target = now_ns_ + delta;
    fire_due(target);
    if (target > now_ns_) {
        now_ns_ = target;
    }
    if (pacer_) {
        pacer_();
    }
}

bool VirtualClock::run_next()
{
    if (events_.empty()) {
        return false;
    }
    Nanoseconds when = events_.begin()->first.first;
    if (when > now_ns_) {
        now_ns_ = when;
    }
    fire_due(now_ns_);
    return true;
}

std::optional<Nanoseconds> VirtualClock::next_event_time() const
{
    if (events_.empty()) {
        return std::nullopt;
    }
    return events_.begin()->first.first;
}

} // namespace vornix::hal
