/*
 * Keeps one entry for each packet in hand-over order and fills it in as the packet is completed,
 * crosses the wire and arrives. What an arrival shows is judged at once, because the frame's bytes
 * are released afterwards; the rest waits for audit, since whether a loss is excused depends on
 * later frames and on the cuts. A packet must be handed over before its events are reported, or
 * they count as stray, unknown or nothing at all. WireWatch supplies the wire times, choosing the
 * ledger by the frame's source address.
 */
#include "tools/vornix/conform/ledger.h"

#include <algorithm>
#include <cstdio>

namespace vornix::conform {

// Tags must be unique within a ledger: a repeated tag moves the index to the newer entry, and
// later events no longer reach the older one.
void Ledger::handed_over(const OutPacket& p)
{
    by_tag_[p.tag] = entries_.size();
    Entry e;
    e.tag = p.tag;
    e.frame = p.frame;
    entries_.push_back(std::move(e));
}

// The pointer leads into entries_ and must not be kept across handed_over, which may move the
// entries.
Ledger::Entry* Ledger::find(uint64_t tag)
{
    auto it = by_tag_.find(tag);
    return it == by_tag_.end() ? nullptr : &entries_[it->second];
}

void Ledger::completed(const Completion& c)
{
    Entry* e = find(c.tag);
    if (e == nullptr) {
        stray_++;
        return;
    }
    // Counted rather than judged here, so that audit can tell a packet never completed from one
    // completed twice.
    e->completions++;
    e->status = c.status;
    e->completed_at = c.at_ns;
    aborted_ += c.status == NDIS_STATUS_REQUEST_ABORTED ? 1 : 0;
}

void Ledger::on_wire(uint64_t tag, uint64_t at)
{
    if (Entry* e = find(tag)) {
        // wire_at starts at kNever, the largest value, so the minimum takes the first time and
        // keeps the earliest if the frame goes out again.
        e->wire_at = std::min(e->wire_at, at);
        e->wire_count++;
    }
}

void Ledger::arrived(const Arrival& a)
{
    std::optional<uint64_t> tag = frame_tag(a.frame);
    auto it = tag ? by_tag_.find(*tag) : by_tag_.end();
    if (it == by_tag_.end()) {
        arrival_faults_.add("a frame arrived that was never sent (" + std::to_string(a.frame.size()) + " bytes)");
        return;
    }
    Entry& e = entries_[it->second];
    std::string tag_text = "frame " + std::to_string(*tag);
    // Must come before the comparison: the stored bytes are gone after the first arrival, and a
    // second would be compared with an empty frame.
    if (e.arrived_at != kNever) {
        arrival_faults_.add(tag_text + " arrived twice");
        return;
    }
    // If place 5 has arrived, last_arrived_ is 6; place 3 arriving now gives 4 < 6, a fault.
    if (it->second + 1 < last_arrived_) {
        arrival_faults_.add(tag_text + " arrived after a frame handed over later");
    }
    // Sees only an abort recorded before the arrival; for the other order audit looks at the wire
    // count.
    if (e.status == NDIS_STATUS_REQUEST_ABORTED) {
        arrival_faults_.add(tag_text + " arrived though it was completed as aborted");
    }
    // Lookahead sizes are checked by the matrix; here the default holds.
    if (std::string d = arrival_difference(a, on_the_wire(e.frame), kDefaultLookahead); !d.empty()) {
        arrival_faults_.add(tag_text + " (" + std::to_string(e.frame.size()) + " bytes): " + d);
    }
    e.arrived_at = a.at_ns;
    e.frame.clear();
    e.frame.shrink_to_fit();
    last_arrived_ = std::max(last_arrived_, it->second + 1);
    arrived_++;
}

// Judges by the first cut that could have taken the frame and by no other, so cuts must be
// recorded in order of time.
std::string Ledger::excuse(const Entry& e, uint64_t later_wire, uint64_t later_arrival) const
{
    if (e.wire_at == kNever) {
        // In the transmit slots when the sender was cut, if nothing handed
        // over after it had gone out by then.
        for (const Span& c : sender_cuts_) {
            // A frame completed at 50 with a cut at 80 is excused if the next later frame went out
            // at 90 or never, but not if one went out at 70: the slots had moved past it by then.
            if (c.began >= e.completed_at) {
                return later_wire >= c.began ? "sender cut" : "";
            }
        }
        return "";
    }
    // In the receiver's ring (or arriving) when it was cut, if nothing
    // sent after it had arrived by then.
    for (const Span& c : receiver_cuts_) {
        // Tested against the end of the cut, because a frame may reach the wire while the cut is
        // still going on.
        if (c.ended >= e.wire_at) {
            return later_arrival >= c.began ? "receiver cut" : "";
        }
    }
    return "";
}

// Counts excused losses too, unlike the faults in audit.
uint64_t Ledger::lost() const
{
    return uint64_t(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
        return e.arrived_at == kNever && e.status == NDIS_STATUS_SUCCESS;
    }));
}

