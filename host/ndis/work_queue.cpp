/*
 * An intrusive doubly linked queue: the links live in the items, so queueing and cancelling take
 * constant time, and an item's queue pointer tells whether it is linked and where.
 */
#include "host/ndis/work_queue.h"

namespace vornix::ndis {

bool WorkItem::cancel()
{
    if (queue_ == nullptr) {
        return false;
    }
    queue_->unlink(*this);
    return true;
}

WorkQueue::~WorkQueue()
{
    // Items may outlive the queue; unlinking clears their queue pointer, so a later cancel() does
    // not reach a dead queue.
    while (head_ != nullptr) {
        unlink(*head_);
    }
}

bool WorkQueue::insert(WorkItem& item, uint64_t sequence)
{
    if (item.queue_ != nullptr) {
        return false;
    }
    item.queue_ = this;
    item.sequence_ = sequence;
    item.prev_ = tail_;
    item.next_ = nullptr;
    if (tail_ != nullptr) {
        tail_->next_ = &item;
    } else {
        head_ = &item;
    }
    tail_ = &item;
    return true;
}

void WorkQueue::unlink(WorkItem& item)
{
    (item.prev_ != nullptr ? item.prev_->next_ : head_) = item.next_;
    (item.next_ != nullptr ? item.next_->prev_ : tail_) = item.prev_;
    item.prev_ = item.next_ = nullptr;
    item.queue_ = nullptr;
}

void WorkQueue::run_front()
{
    // head_ is not checked: the caller must rule out an empty queue.
    WorkItem& item = *head_;
    unlink(item);
    item.routine_();
}

} // namespace vornix::ndis
