// The fate of every traffic frame between the two adapters, from the line
// to the receiving protocol. Each frame on the line is classified by what
// the receiving board did with it (stored in the ring, missed for want of
// ring space, lost while the controller was stopped or in loopback, taken
// as a receive error); each stored frame is then either indicated or
// dropped by the driver, and a dropped one is given the cause the driver's
// design names for it, from what the ledger saw happen around it: its
// header was damaged, a receive error or an overwrite's missed frames
// raised RXE, or the adapter was reset. A drop none of them explains is
// counted as unexplained: that is a fault.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "host/machine/machine.h"
#include "host/net/segment.h"
#include "protocols/traffic_frame.h"

namespace vornix::soak {

// Counts for one receiving adapter (frames sent to it by the other).
struct FrameFates {
    uint64_t on_wire = 0;
    // What the board did with them.
    uint64_t stored = 0;
    uint64_t missed = 0;        // ring full after an overwrite: capacity, in RCV_NO_BUFFER
    uint64_t held_off = 0;      // the controller was stopped or in loopback (a recovery, a reset)
    uint64_t errored = 0;       // a CRC or alignment error, in RCV_ERROR / ALIGNMENT
    uint64_t unclassified = 0;  // none of these: the board's counters moved otherwise
    // What the driver did with the stored ones.
    uint64_t indicated = 0;
    uint64_t dropped_rejected_header = 0;
    uint64_t dropped_receive_error = 0;
    uint64_t dropped_overwrite = 0;  // the RXE of an overwrite's missed frames
    uint64_t dropped_reset = 0;
    uint64_t dropped_unexplained = 0;
    uint64_t indicated_unstored = 0;  // an indication of no frame the ledger saw stored

    uint64_t dropped() const
    {
        return dropped_rejected_header + dropped_receive_error + dropped_overwrite + dropped_reset +
               dropped_unexplained;
    }
    // Frames that never reached the protocol for want of ring space.
    uint64_t capacity() const { return missed + dropped_overwrite; }
    FrameFates& operator+=(const FrameFates& more);
};

// The frames, by arrival, that raised RXE (a receive error, a frame missed
// after an overwrite) and whose RXE may not have been served yet.
struct RxeRaisers {
    std::deque<uint64_t> errored;
    std::deque<uint64_t> missed;
};
// Takes from `raisers` what a batch of drops has served: the batch ends with
// the frame that arrived `last` and is seen at the indication of the frame
// that arrived `before`.
void spend_raisers(RxeRaisers& raisers, uint64_t last, uint64_t before);

class FrameLedger : public net::FrameSink {
public:
    // `resets(i)` counts the resets of adapter i that have been made so far.
    FrameLedger(machine::Machine& machine, std::function<uint64_t(size_t)> resets);
    ~FrameLedger() override;
    FrameLedger(const FrameLedger&) = delete;
    FrameLedger& operator=(const FrameLedger&) = delete;

    void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) override;
    // The receiving protocol of adapter i was handed this frame.
    void indicated(size_t i, protocols::TrafficId id);
    // Classifies what is still open: the last frame on the line, and
    // stored frames the driver dropped with no indication after them.
    void finish();

    const FrameFates& fates(size_t i) const { return fates_[i]; }
    // From now on every frame is counted a second time, in since_mark():
    // the fates of the frames that came onto the line after this moment,
    // save the drops that a raiser from before it caused (an RXE still
    // unserved, a header repaired before it) and the frames missed or held
    // off while an overwrite that began before it lasts (its recovery may
    // wait behind another adapter's deferred handler), which belong to the
    // faults.
    void mark();
    const FrameFates& since_mark(size_t i) const { return since_mark_[i]; }
    // The first unexplained drop or unclassified frame, for the message.
    const std::string& first_problem() const { return first_problem_; }

private:
    struct Stored {
        protocols::TrafficId id;
        bool damaged;             // its receive header was not the one the frame needs
        uint64_t resets_at_store;
        bool after_mark;
        uint64_t arrival;  // its place among the frames that reached this board
    };
    struct Pending {
        size_t to;
        protocols::TrafficId id;
        size_t length;
        uint8_t page;  // CURR before the board had it
        board::Board::Counters before;
        uint64_t resets;  // made before the frame reached the board
        bool after_mark;
    };
    struct Receiver {
        std::deque<Stored> ring;  // stored, in ring order, not yet taken
        uint64_t arrivals = 0;
        // The frames that raised RXE that no discard has taken yet.
        RxeRaisers raisers;
        bool last_indicated_damaged = false;
        uint64_t mark_arrival = UINT64_MAX;  // the first frame to arrive after the mark
        // The board has missed frames since it last stored one, the first of
        // them before the mark: its ring is in an overwrite the faults left,
        // which lasts until the recovery has run.
        bool overwrite_before_mark = false;
    };
    enum class Cause { RejectedHeader, ReceiveError, Overwrite, Unexplained };
    // An RXE is served at the latest a pass after the status read that
    // finds it, and a pass takes at most eleven frames: one that came more
    // than this many frames before a dropped one has long been served.
    static constexpr uint64_t kEvidenceFrames = 24;

    void classify_pending();
    bool header_damaged(const Pending& p, uint8_t curr_after) const;
    // The latest RXE raiser that can explain the drop of s by a discard
    // made before the frame that arrived `before` was stored.
    static std::optional<uint64_t> latest_raiser(const std::deque<uint64_t>& raisers, const Stored& s,
                                                 uint64_t before);
    // The cause, and whether what caused it came after the mark (a drop
    // in the tail that a fault before it caused belongs to the faults).
    static Cause discard_cause(const Receiver& r, const Stored& s, uint64_t before, bool& caused_after_mark);
    void drop(size_t i, const std::deque<Stored>& batch, uint64_t before);
    void note(std::string what);
    // Adds one to a field of the frame's fates, and of those since the mark.
    void count(size_t i, bool after_mark, uint64_t FrameFates::*field);

    machine::Machine& machine_;
    std::function<uint64_t(size_t)> resets_;
    std::optional<Pending> pending_;
    std::array<Receiver, 2> receivers_{};
    std::array<FrameFates, 2> fates_{};
    std::array<FrameFates, 2> since_mark_{};
    bool marked_ = false;
    std::string first_problem_;
};

} // namespace vornix::soak
