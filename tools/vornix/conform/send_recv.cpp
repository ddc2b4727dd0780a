// The send/receive matrix: packet counts 1 to 64 handed over at once,
// 1 to 16 buffers per packet in every layout, every frame size from the
// bare header to the largest frame, and receive chains of many shapes with
// lookaheads from 0 to the largest. Each packet must come back once, with
// success and in order, and arrive once, in order, intact in every byte.
#include <algorithm>
#include <numeric>

#include "tools/vornix/conform/burst.h"
#include "tools/vornix/conform/case_clock.h"
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/conform/failure_note.h"
#include "tools/vornix/conform/oid_table.h"
#include "tools/vornix/conform/traffic_shape.h"
#include "protocols/recording_protocol.h"

namespace vornix::conform {

namespace {

constexpr size_t kMaxBurst = 64;

// Lengths at the edges the driver's arithmetic meets: the header alone,
// the tag, the padding limit, slot boundaries, the largest frame.
const size_t kEdgeLengths[] = {14, 15, 21, 22, 59, 60, 61, 62, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 1513, 1514};
const size_t kQuickEdgeLengths[] = {14, 15, 59, 60, 61, 256, 257, 1513, 1514};


// Runs the bursts of one row, alternating the sending station, and checks
// the counters of both adapters against what was sent.
class RowRun {
public:
    RowRun(bool byte_wide, uint32_t seed, const cpu::Profile& processor)
        : pair_({byte_wide, kMaxBurst, kMaxBuffers + 1}, processor), rng_(seed)
    {
    }

    bool ready(CaseResult& r)
    {
        if (!pair_.setup_error().empty()) {
            r.reason = pair_.setup_error();
            return false;
        }
        for (size_t i = 0; i < 2; i++) {
            xmit_before_[i] = pair_.query_ulong(i, OID_GEN_XMIT_OK);
            rcv_before_[i] = pair_.query_ulong(i, OID_GEN_RCV_OK);
        }
        return true;
    }
    StationPair& pair() { return pair_; }
    std::mt19937& rng() { return rng_; }

    // One burst from the station whose turn it is.
    void burst(const std::vector<std::tuple<size_t, Layout, size_t>>& shape, UINT lookahead = kDefaultLookahead)
    {
        std::vector<OutPacket> packets;
        for (const auto& [length, layout, buffers] : shape) {
            packets.push_back(make_packet(pair_, from_, next_tag_++, length, layout, buffers, rng_));
        }
        std::string fault = run_burst(pair_, from_, packets, lookahead);
        if (!fault.empty()) {
            note_.add(std::string(from_ == 0 ? "left" : "right") + " to " + (from_ == 0 ? "right" : "left") +
                      ", burst " + std::to_string(bursts_ + 1) + ": " + fault);
        }
        sent_[from_] += packets.size();
        received_[1 - from_] += packets.size();
        packets_ += packets.size();
        bursts_++;
        from_ = 1 - from_;
    }

