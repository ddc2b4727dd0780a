/*
 * Builds tagged test frames, plays a list of them from one station of a pair to the other and puts
 * into words how the outcome differs from the list. Completions are matched to packets by
 * position, arrivals by the tag in the frame where it carries one. Completions and strays are
 * taken as differences from their counts at the start, while the arrivals are cleared before and
 * after each burst. All faults go into one note that spells out the first few, so the order of the
 * checks decides which ones a reader sees.
 */
#include "tools/vornix/conform/burst.h"

#include <cstdio>

#include "tools/vornix/conform/failure_note.h"

namespace vornix::conform {

namespace {
// Generous beside the slowest frame (an 8-bit board sending 1514 bytes and
// the other fetching them, under 4 ms): a burst that runs out has stalled.
constexpr hal::Nanoseconds kBurstBase = 100 * hal::kMillisecond;
// Added to the base for each packet of the burst: 3 packets are given 100 + 3 * 10 = 130 ms.
constexpr hal::Nanoseconds kPerPacket = 10 * hal::kMillisecond;

std::string status_text(NDIS_STATUS s)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(s));
    return b;
}
} // namespace

// `from` must be 0 or 1, since 1 - from picks the other station of the pair.
OutPacket make_packet(StationPair& pair, size_t from, uint64_t tag, size_t length, Layout layout, size_t buffers,
                      std::mt19937& rng)
{
    OutPacket p;
    p.tag = tag;
    p.frame = test_frame(pair.address(1 - from), pair.address(from), tag, length);
    p.layout = buffer_layout(layout, length, buffers, rng);
    p.kind = layout;
    return p;
}

std::string describe(const OutPacket& p)
{
    std::string lengths;
    // At most eight lengths are listed, so that a packet cut into many pieces still gives a short
    // reason: with 10 buffers the text shows 8 lengths and then ",...".
    for (size_t i = 0; i < p.layout.size() && i < 8; i++) {
        lengths += (i ? "," : "") + std::to_string(p.layout[i]);
    }
    if (p.layout.size() > 8) {
        lengths += ",...";
    }
    return std::to_string(p.frame.size()) + " bytes in " + std::to_string(p.layout.size()) + " buffers (" +
           layout_name(p.kind) + ": " + lengths + ")";
}

std::string run_burst(StationPair& pair, size_t from, const std::vector<OutPacket>& packets, UINT lookahead)
{
    Station& tx = pair.station(from);
    Station& rx = pair.station(1 - from);
    FailureNote note;
    // Completions of earlier bursts stay in the list, so packet i of this burst is looked for at
    // done_before + i.
    const size_t done_before = tx.completions().size();
    const uint64_t stray_before = tx.stray_completions() + rx.stray_completions();
    rx.arrivals().clear();
    auto place = [&](size_t i) { return "packet " + std::to_string(i + 1) + " of " + std::to_string(packets.size()); };

    for (size_t i = 0; i < packets.size(); i++) {
        NDIS_STATUS s = tx.send(packets[i].tag, packets[i].frame, packets[i].layout);
        // A send that does not pend is noted but still counts in n, so the wait below goes on
        // expecting its completion and its arrival.
        if (s != NDIS_STATUS_PENDING) {
            note.add(place(i) + ": the send returned " + status_text(s) + " where it pends");
        }
    }
    const size_t n = packets.size();
    bool finished = pair.run_until(
        [&] { return tx.completions().size() - done_before >= n && rx.arrivals().size() >= n; },
        kBurstBase + kPerPacket * n);
    // Anything more (a frame sent twice) would come now.
    pair.settle();
    if (!finished) {
        note.add("after " + std::to_string((kBurstBase + kPerPacket * n) / hal::kMillisecond) + " ms " +
                 std::to_string(tx.completions().size() - done_before) + " of " + std::to_string(n) +
                 " packets had completed and " + std::to_string(rx.arrivals().size()) + " had arrived");
    }

    const std::vector<Completion>& done = tx.completions();
    if (done.size() - done_before > n) {
        note.add(std::to_string(done.size() - done_before - n) + " completions more than packets sent");
    }
    // Stops at the shorter of the two lists. If completions are missing, the wait ran out and that
    // is already noted; a surplus was counted just above.
    for (size_t i = 0; i < n && done_before + i < done.size(); i++) {
        const Completion& c = done[done_before + i];
        // Order is judged by position alone: tags 1, 2, 3 completed as 1, 3, 2 give two faults,
        // one for the second place and one for the third.
        if (c.tag != packets[i].tag) {
            note.add("the " + std::to_string(i + 1) + "th completion is not " + place(i) + ": completed out of order");
        } else if (c.status != NDIS_STATUS_SUCCESS) {
            note.add(place(i) + " completed with " + status_text(c.status));
        }
    }
    if (uint64_t stray = tx.stray_completions() + rx.stray_completions() - stray_before; stray != 0) {
        note.add(std::to_string(stray) + " completions of packets the protocol did not hold (completed twice)");
    }
    if (tx.with_miniport() != 0) {
        note.add(std::to_string(tx.with_miniport()) + " packets never came back");
    }
    if (rx.arrivals().size() > n) {
        note.add(std::to_string(rx.arrivals().size() - n) + " frames arrived beyond the " + std::to_string(n) +
                 " sent");
    }
    // Each arrival against the packet it should be: the one its tag names
    // (frames of kTagged bytes or more carry one), or else the one in its
    // place, so that a lost frame is named as lost and not as the next
    // frame's damage.
    size_t next = 0;
    for (const Arrival& a : rx.arrivals()) {
        size_t i = next;
        // The search starts at `next`, so a match never goes back. With tags 10, 11, 12 sent and
        // 10, 12 arrived, the second arrival starts at place 1, matches place 2, and place 1 is
        // then reported as lost. A tag found nowhere ahead, such as a repeat of an earlier frame,
        // leaves i at `next` and shows up as a difference there.
        if (std::optional<uint64_t> tag = frame_tag(a.frame); tag && a.frame.size() >= kTagged) {
            for (size_t k = next; k < n; k++) {
                if (packets[k].tag == *tag && packets[k].frame.size() >= kTagged) {
                    i = k;
                    break;
                }
            }
        }
        // Every packet has been accounted for by now; the surplus arrivals were counted above.
        if (i >= n) {
            break;
        }
        for (size_t k = next; k < i; k++) {
            note.add(place(k) + ", " + describe(packets[k]) + ": never arrived");
        }
        std::string d = arrival_difference(a, on_the_wire(packets[i].frame), lookahead);
        if (!d.empty()) {
            note.add(place(i) + ", " + describe(packets[i]) + ": " + d);
        }
        next = i + 1;
    }
    // Packets after the last one matched have no later arrival to reveal the gap, so they are
    // reported here.
    for (size_t k = next; k < n; k++) {
        note.add(place(k) + ", " + describe(packets[k]) + ": never arrived");
    }
    rx.arrivals().clear();
    return note.text();
}

} // namespace vornix::conform
