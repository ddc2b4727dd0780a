// The account of one direction of traffic when resets and halts cut into
// it: every packet handed over, its completions, when it went on the wire
// and when it arrived. At the end every packet must have been completed
// exactly once (with success, or aborted by the wrapper); every frame that
// arrived must be one that was sent, intact, once and in order; none that
// was aborted may have gone out, none may have gone out twice. A frame
// completed with success that never arrived must have been dropped by a
// cut, and the account says which one could have: one that never reached
// the wire by a reset or halt of the sender while it stood in the transmit
// slots (no later frame had gone out before the cut), one that did by a
// cut of the receiver while it stood in the ring (no later frame had
// arrived before it) or as one of the frames the receiving board counted
// missed for want of room.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "host/net/segment.h"
#include "tools/vornix/conform/burst.h"
#include "tools/vornix/conform/failure_note.h"

namespace vornix::conform {

class Ledger {
public:
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    explicit Ledger(std::string direction) : direction_(std::move(direction)) {}

    void handed_over(const OutPacket& packet);
    void completed(const Completion& completion);
    void on_wire(uint64_t tag, uint64_t at_ns);
    void arrived(const Arrival& arrival);
    // A reset or halt of the sending or the receiving adapter, from its
    // call to its return (a halt waits a quarter second, and frames go on
    // finishing meanwhile); a halt of the receiver ends never.
    void sender_cut(uint64_t began_ns, uint64_t ended_ns) { sender_cuts_.push_back({began_ns, ended_ns}); }
    void receiver_cut(uint64_t began_ns, uint64_t ended_ns) { receiver_cuts_.push_back({began_ns, ended_ns}); }

    // Adds every fault to the note; `missed` frames the receiving board
    // counted as missed may be among the losses.
    void audit(FailureNote& note, uint64_t missed) const;

    uint64_t sent() const { return entries_.size(); }
    uint64_t arrived_count() const { return arrived_; }
    uint64_t aborted() const { return aborted_; }
    uint64_t lost() const;

private:
    struct Entry {
        uint64_t tag = 0;
        std::vector<uint8_t> frame;  // dropped once it has arrived
        size_t completions = 0;
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        uint64_t completed_at = 0;
        uint64_t wire_at = kNever;
        uint64_t arrived_at = kNever;
        unsigned wire_count = 0;
    };
    struct Span {
        uint64_t began;
        uint64_t ended;
    };
    Entry* find(uint64_t tag);
    // Why a frame that never arrived is excused, or empty when nothing
    // explains its loss. `later_*` are the earliest times a frame handed
    // over after it went on the wire and arrived.
    std::string excuse(const Entry& e, uint64_t later_wire, uint64_t later_arrival) const;

    std::string direction_;
    std::vector<Entry> entries_;          // in hand-over order
    std::map<uint64_t, size_t> by_tag_;
    std::vector<Span> sender_cuts_;
    std::vector<Span> receiver_cuts_;
    FailureNote arrival_faults_;
    size_t last_arrived_ = 0;             // one past the latest place that arrived
    uint64_t arrived_ = 0;
    uint64_t aborted_ = 0;
    uint64_t stray_ = 0;
};

// Tells each ledger when its frames cross the wire: a sink on the segment
// that reads the tag and the source address of every frame that goes out
// whole.
class WireWatch : public net::FrameSink {
public:
    WireWatch(net::Segment& segment, const Mac& left, Ledger& from_left, const Mac& right, Ledger& from_right);
    ~WireWatch() override { segment_.remove_sink(this); }
    WireWatch(const WireWatch&) = delete;
    WireWatch& operator=(const WireWatch&) = delete;
    void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) override;

private:
    net::Segment& segment_;
    Mac source_[2];
    Ledger* ledger_[2];
};

} // namespace vornix::conform
