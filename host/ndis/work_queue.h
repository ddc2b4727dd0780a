// Work that runs at the wrapper's level, the way a timer's DPC does: a
// clock event that must not run inside a miniport handler queues its work
// item, and the wrapper runs it between two handler calls, in one queue
// order with the adapters' deferred handlers (the interrupt controller
// serves both), or at once when it next regains control. An item is a
// fixed object its owner keeps: queueing it links it, nothing is allocated.
//
//   ndis::WorkItem tick{[this] { on_tick(); }};
//   wrapper.queue_work(tick);   // false: it was queued already
#pragma once

#include <cstdint>
#include <functional>

namespace vornix::ndis {

class WorkQueue;

class WorkItem {
public:
    using Routine = std::function<void()>;
    explicit WorkItem(Routine routine) : routine_(std::move(routine)) {}
    ~WorkItem() { cancel(); }
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    bool queued() const { return queue_ != nullptr; }
    // Takes the item out of its queue; false when it was not queued.
    bool cancel();

private:
    friend class WorkQueue;
    Routine routine_;
    WorkQueue* queue_ = nullptr;
    WorkItem* prev_ = nullptr;
    WorkItem* next_ = nullptr;
    uint64_t sequence_ = 0;
};

// First in, first out; each item carries the sequence number it was
// queued under, so that the caller can interleave the queue with another.
class WorkQueue {
public:
    WorkQueue() = default;
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // False (and nothing changes) when the item is queued already.
    bool insert(WorkItem& item, uint64_t sequence);
    bool empty() const { return head_ == nullptr; }
    // The oldest item's sequence number; the queue must not be empty.
    uint64_t front_sequence() const { return head_->sequence_; }
    // Unlinks the oldest item, then runs it (it may queue itself again).
    void run_front();

private:
    friend class WorkItem;
    void unlink(WorkItem& item);

    WorkItem* head_ = nullptr;
    WorkItem* tail_ = nullptr;
};

} // namespace vornix::ndis