void Ledger::audit(FailureNote& note, uint64_t missed) const
{
    const std::string in = direction_ + ": ";
    if (!arrival_faults_.empty()) {
        note.add(in + arrival_faults_.text());
    }
    if (stray_ != 0) {
        note.add(in + std::to_string(stray_) + " completions of packets never handed over");
    }
    uint64_t never_sent = 0, lost_on_arrival = 0;
    std::string first_never_sent, first_lost;
    // kNever stands for no later frame having gone out or arrived, which excuse takes as later
    // than the start of a cut.
    uint64_t later_wire = kNever, later_arrival = kNever;
    // From the last frame back, so that the earliest later times are at hand.
    for (size_t k = entries_.size(); k-- > 0;) {
        const Entry& e = entries_[k];
        std::string tag_text = "frame " + std::to_string(e.tag);
        if (e.completions != 1) {
            note.add(in + tag_text + " completed " + std::to_string(e.completions) + " times");
        } else if (e.status != NDIS_STATUS_SUCCESS && e.status != NDIS_STATUS_REQUEST_ABORTED) {
            char b[16];
            std::snprintf(b, sizeof b, "0x%08X", unsigned(e.status));
            note.add(in + tag_text + " completed with " + b);
        }
        if (e.wire_count > 1) {
            note.add(in + tag_text + " went out on the wire " + std::to_string(e.wire_count) + " times");
        }
        if (e.status == NDIS_STATUS_REQUEST_ABORTED && e.wire_count != 0) {
            note.add(in + tag_text + " went out on the wire though it was completed as aborted");
        }
        if (e.completions == 1 && e.status == NDIS_STATUS_SUCCESS && e.arrived_at == kNever &&
            excuse(e, later_wire, later_arrival).empty()) {
            std::string when = ", completed at " + std::to_string(e.completed_at / hal::kMicrosecond) + " us";
            if (e.wire_at == kNever) {
                never_sent++;
                // Overwritten as the walk goes back, so the text left at the end is that of the
                // earliest such frame.
                first_never_sent = tag_text + when;
            } else {
                lost_on_arrival++;
                first_lost = tag_text + when + ", on the wire at " + std::to_string(e.wire_at / hal::kMicrosecond) +
                             " us";
            }
        }
        // Updated after the checks, so that each frame is judged only by those handed over after
        // it.
        later_wire = std::min(later_wire, e.wire_at);
        later_arrival = std::min(later_arrival, e.arrived_at);
    }
    if (never_sent != 0) {
        note.add(in + std::to_string(never_sent) + " frames completed with success never went out on the wire, "
                      "with no reset or halt of the sender to drop them from its slots (first: " +
                 first_never_sent + ")");
    }
    // The board gives a count and not the frames, so losses are set against it as a whole: 2 lost
    // with 2 missed pass, 3 lost with 2 missed are reported as 3.
    if (lost_on_arrival > missed) {
        note.add(in + std::to_string(lost_on_arrival) + " frames went out on the wire and never arrived, with no "
                      "reset or halt of the receiver to drop them from its ring and " +
                 std::to_string(missed) + " counted missed by the receiving board (first: " + first_lost + ")");
    }
}

// Keeps a reference to the segment and pointers to the ledgers, so all three must outlive the
// watch.
WireWatch::WireWatch(net::Segment& segment, const Mac& left, Ledger& from_left, const Mac& right, Ledger& from_right)
    : segment_(segment), source_{left, right}, ledger_{&from_left, &from_right}
{
    segment_.add_sink(this);
}

void WireWatch::frame(hal::Nanoseconds at, std::span<const uint8_t> frame)
{
    std::optional<uint64_t> tag = frame_tag(frame);
    // The source address is bytes 6 to 11, so a frame needs 12 bytes before it can be read.
    if (!tag || frame.size() < 12) {
        return;
    }
    for (size_t i = 0; i < 2; i++) {
        if (std::equal(source_[i].begin(), source_[i].end(), frame.begin() + 6)) {
            ledger_[i]->on_wire(*tag, at);
        }
    }
}

} // namespace vornix::conform
