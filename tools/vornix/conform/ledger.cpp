#include "tools/vornix/conform/ledger.h"

#include <algorithm>
#include <cstdio>

namespace vornix::conform {

void Ledger::handed_over(const OutPacket& p)
{
    Entry& e = packets_[p.tag];
    e.frame = p.frame;
    e.order = ++handed_;
}

void Ledger::completed(const Completion& c)
{
    auto it = packets_.find(c.tag);
    if (it == packets_.end()) {
        stray_++;
        return;
    }
    it->second.completions++;
    it->second.status = c.status;
    it->second.completed_at = c.at_ns;
    aborted_ += c.status == NDIS_STATUS_REQUEST_ABORTED ? 1 : 0;
}

void Ledger::arrived(const Arrival& a)
{
    std::optional<uint64_t> tag = frame_tag(a.frame);
    auto it = tag ? packets_.find(*tag) : packets_.end();
    if (it == packets_.end()) {
        arrival_faults_.add("a frame arrived that was never sent (" + std::to_string(a.frame.size()) + " bytes)");
        return;
    }
    Entry& e = it->second;
    std::string tag_text = "frame " + std::to_string(*tag);
    if (e.arrived) {
        arrival_faults_.add(tag_text + " arrived twice");
        return;
    }
    if (e.order < last_arrived_) {
        arrival_faults_.add(tag_text + " arrived after a frame handed over later");
    }
    if (e.status == NDIS_STATUS_REQUEST_ABORTED) {
        arrival_faults_.add(tag_text + " arrived though it was completed as aborted");
    }
    // Lookahead sizes are checked by the matrix; here the default holds.
    if (std::string d = arrival_difference(a, on_the_wire(e.frame), kDefaultLookahead); !d.empty()) {
        arrival_faults_.add(tag_text + " (" + std::to_string(e.frame.size()) + " bytes): " + d);
    }
    e.arrived = true;
    e.frame.clear();
    e.frame.shrink_to_fit();
    last_arrived_ = std::max(last_arrived_, e.order);
    arrived_++;
}

bool Ledger::caught(uint64_t completed_at) const
{
    if (completed_at + kCaughtWindow >= receiver_gone_) {
        return true;
    }
    return std::any_of(disruptions_.begin(), disruptions_.end(), [&](const Span& d) {
        return completed_at <= d.ended && completed_at + kCaughtWindow >= d.began;
    });
}

uint64_t Ledger::lost() const
{
    uint64_t n = 0;
    for (const auto& [tag, e] : packets_) {
        n += !e.arrived && e.status == NDIS_STATUS_SUCCESS ? 1 : 0;
    }
    return n;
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
    uint64_t uncaught = 0;
    std::string first_uncaught;
    for (const auto& [tag, e] : packets_) {
        std::string tag_text = "frame " + std::to_string(tag);
        if (e.completions != 1) {
            note.add(in + tag_text + " completed " + std::to_string(e.completions) + " times");
            continue;
        }
        if (e.status != NDIS_STATUS_SUCCESS && e.status != NDIS_STATUS_REQUEST_ABORTED) {
            char b[16];
            std::snprintf(b, sizeof b, "0x%08X", unsigned(e.status));
            note.add(in + tag_text + " completed with " + b);
        }
        if (e.status == NDIS_STATUS_SUCCESS && !e.arrived && !caught(e.completed_at)) {
            if (uncaught++ == 0) {
                first_uncaught = tag_text + ", completed at " + std::to_string(e.completed_at / hal::kMicrosecond) +
                                 " us";
            }
        }
    }
    if (uncaught > missed) {
        note.add(in + std::to_string(uncaught) + " frames completed with success never arrived, with no reset or "
                      "halt to catch them and " +
                 std::to_string(missed) + " counted missed by the receiving board (first: " + first_uncaught + ")");
    }
}

} // namespace vornix::conform
