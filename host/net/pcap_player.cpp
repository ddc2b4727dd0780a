#include "host/net/pcap_player.h"

#include <algorithm>

namespace vornix::net {

namespace {
// One on the line, one waiting: the line never idles for want of a frame.
constexpr unsigned kFramesWithTheSegment = 2;
}

PcapPlayer::PcapPlayer(hal::VirtualClock& clock, Segment& segment, Segment::StationId from, PcapReader& reader)
    : clock_(clock), segment_(segment), from_(from), reader_(reader)
{
}

PcapPlayer::~PcapPlayer()
{
    if (pending_) {
        clock_.cancel(*pending_);
    }
}

void PcapPlayer::start(hal::Nanoseconds at)
{
    start_ = at;
    read_ahead();
    first_time_ = next_.time;
    schedule();
}

void PcapPlayer::read_ahead() { exhausted_ = !reader_.next(next_); }

void PcapPlayer::schedule()
{
    if (exhausted_ || pending_ || with_segment_ >= kFramesWithTheSegment) {
        return;
    }
    // Record times never go back (the reader sees to it).
    hal::Nanoseconds due = start_ + (next_.time - first_time_);
    pending_ = clock_.schedule_at(std::max(due, clock_.now()), [this] {
        pending_.reset();
        offer();
    });
}

void PcapPlayer::offer()
{
    with_segment_++;
    offered_++;
    bytes_ += next_.bytes.size();
    if (on_offer) {
        on_offer(next_.bytes);
    }
    segment_.transmit(from_, next_.bytes, [this] {
        with_segment_--;
        schedule();
    });
    read_ahead();
    schedule();
}

} // namespace vornix::net
