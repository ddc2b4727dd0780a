#include "host/net/segment.h"

#include <algorithm>

namespace vornix::net {

Segment::~Segment()
{
    if (pending_event_ != 0) {
        clock_.cancel(pending_event_);
    }
}

Segment::StationId Segment::attach(std::string name, Receiver receiver)
{
    StationId id = next_id_++;
    stations_.emplace(id, Station{std::move(name), std::move(receiver)});
    return id;
}

void Segment::detach(StationId id) { stations_.erase(id); }

const std::string& Segment::name_of(StationId id) const
{
    static const std::string unknown = "?";
    auto it = stations_.find(id);
    return it == stations_.end() ? unknown : it->second.name;
}

void Segment::remove_sink(FrameSink* sink) { sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end()); }

void Segment::transmit(StationId from, std::span<const uint8_t> frame, std::function<void()> done)
{
    queue_.push_back({from, std::vector<uint8_t>(frame.begin(), frame.end()), std::move(done)});
    start_next();
}

// Puts the head of the queue on the line, or waits for the gap to pass.
void Segment::start_next()
{
    if (sending_ || gap_timer_ || queue_.empty()) {
        return;
    }
    hal::Nanoseconds now = clock_.now();
    if (now < line_free_at_) {
        gap_timer_ = true;
        pending_event_ = clock_.schedule_at(line_free_at_, [this] {
            pending_event_ = 0;
            gap_timer_ = false;
            start_next();
        });
        return;
    }
    sending_ = true;
    started_at_ = now;
    hal::Nanoseconds duration = wire_time(queue_.front().frame.size());
    stats_.busy_ns += duration;
    pending_event_ = clock_.schedule_after(duration, [this] {
        pending_event_ = 0;
        finish();
    });
}

void Segment::abort(StationId from)
{
    size_t first_waiting = 0;
    if (sending_ && !queue_.empty() && queue_.front().from == from) {
        clock_.cancel(pending_event_);
        pending_event_ = 0;
        stats_.busy_ns -= wire_time(queue_.front().frame.size()) - (clock_.now() - started_at_);
        queue_.pop_front();
        stats_.aborted++;
        sending_ = false;
        line_free_at_ = clock_.now() + kInterFrameGap;
    } else if (sending_) {
        first_waiting = 1;
    }
    for (size_t i = first_waiting; i < queue_.size();) {
        if (queue_[i].from == from) {
            queue_.erase(queue_.begin() + long(i));
            stats_.aborted++;
        } else {
            i++;
        }
    }
    start_next();
}

// The frame's last bit has left: every other station has it now.
void Segment::finish()
{
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    sending_ = false;
    line_free_at_ = clock_.now() + kInterFrameGap;
    stats_.frames++;
    stats_.bytes += p.frame.size();
    for (FrameSink* sink : sinks_) {
        sink->frame(clock_.now(), p.frame);
    }
    // A receiver may attach or detach stations; walk a snapshot of the ids.
    std::vector<StationId> ids;
    for (const auto& [id, station] : stations_) {
        if (id != p.from) {
            ids.push_back(id);
        }
    }
    for (StationId id : ids) {
        auto it = stations_.find(id);
        if (it != stations_.end() && it->second.receiver) {
            it->second.receiver(p.frame);
        }
    }
    if (p.done) {
        p.done();
    }
    start_next();
}

} // namespace vornix::net
