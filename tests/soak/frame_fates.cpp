#include "tests/soak/frame_fates.h"

#include <algorithm>
#include <vector>

#include "host/board/dp8390.h"

namespace vornix::soak {

namespace {

constexpr size_t kCrcBytes = 4;
constexpr uint8_t kBadStatus = 0x5E;  // CRC, FAE, FO, MPA, DIS
constexpr size_t kAddressBytes = 6;

} // namespace

FrameFates& FrameFates::operator+=(const FrameFates& m)
{
    on_wire += m.on_wire;
    stored += m.stored;
    missed += m.missed;
    held_off += m.held_off;
    errored += m.errored;
    unclassified += m.unclassified;
    indicated += m.indicated;
    dropped_rejected_header += m.dropped_rejected_header;
    dropped_receive_error += m.dropped_receive_error;
    dropped_overwrite += m.dropped_overwrite;
    dropped_reset += m.dropped_reset;
    dropped_unexplained += m.dropped_unexplained;
    indicated_unstored += m.indicated_unstored;
    return *this;
}

FrameLedger::FrameLedger(machine::Machine& machine, std::function<uint64_t(size_t)> resets)
    : machine_(machine), resets_(std::move(resets))
{
    machine_.segment().add_sink(this);
}

FrameLedger::~FrameLedger() { machine_.segment().remove_sink(this); }

// Sinks see a frame just before the stations get it, so what the board did
// with it is known by the next frame on the line, or the next indication.
void FrameLedger::frame(hal::Nanoseconds, std::span<const uint8_t> frame)
{
    classify_pending();
    std::optional<protocols::TrafficId> id = protocols::parse_traffic_id(frame);
    if (!id || frame.size() < kAddressBytes) {
        return;
    }
    for (size_t to = 0; to < 2; to++) {
        const board::MacAddress& station = machine_.board(to).config().station_address;
        if (std::equal(station.begin(), station.end(), frame.begin())) {
            board::Board& b = machine_.board(to);
            count(to, marked_, &FrameFates::on_wire);
            pending_ = Pending{to,           *id,          frame.size(), b.peek_register(1, board::reg::CURR),
                               b.counters(), resets_(to), marked_};
            return;
        }
    }
}

bool FrameLedger::header_damaged(const Pending& p, uint8_t curr_after) const
{
    std::vector<uint8_t> h = machine_.board(p.to).peek_memory(uint32_t(p.page) << 8, 4);
    size_t count = size_t(h[2]) | (size_t(h[3]) << 8);
    return (h[0] & kBadStatus) != 0 || h[1] != curr_after || count != p.length + kCrcBytes;
}

void FrameLedger::classify_pending()
{
    if (!pending_) {
        return;
    }
    Pending p = *pending_;
    pending_.reset();
    board::Board& b = machine_.board(p.to);
    const board::Board::Counters& now = b.counters();
    Receiver& r = receivers_[p.to];
    uint64_t arrival = r.arrivals++;
    if (now.frames_received == p.before.frames_received + 1) {
        count(p.to, p.after_mark, &FrameFates::stored);
        r.ring.push_back(
            {p.id, header_damaged(p, b.peek_register(1, board::reg::CURR)), p.resets, p.after_mark, arrival});
        r.overwrite_before_mark = false;
    } else if (now.frames_missed == p.before.frames_missed + 1) {
        r.overwrite_before_mark = r.overwrite_before_mark || !p.after_mark;
        count(p.to, p.after_mark && !r.overwrite_before_mark, &FrameFates::missed);
        r.raisers.missed.push_back(arrival);
    } else if (now.frames_lost == p.before.frames_lost + 1) {
        count(p.to, p.after_mark && !r.overwrite_before_mark, &FrameFates::held_off);
    } else if (now.frames_errored == p.before.frames_errored + 1) {
        count(p.to, p.after_mark, &FrameFates::errored);
        r.raisers.errored.push_back(arrival);
    } else {
        count(p.to, p.after_mark, &FrameFates::unclassified);
        note("adapter " + std::to_string(p.to) + ": stream " + std::to_string(p.id.stream) + " frame " +
             std::to_string(p.id.sequence) + " neither stored, missed, held off nor errored");
    }
}

// A frame still waiting to be classified came before the mark: it takes
// its arrival number later, so the mark starts one further on for its
// receiver, or a discard it caused would count as the tail's.
void FrameLedger::mark()
{
    marked_ = true;
    for (size_t i = 0; i < receivers_.size(); i++) {
        receivers_[i].mark_arrival = receivers_[i].arrivals + (pending_ && pending_->to == i ? 1 : 0);
    }
}

void FrameLedger::count(size_t i, bool after_mark, uint64_t FrameFates::*field)
{
    fates_[i].*field += 1;
    if (after_mark) {
        since_mark_[i].*field += 1;
    }
}

void FrameLedger::note(std::string what)
{
    if (first_problem_.empty()) {
        first_problem_ = std::move(what);
    }
}

// The driver takes the ring in order, so the frames stored before an
// indicated one and not indicated themselves were dropped.
void FrameLedger::indicated(size_t i, protocols::TrafficId id)
{
    classify_pending();
    Receiver& r = receivers_[i];
    auto it = std::find_if(r.ring.begin(), r.ring.end(), [&](const Stored& s) {
        return s.id.stream == id.stream && s.id.sequence == id.sequence;
    });
    if (it == r.ring.end()) {
        count(i, marked_, &FrameFates::indicated_unstored);
        note("adapter " + std::to_string(i) + ": stream " + std::to_string(id.stream) + " frame " +
             std::to_string(id.sequence) + " indicated but never seen stored");
        return;
    }
    std::deque<Stored> batch(r.ring.begin(), it);
    Stored taken = *it;
    r.ring.erase(r.ring.begin(), it + 1);
    drop(i, batch, taken.arrival);
    count(i, taken.after_mark, &FrameFates::indicated);
    r.last_indicated_damaged = taken.damaged;
}

// The discard came after s was stored and before the frame that arrived
// `before` was: an RXE raised before that frame can have caused it, unless
// it came so long before s that it had been served already. The latest
// such raiser, if any.
std::optional<uint64_t> FrameLedger::latest_raiser(const std::deque<uint64_t>& raisers, const Stored& s,
                                                   uint64_t before)
{
    std::optional<uint64_t> latest;
    for (uint64_t a : raisers) {
        if (a < before && a + kEvidenceFrames >= s.arrival && (!latest || a > *latest)) {
            latest = a;
        }
    }
    return latest;
}

// The RXE that discarded the ring is spent, with every one raised before
// it was served. The ledger sees the drops only at the next indication, and
// they may be the work of several discards, each served with the RXE of
// its own raisers: a discard of the ring's first frames, frames with
// errors after it, then the ring taken again and its last frame discarded
// for their RXE. The discard that took the batch's last frame came after
// it and served every raiser before it. If there is none, that discard's
// raiser came after the last frame, and the first one after it is spent
// for certain; a later one may have come once the discard was made, and
// explain the next.
void spend_raisers(RxeRaisers& raisers, uint64_t last, uint64_t before)
{
    bool any_before = false;
    std::optional<uint64_t> first_after;
    for (const std::deque<uint64_t>* kind : {&raisers.errored, &raisers.missed}) {
        for (uint64_t a : *kind) {
            any_before = any_before || a < last;
            if (a > last && a < before && (!first_after || a < *first_after)) {
                first_after = a;
            }
        }
    }
    auto spent = [&](uint64_t a) { return any_before ? a < last : first_after && a == *first_after; };
    for (std::deque<uint64_t>* kind : {&raisers.errored, &raisers.missed}) {
        kind->erase(std::remove_if(kind->begin(), kind->end(), spent), kind->end());
    }
}

// What discarded a stored frame that no reset explains: its own header, a
// repaired one just before it that sent the pass to a wrong page, or an
// RXE: of a receive error or of an overwrite's missed frames, whichever
// came last.
FrameLedger::Cause FrameLedger::discard_cause(const Receiver& r, const Stored& s, uint64_t before,
                                              bool& caused_after_mark)
{
    caused_after_mark = s.after_mark;
    if (s.damaged || r.last_indicated_damaged) {
        caused_after_mark = s.after_mark && s.damaged;
        return Cause::RejectedHeader;
    }
    std::optional<uint64_t> errored = latest_raiser(r.raisers.errored, s, before);
    std::optional<uint64_t> missed = latest_raiser(r.raisers.missed, s, before);
    if (errored && (!missed || *errored > *missed)) {
        caused_after_mark = *errored >= r.mark_arrival;
        return Cause::ReceiveError;
    }
    if (missed) {
        caused_after_mark = *missed >= r.mark_arrival;
        return Cause::Overwrite;
    }
    return Cause::Unexplained;
}

// One discard drops the ring up to CURR: the cause found for the first
// frame a reset does not explain stands for the rest of the batch.
void FrameLedger::drop(size_t i, const std::deque<Stored>& batch, uint64_t before)
{
    Receiver& r = receivers_[i];
    std::optional<Cause> cause;
    bool caused_after_mark = false;
    for (const Stored& s : batch) {
        if (resets_(i) > s.resets_at_store) {
            count(i, s.after_mark, &FrameFates::dropped_reset);
            continue;
        }
        if (!cause) {
            cause = discard_cause(r, s, before, caused_after_mark);
        }
        bool tail = s.after_mark && caused_after_mark;
        switch (*cause) {
        case Cause::RejectedHeader: count(i, tail, &FrameFates::dropped_rejected_header); break;
        case Cause::ReceiveError: count(i, tail, &FrameFates::dropped_receive_error); break;
        case Cause::Overwrite: count(i, tail, &FrameFates::dropped_overwrite); break;
        case Cause::Unexplained:
            count(i, s.after_mark, &FrameFates::dropped_unexplained);
            note("adapter " + std::to_string(i) + ": stream " + std::to_string(s.id.stream) + " frame " +
                 std::to_string(s.id.sequence) + " stored with a sound header and dropped with no cause (seen at t=" +
                 std::to_string(machine_.clock().now() / hal::kMicrosecond) + "us)");
            break;
        }
    }
    if (cause == Cause::ReceiveError || cause == Cause::Overwrite) {
        spend_raisers(r.raisers, batch.back().arrival, before);
    }
    // Raisers long served explain nothing any more.
    uint64_t served = before > kEvidenceFrames ? before - kEvidenceFrames : 0;
    auto stale = [served](uint64_t a) { return a < served; };
    for (std::deque<uint64_t>* kind : {&r.raisers.errored, &r.raisers.missed}) {
        kind->erase(std::remove_if(kind->begin(), kind->end(), stale), kind->end());
    }
}

void FrameLedger::finish()
{
    classify_pending();
    for (size_t i = 0; i < 2; i++) {
        Receiver& r = receivers_[i];
        std::deque<Stored> rest;
        rest.swap(r.ring);
        drop(i, rest, r.arrivals);
    }
}

} // namespace vornix::soak
