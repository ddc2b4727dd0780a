#include "host/hal/clock.h"

namespace vornix::hal {

namespace {
// An id is the node's generation above its index; generations start at 1,
// so no id is 0 (callers keep 0 for "no event").
constexpr unsigned kIndexBits = 32;
// Generation 2 at index 5 gives 0x0000000200000005.
VirtualClock::EventId make_id(uint32_t generation, uint32_t index)
{
    return (VirtualClock::EventId(generation) << kIndexBits) | index;
}
} // namespace

VirtualClock::EventId VirtualClock::schedule_at(Nanoseconds when, Action action)
{
    // A time already past becomes the present, so the event fires at the next advance.
    if (when < now_ns_) {
        when = now_ns_;
    }
    uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        // The free list and the heap never hold more than there are nodes:
        // room for all of them now, and firing or cancelling an event never
        // allocates (their growth would otherwise trail the pool's by a while).
        free_.reserve(nodes_.capacity());
        heap_.reserve(nodes_.capacity());
    }
    Node& n = nodes_[index];
    n.when = when;
    n.sequence = next_sequence_++;
    // Ids given out for earlier uses of this node stop matching here, so a late cancel cannot hit
    // the new event.
    n.generation++;
    n.pending = true;
    n.action = std::move(action);
    heap_.push_back(index);
    n.heap_index = static_cast<uint32_t>(heap_.size() - 1);
    sift_up(heap_.size() - 1);
    refresh_horizon();
    return make_id(n.generation, index);
}

bool VirtualClock::cancel(EventId id)
{
    auto index = static_cast<uint32_t>(id & 0xFFFFFFFFu);
    auto generation = static_cast<uint32_t>(id >> kIndexBits);
    if (index >= nodes_.size() || nodes_[index].generation != generation || !nodes_[index].pending) {
        return false;
    }
    remove_at(nodes_[index].heap_index);
    Node& n = nodes_[index];
    n.pending = false;
    n.action = nullptr;
    free_.push_back(index);
    refresh_horizon();
    return true;
}

// Moves within the heap go through here, so that heap_index keeps pointing back at the node's
// place.
void VirtualClock::place(size_t index, uint32_t node)
{
    heap_[index] = node;
    nodes_[node].heap_index = static_cast<uint32_t>(index);
}

void VirtualClock::sift_up(size_t index)
{
    uint32_t node = heap_[index];
    while (index > 0) {
        size_t parent = (index - 1) / 2;
        if (!before(node, heap_[parent])) {
            break;
        }
        place(index, heap_[parent]);
        index = parent;
    }
    place(index, node);
}

void VirtualClock::sift_down(size_t index)
{
    uint32_t node = heap_[index];
    size_t size = heap_.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= size) {
            break;
        }
        if (child + 1 < size && before(heap_[child + 1], heap_[child])) {
            child++;
        }
        if (!before(heap_[child], node)) {
            break;
        }
        place(index, heap_[child]);
        index = child;
    }
    place(index, node);
}

// The last node fills the gap. It may come from another branch and belong lower or higher than the
// gap, so both sifts are tried; at most one moves it.
void VirtualClock::remove_at(size_t index)
{
    uint32_t last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) {
        return;
    }
    place(index, last);
    sift_down(index);
    sift_up(nodes_[last].heap_index);
}

void VirtualClock::fire_due(Nanoseconds until)
{
    // The front is read afresh each time round, so an event that an action schedules at or before
    // until fires in this same call.
    while (!heap_.empty() && nodes_[heap_.front()].when <= until) {
        uint32_t index = heap_.front();
        remove_at(0);
        Node& n = nodes_[index];
        n.pending = false;
        if (n.when > now_ns_) {
            now_ns_ = n.when;
        }
        // The action may schedule (and grow the pool): take it out first.
        Action action = std::move(n.action);
        n.action = nullptr;
        // The node is free before its action runs: the action may take it for a new event, and
        // cancelling its own id returns false.
        free_.push_back(index);
        refresh_horizon();
        action();
    }
}

void VirtualClock::advance_to(Nanoseconds target)
{
    // (An event fired on the way may move the clock on by itself.)
    while (pacer_ && pacer_step_ != 0 && target > now_ns_ && target - now_ns_ > pacer_step_) {
        step_to(now_ns_ + pacer_step_);
    }
    step_to(target);
}

void VirtualClock::step_to(Nanoseconds target)
{
    if (!heap_.empty() && nodes_[heap_.front()].when <= target) {
        fire_due(target);
    }
    if (target > now_ns_) {
        now_ns_ = target;
    }
    if (pacer_) {
        pacer_();
    }
}

bool VirtualClock::run_next()
{
    if (heap_.empty()) {
        return false;
    }
    Nanoseconds when = nodes_[heap_.front()].when;
    if (when > now_ns_) {
        now_ns_ = when;
    }
    // Fires everything due at that instant, not just one event: with events at 150, 150 and 200,
    // the clock goes to 150, both run, and 200 stays.
    fire_due(now_ns_);
    return true;
}

std::optional<Nanoseconds> VirtualClock::next_event_time() const
{
    if (heap_.empty()) {
        return std::nullopt;
    }
    return nodes_[heap_.front()].when;
}

} // namespace vornix::hal
