// The account of one direction of traffic when resets and halts cut into
// it: every packet handed over, its completions and its arrival. At the end
// every packet must have been completed exactly once (with success, or
// aborted by the wrapper); every frame that arrived must be one that was
// sent, intact, once and in order; none that was aborted may have gone out;
// and a frame that never arrived must be one the driver had completed
// shortly before a reset or halt caught it in card memory, or one of the
// frames the receiving board counted as missed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/vornix/conform/burst.h"
#include "tools/vornix/conform/failure_note.h"

namespace vornix::conform {

// How long a frame may wait in card memory (transmit slots, the receive
// ring) before it leaves it: a reset or halt this soon after its completion
// may have dropped it.
constexpr hal::Nanoseconds kCaughtWindow = 20 * hal::kMillisecond;

class Ledger {
public:
    explicit Ledger(std::string direction) : direction_(std::move(direction)) {}

    void handed_over(const OutPacket& packet);
    void completed(const Completion& completion);
    void arrived(const Arrival& arrival);
    // A reset or halt of either adapter of this direction began and ended
    // at these times (a halt waits a quarter second, and frames go on
    // finishing meanwhile).
    void disruption(uint64_t began_ns, uint64_t ended_ns) { disruptions_.push_back({began_ns, ended_ns}); }
    // The receiver was halted here: nothing later is due to arrive.
    void receiver_gone(uint64_t at_ns) { receiver_gone_ = at_ns; }

    // Adds every fault to the note; `missed` frames lost for want of room
    // at the receiver are allowed beyond those a disruption caught.
    void audit(FailureNote& note, uint64_t missed) const;

    uint64_t sent() const { return packets_.size(); }
    uint64_t arrived_count() const { return arrived_; }
    uint64_t aborted() const { return aborted_; }
    uint64_t lost() const;

private:
    struct Entry {
        std::vector<uint8_t> frame;  // dropped once it has arrived
        size_t completions = 0;
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        uint64_t completed_at = 0;
        bool arrived = false;
        uint64_t order = 0;  // its place among the packets handed over
    };
    bool caught(uint64_t completed_at) const;

    std::string direction_;
    std::map<uint64_t, Entry> packets_;
    struct Span {
        uint64_t began;
        uint64_t ended;
    };
    std::vector<Span> disruptions_;
    uint64_t receiver_gone_ = UINT64_MAX;
    FailureNote arrival_faults_;
    uint64_t handed_ = 0;
    uint64_t last_arrived_ = 0;  // the latest place that arrived
    uint64_t arrived_ = 0;
    uint64_t aborted_ = 0;
    uint64_t stray_ = 0;
};

} // namespace vornix::conform