    void finish(CaseResult& r, const std::string& covered)
    {
        for (size_t i = 0; i < 2; i++) {
            ULONG xmit = pair_.query_ulong(i, OID_GEN_XMIT_OK) - xmit_before_[i];
            ULONG rcv = pair_.query_ulong(i, OID_GEN_RCV_OK) - rcv_before_[i];
            if (xmit != sent_[i]) {
                note_.add("OID_GEN_XMIT_OK of " + std::string(i ? "right" : "left") + " rose by " +
                          std::to_string(xmit) + " for " + std::to_string(sent_[i]) + " frames sent");
            }
            if (rcv != received_[i]) {
                note_.add("OID_GEN_RCV_OK of " + std::string(i ? "right" : "left") + " rose by " +
                          std::to_string(rcv) + " for " + std::to_string(received_[i]) + " frames it took in");
            }
        }
        if (std::string p = pair_.machine().problems(); !p.empty()) {
            note_.add("the machine saw: " + p.substr(0, p.find('\n')));
        }
        r.passed = note_.empty();
        r.reason = r.passed ? covered : note_.text();
        r.figure("packets", double(packets_));
        r.figure("bursts", double(bursts_));
        r.figure("virtual_ms", double(pair_.machine().clock().now()) / hal::kMillisecond);
    }
    size_t packets() const { return packets_; }
    // For rows that send on their own: a fault, and frames sent outside bursts.
    void fault(const std::string& what) { note_.add(what); }
    // `n` frames sent, of which the other adapter's filter takes `taken`.
    void count_sent(size_t from, size_t n, size_t taken)
    {
        sent_[from] += n;
        received_[1 - from] += taken;
        packets_ += n;
    }

private:
    StationPair pair_;
    std::mt19937 rng_;
    FailureNote note_;
    size_t from_ = 0;
    uint64_t next_tag_ = 1;
    size_t packets_ = 0;
    size_t bursts_ = 0;
    ULONG xmit_before_[2]{};
    ULONG rcv_before_[2]{};
    size_t sent_[2]{};
    size_t received_[2]{};
};

using Shape = std::vector<std::tuple<size_t, Layout, size_t>>;

// One row of the matrix on a fresh pair: `body` sends its bursts and says
// what the row covered.
template <class Body>
CaseResult row(const char* name, bool byte_wide, uint32_t seed, const cpu::Profile& processor, Body&& body)
{
    CaseClock clock;
    CaseResult r;
    r.group = "send_recv";
    r.name = std::string("send_recv/") + width_name(byte_wide) + "/" + name;
    RowRun run(byte_wide, seed, processor);
    if (run.ready(r)) {
        std::string covered = body(run);
        run.finish(r, covered);
    }
    r.real_seconds = clock.seconds();
    return r;
}

// Bursts of every count from 1 to 64 (quick: the edges and a few between),
// each packet of a random size and chain.
CaseResult packet_counts(const Plan& plan, bool byte_wide)
{
    return row("packet_counts", byte_wide, plan.seed, *plan.processor, [&](RowRun& run) {
        std::vector<size_t> counts(kMaxBurst);
        std::iota(counts.begin(), counts.end(), 1);
        if (plan.quick) {
            counts = {1, 2, 3, 11, 12, 13, 64};
        }
        for (size_t n : counts) {
            Shape shape;
            for (size_t k = 0; k < n; k++) {
                std::mt19937& g = run.rng();
                shape.emplace_back(std::uniform_int_distribution<size_t>(kMinSend, kMaxSend)(g), random_layout(g),
                                   random_buffers(g));
            }
            run.burst(shape);
        }
        return std::to_string(run.packets()) + " packets in bursts of " + std::to_string(counts.front()) +
                          " to " + std::to_string(counts.back()) + ", all back once with success and arrived intact";
    });
}

// Every buffer count from 1 to 16 in every layout, over the edge lengths.
CaseResult buffer_counts(const Plan& plan, bool byte_wide)
{
    return row("buffers_per_packet", byte_wide, plan.seed + 1, *plan.processor, [&](RowRun& run) {
        std::vector<size_t> counts(kMaxBuffers);
        std::iota(counts.begin(), counts.end(), 1);
        if (plan.quick) {
            counts = {1, 2, 3, 8, 15, 16};
        }
        std::vector<size_t> lengths(std::begin(kEdgeLengths), std::end(kEdgeLengths));
        if (plan.quick) {
            lengths.assign(std::begin(kQuickEdgeLengths), std::end(kQuickEdgeLengths));
        }
        for (size_t b : counts) {
            for (Layout layout : kLayouts) {
                Shape shape;
                for (size_t length : lengths) {
                    shape.emplace_back(length, layout, b);
                }
                run.burst(shape);
            }
        }
        return std::to_string(run.packets()) + " packets of 1 to 16 buffers (even, ones first, odd, "
                                                      "empties, random) at " +
                          std::to_string(lengths.size()) + " edge lengths, all intact";
    });
}

// Every frame length from the header alone to 1514 (quick: every 37th and
// the edges), the chains cycling through the counts and layouts.
CaseResult frame_sizes(const Plan& plan, bool byte_wide)
{
    return row("frame_sizes", byte_wide, plan.seed + 2, *plan.processor, [&](RowRun& run) {
        std::vector<size_t> lengths;
        for (size_t length = kMinSend; length <= kMaxSend; length += plan.quick ? 37 : 1) {
            lengths.push_back(length);
        }
        if (plan.quick) {
            lengths.insert(lengths.end(), std::begin(kEdgeLengths), std::end(kEdgeLengths));
        }
        constexpr size_t kPerBurst = 12;
        Shape shape;
        for (size_t k = 0; k < lengths.size(); k++) {
            shape.emplace_back(lengths[k], kLayouts[k % std::size(kLayouts)], 1 + k % kMaxBuffers);
            if (shape.size() == kPerBurst || k + 1 == lengths.size()) {
                run.burst(shape);
                shape.clear();
            }
        }
        return std::to_string(run.packets()) + " frame sizes from 14 to 1514 bytes (shorter than 60 padded "
                                                      "with 0x20), all intact";
    });
}

// The receiving side: the frame fetched into chains of odd, one-byte and
// empty buffers, from the start of the data or from the lookahead's end,
// with the lookahead set from 0 to 238 bytes.
CaseResult receive_chains(const Plan& plan, bool byte_wide)
{
    return row("receive_chains", byte_wide, plan.seed + 3, *plan.processor, [&](RowRun& run) {
        using protocols::kRest;
        const std::vector<std::vector<UINT>> shapes = {
            {kRest}, {1, 1, 1, kRest}, {0, 7, 0, 64, kRest}, {3, 5, 7, 9, 11, 13, kRest}, {237, 1, kRest}};
        const UINT lookaheads[] = {238, 0, 1, 99, 238};
        std::vector<size_t> lengths(std::begin(kEdgeLengths), std::end(kEdgeLengths));
        if (plan.quick) {
            lengths.assign(std::begin(kQuickEdgeLengths), std::end(kQuickEdgeLengths));
        }
        for (UINT look : lookaheads) {
            for (const auto& shape : shapes) {
                for (bool from_end : {false, true}) {
                    for (size_t i = 0; i < 2; i++) {
                        run.pair().station(i).set_transfer(shape, from_end);
                        ULONG read = 0, needed = 0;
                        run.pair().set(i, OID_GEN_CURRENT_LOOKAHEAD, &look, sizeof look, read, needed);
                    }
                    // Both directions with this receive side.
                    for (int twice = 0; twice < 2; twice++) {
                        Shape burst;
                        for (size_t length : lengths) {
                            burst.emplace_back(length, random_layout(run.rng()), 1 + length % kMaxBuffers);
                        }
                        run.burst(burst, look);
                    }
                }
            }
        }
        return std::to_string(run.packets()) + " frames fetched into 5 chain shapes, from the data's start "
                                                      "and the lookahead's end, lookahead 0 to 238, all intact";
    });
}

// Packets no frame can be made of: empty (however many empty buffers) or
// longer than the largest frame. Each is completed once with a failure,
// nothing of it reaches the wire, and the packets around it go out intact.
CaseResult refused_sizes(const Plan& plan, bool byte_wide)
{
    return row("refused_sizes", byte_wide, plan.seed + 4, *plan.processor, [&](RowRun& run) {
        StationPair& pair = run.pair();
        const std::vector<std::vector<UINT>> refused = {{0}, {0, 0, 0}, {1515}, {1000, 600}, {1, 2000}};
        uint64_t tag = 500;
        size_t good = 0;
        for (const std::vector<UINT>& layout : refused) {
            size_t length = std::accumulate(layout.begin(), layout.end(), size_t{0});
            OutPacket before = make_packet(pair, 0, tag++, 60 + good, Layout::Even, 1, run.rng());
            OutPacket bad = make_packet(pair, 0, tag++, std::max(length, kMinSend), Layout::Even, 1, run.rng());
            bad.frame.resize(length);
            bad.layout = layout;
            size_t done = pair.station(0).completions().size();
            pair.station(1).arrivals().clear();
            pair.station(0).send(before.tag, before.frame, before.layout);
            pair.station(0).send(bad.tag, bad.frame, bad.layout);
            pair.settle();
            const auto& c = pair.station(0).completions();
            std::string what = std::to_string(length) + " bytes in " + std::to_string(layout.size()) + " buffers";
            if (c.size() != done + 2 || c[done + 1].tag != bad.tag || c[done + 1].status != NDIS_STATUS_FAILURE) {
                run.fault("a packet of " + what + " was not completed once with NDIS_STATUS_FAILURE");
            }
            const auto& got = pair.station(1).arrivals();
            if (got.size() != 1 || !arrival_difference(got[0], on_the_wire(before.frame), kDefaultLookahead).empty()) {
                run.fault("beside a packet of " + what + ", " + std::to_string(got.size()) +
                          " frames arrived where the one good packet is due, intact");
            }
            run.count_sent(0, 1, 1);
            good++;
        }
        pair.station(1).arrivals().clear();
        return std::string("packets of 0 bytes (1 and 3 empty buffers) and of 1515 to 2001 bytes each completed "
                           "once with NDIS_STATUS_FAILURE, none on the wire, the packets beside them intact");
    });
}

// Frames to each kind of destination, the receiver's binding taking
// directed, broadcast and one multicast group: those arrive intact and in
// order, a group outside the list and another station's frames do not;
// once the binding goes promiscuous, every one of them arrives.
CaseResult destinations(const Plan& plan, bool byte_wide)
{
    return row("destinations", byte_wide, plan.seed + 5, *plan.processor, [&](RowRun& run) {
        StationPair& pair = run.pair();
        const Mac listed{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
        // A group whose hash bucket differs from the listed one's, so the
        // board itself refuses it.
        Mac unlisted{0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
        while (hash_position(unlisted) == hash_position(listed)) {
            unlisted[5]++;
        }
        const Mac broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const Mac other{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
        ndis::Binding* rx = pair.station(1).binding();
        const std::array<ndis::MacAddress, 1> list{listed};
        rx->set_multicast_list(list);
        uint64_t tag = 700;
        auto send_to = [&](const Mac& to, bool taken, const char* what) {
            std::vector<OutPacket> sent;
            pair.station(1).arrivals().clear();
            for (size_t length : {60u, 61u, 514u, 1514u}) {
                OutPacket p;
                p.tag = tag++;
                p.frame = test_frame(to, pair.address(0), p.tag, length);
                p.layout = buffer_layout(Layout::Odd, length, 4, run.rng());
                pair.station(0).send(p.tag, p.frame, p.layout);
                sent.push_back(std::move(p));
            }
            pair.settle();
            const auto& got = pair.station(1).arrivals();
            if (got.size() != (taken ? sent.size() : 0)) {
                run.fault(std::string(what) + ": " + std::to_string(got.size()) + " of " +
                          std::to_string(sent.size()) + " frames arrived where " + (taken ? "all" : "none") +
                          " are due");
            } else {
                for (size_t k = 0; k < got.size(); k++) {
                    if (std::string d = arrival_difference(got[k], on_the_wire(sent[k].frame), kDefaultLookahead);
                        !d.empty()) {
                        run.fault(std::string(what) + ", frame " + std::to_string(k + 1) + ": " + d);
                    }
                }
            }
            run.count_sent(0, sent.size(), taken ? sent.size() : 0);
            pair.station(1).arrivals().clear();
        };
        rx->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST);
        send_to(pair.address(1), true, "directed");
        send_to(broadcast, true, "broadcast");
        send_to(listed, true, "a listed group");
        send_to(unlisted, false, "a group not listed");
        send_to(other, false, "another station");
        rx->set_packet_filter(NDIS_PACKET_TYPE_PROMISCUOUS);
        send_to(unlisted, true, "a group not listed, promiscuous");
        send_to(other, true, "another station, promiscuous");
        rx->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
        send_to(listed, false, "a listed group, multicast off");
        return std::string("directed, broadcast and a listed group arrive intact; a group outside the list and "
                           "another station's frames only when promiscuous; the group no more once multicast is off");
    });
}

} // namespace

std::vector<CaseMaker> send_recv_cases(const Plan& plan)
{
    std::vector<CaseMaker> cases;
    for (bool byte_wide : kWidths) {
        cases.push_back([=] { return packet_counts(plan, byte_wide); });
        cases.push_back([=] { return buffer_counts(plan, byte_wide); });
        cases.push_back([=] { return frame_sizes(plan, byte_wide); });
        cases.push_back([=] { return receive_chains(plan, byte_wide); });
        cases.push_back([=] { return refused_sizes(plan, byte_wide); });
        cases.push_back([=] { return destinations(plan, byte_wide); });
    }
    return cases;
}

} // namespace vornix::conform
