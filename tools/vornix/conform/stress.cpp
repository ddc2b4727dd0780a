// Stress of the send and receive paths: both stations hand over bursts of
// 1 to 64 packets of random sizes and chains at random times, the
// receivers change the shape of their fetches, and now one adapter, now the
// other is reset in the middle of it all. Every packet must be completed
// exactly once, nothing that arrives may be damaged or out of order, a frame
// may go missing only where a reset caught it, and neither adapter may stop
// making progress: every check period some packet completes or some frame
// arrives while traffic is owed.
#include <cstdio>

#include "host/net/peers.h"
#include "host/net/traffic_frame.h"
#include "protocols/recording_protocol.h"
#include "tools/vornix/conform/case_clock.h"
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/conform/ledger.h"
#include "tools/vornix/conform/traffic_shape.h"

namespace vornix::conform {

namespace {

// Serves both as the size of each station's packet pool and as the largest burst, so a full burst
// needs every packet to be back.
constexpr size_t kPackets = 64;
constexpr double kMeanBurstGapMs = 4.0;
// Drawn evenly between the two bounds, the gaps average 135 ms, which makes roughly 15 resets in a
// quick run of 2 s.
constexpr hal::Nanoseconds kResetMin = 20 * hal::kMillisecond;
constexpr hal::Nanoseconds kResetMax = 250 * hal::kMillisecond;
constexpr hal::Nanoseconds kShapeEvery = 25 * hal::kMillisecond;
constexpr hal::Nanoseconds kHangCheck = 100 * hal::kMillisecond;
constexpr hal::Nanoseconds kDrain = 2 * hal::kSecond;

const char* const kSide[2] = {"left", "right"};

// Draws 0 to 6 buffer lengths, each empty one time in ten and otherwise 1 to 300 bytes, and closes
// with kRest so that the chain holds the frame however short the drawn lengths are. A draw of 0
// lengths gives the single buffer {kRest}.
std::vector<UINT> random_shape(std::mt19937& rng)
{
    std::vector<UINT> shape;
    size_t n = std::uniform_int_distribution<size_t>(0, 6)(rng);
    for (size_t k = 0; k < n; k++) {
        shape.push_back(UINT(std::uniform_int_distribution<int>(0, 9)(rng) == 0
                                 ? 0
                                 : std::uniform_int_distribution<UINT>(1, 300)(rng)));
    }
    shape.push_back(protocols::kRest);
    return shape;
}

// Runs the random traffic of one case and judges it. ledger_ is indexed by the sending side: a
// completion at station i belongs to ledger_[i], an arrival there to ledger_[1 - i]. The caller
// checks setup_error(), then calls run() and finish() in that order. Every random choice made here
// draws from rng_, so adding or moving a draw changes the whole sequence a seed produces.
class StressRun {
public:
    StressRun(bool byte_wide, uint32_t seed, const cpu::Profile& processor)
        : pair_({byte_wide, kPackets, kMaxBuffers + 1}, processor), rng_(seed)
    {
        // After a failed setup a station pointer may be null, so the callbacks are hung only on a
        // complete pair.
        for (size_t i = 0; i < 2 && pair_.setup_error().empty(); i++) {
            pair_.station(i).on_completion = [this, i](const Completion& c) { ledger_[i].completed(c); };
            pair_.station(i).on_arrival = [this, i](const Arrival& a) { ledger_[1 - i].arrived(a); };
        }
    }
    // The callbacks point into this object, and the ledgers are destroyed before pair_ is. Without
    // this, a callback made while the stations go down would reach a dead ledger.
    ~StressRun() { detach(); }
    const std::string& setup_error() const { return pair_.setup_error(); }

    // Steps from one planned action to the next: it takes the earliest time, lets the machine run
    // to it, does one action and plans that kind again. After the duration no more is started, and
    // what is under way gets kDrain to finish.
    void run(hal::Nanoseconds duration)
    {
        machine::Machine& m = pair_.machine();
        const hal::Nanoseconds end = m.clock().now() + duration;
        // Left begins at once and right after a random gap, so the two sides do not start in step.
        hal::Nanoseconds next_burst[2] = {m.clock().now(), m.clock().now() + gap()};
        hal::Nanoseconds next_reset = m.clock().now() + reset_gap();
        hal::Nanoseconds next_shape = m.clock().now() + kShapeEvery;
        hal::Nanoseconds next_check = m.clock().now() + kHangCheck;
        uint64_t progress = 0;
        hal::Nanoseconds last_check = m.clock().now();
        while (m.clock().now() < end) {
            // Including end keeps the last step from running past the duration to a later action.
            hal::Nanoseconds t = std::min({next_burst[0], next_burst[1], next_reset, next_shape, next_check, end});
            pair_.run_to(t);
            // An action falls behind its time when the processor was busy
            // past it (a burst's sends wait for the deferred work they run
            // into): it is taken now, and the next of its kind planned from
            // now, so that the gaps stay gaps of the machine's time.
            const hal::Nanoseconds taken = m.clock().now();
            // One action is taken in a pass, chosen by its planned time t and not by the clock.
            // When two fall due together, the other keeps its old time, is the earliest in the
            // next pass, and run_to returns for it immediately.
            if (t == next_burst[0] || t == next_burst[1]) {
                size_t i = t == next_burst[0] ? 0 : 1;
                burst(i);
                next_burst[i] = taken + gap();
            } else if (t == next_reset) {
                reset(std::uniform_int_distribution<size_t>(0, 1)(rng_));
                next_reset = taken + reset_gap();
            } else if (t == next_shape) {
                size_t i = std::uniform_int_distribution<size_t>(0, 1)(rng_);
                pair_.station(i).set_transfer(random_shape(rng_), std::uniform_int_distribution<int>(0, 1)(rng_) == 1);
                next_shape = taken + kShapeEvery;
            } else if (t == next_check) {
                // These four counts only grow, so an unchanged sum means that nothing completed
                // and nothing arrived at either station. Arrivals are taken from the counter
                // because a station with on_arrival set does not keep them.
                uint64_t now = pair_.station(0).completions().size() + pair_.station(1).completions().size() +
                               pair_.station(0).arrival_count() + pair_.station(1).arrival_count();
                // Standing still is a hang only while a miniport holds packets; between bursts,
                // silence is normal.
                bool owed = pair_.station(0).with_miniport() + pair_.station(1).with_miniport() != 0;
                // A check made late (the machine was busy past its time)
                // looks at the whole stretch since the last one.
                const hal::Nanoseconds at = m.clock().now();
                if (owed && now == progress && at > last_check) {
                    note_.add("no packet completed and no frame arrived from " +
                              std::to_string(last_check / hal::kMillisecond) + " to " +
                              std::to_string(at / hal::kMillisecond) + " ms, with " +
                              std::to_string(pair_.station(0).with_miniport() + pair_.station(1).with_miniport()) +
                              " packets with the miniports: hung");
                }
                progress = now;
                last_check = at;
                next_check = at + kHangCheck;
            }
        }
        // Ends as soon as nothing is scheduled, so the full kDrain is spent only when the machine
        // does not come to rest.
        if (!pair_.settle(kDrain)) {
            note_.add("the traffic did not end within " + std::to_string(kDrain / hal::kSecond) +
                      " s of the bursts stopping");
        }
    }

    // Turns the run into a result. The audit comes first, while the ledgers hold nothing but the
    // run's own traffic; then both directions must still carry a small burst, and last the
    // machine's own complaints are read, so that they cover the probes too.
    void finish(CaseResult& r, hal::Nanoseconds duration)
    {
        machine::Machine& m = pair_.machine();
        for (size_t i = 0; i < 2; i++) {
            // What ledger i tracks is received by the opposite board, so that board's count of
            // missed frames goes with it.
            ledger_[i].audit(note_, m.board(1 - i).counters().frames_missed);
            if (pair_.station(i).with_miniport() != 0) {
                note_.add(std::to_string(pair_.station(i).with_miniport()) + " packets of " + kSide[i] +
                          " never came back");
            }
        }
        // The probes below are not in the ledgers, so the callbacks must be gone before they are
        // sent.
        detach();
        for (size_t from = 0; from < 2; from++) {
            std::vector<OutPacket> probe;
            for (size_t k = 0; k < 8; k++) {
                // The upper half 9 keeps probe tags apart from the run's, which carry 1 or 2
                // there, and 16 * from separates the sides: the left uses 0 to 7 in the lower
                // half, the right 16 to 23.
                probe.push_back(make_packet(pair_, from, (uint64_t(9) << 32) + 16 * from + k, tagged_length(k),
                                            random_layout(rng_), random_buffers(rng_), rng_));
            }
            if (std::string fault = run_burst(pair_, from, probe); !fault.empty()) {
                note_.add(std::string("at the end, ") + kSide[from] + " to " + kSide[1 - from] + ": " + fault);
            }
        }
        if (std::string p = m.problems(); !p.empty()) {
            // Only the first line is quoted; without a newline, find gives npos and substr takes
            // the whole text.
            note_.add("the machine saw: " + p.substr(0, p.find('\n')));
        }
        uint64_t packets = ledger_[0].sent() + ledger_[1].sent();
        uint64_t lost = ledger_[0].lost() + ledger_[1].lost();
        uint64_t aborted = ledger_[0].aborted() + ledger_[1].aborted();
        char covered[256];
        std::snprintf(covered, sizeof covered,
                      "%.0f ms: %llu packets in %llu bursts both ways, %llu resets (%llu packets aborted, %llu "
                      "frames they dropped from card memory), nothing damaged, no hang",
                      double(duration) / hal::kMillisecond, (unsigned long long)packets,
                      (unsigned long long)bursts_, (unsigned long long)resets_, (unsigned long long)aborted,
                      (unsigned long long)lost);
        // The text in covered claims that nothing was damaged and nothing hung, so it may be used
        // only when no note was made.
        r.passed = note_.empty();
        r.reason = r.passed ? covered : note_.text();
        r.figure("packets", double(packets));
        r.figure("bursts", double(bursts_));
        r.figure("resets", double(resets_));
        r.figure("aborted", double(aborted));
        r.figure("lost", double(lost));
        r.figure("virtual_ms", double(duration) / hal::kMillisecond);
    }

private:
    hal::Nanoseconds gap()
    {
        // Exponential gaps bunch some bursts closely and leave others far apart. The added 1 keeps
        // a draw that truncates to 0 from planning the next burst at the very same time.
        double ms = std::exponential_distribution<double>(1.0 / kMeanBurstGapMs)(rng_);
        return hal::Nanoseconds(ms * hal::kMillisecond) + 1;
    }
    hal::Nanoseconds reset_gap() { return std::uniform_int_distribution<hal::Nanoseconds>(kResetMin, kResetMax)(rng_); }

    // Hands over 1 to kPackets frames back to back from side i, and ends early when the station
    // runs out of packets. With 50 still at the miniport, a draw of 40 may stop after 14 unless
    // some come back meanwhile.
    void burst(size_t i)
    {
        Station& s = pair_.station(i);
        size_t n = std::uniform_int_distribution<size_t>(1, kPackets)(rng_);
        for (size_t k = 0; k < n && s.has_free_packet(); k++) {
            // The side sits in the upper half and a running number in the lower, so tags never
            // repeat between the sides: the left's first is 0x100000001, the right's first
            // 0x200000001.
            uint64_t tag = (uint64_t(i + 1) << 32) | next_[i]++;
            OutPacket p = make_packet(pair_, i, tag, tagged_length(tag), random_layout(rng_), random_buffers(rng_),
                                      rng_);
            // The ledger must know the packet before send, since its completion could otherwise be
            // recorded for a tag the ledger has not seen.
            ledger_[i].handed_over(p);
            s.send(p.tag, p.frame, p.layout);
        }
        bursts_++;
    }

    // Resets one adapter and tells both ledgers the span of virtual time it took. The target is
    // the sender in its own direction and the receiver in the other, so each ledger learns a
    // different kind of cut. The span is noted even when the reset reports an error.
    void reset(size_t target)
    {
        machine::Machine& m = pair_.machine();
        const hal::Nanoseconds began = m.clock().now();
        size_t heard = pair_.station(target).resets().size();
        NDIS_STATUS s = m.reset(target);
        if (s != NDIS_STATUS_SUCCESS) {
            char b[16];
            std::snprintf(b, sizeof b, "0x%08X", unsigned(s));
            note_.add(std::string("a reset of ") + kSide[target] + " returned " + b);
        }
        // Exactly one more completion is due by the time the reset returns; none and two are both
        // faults.
        if (pair_.station(target).resets().size() != heard + 1) {
            note_.add(std::string("the station on ") + kSide[target] + " did not hear a reset complete");
        }
        ledger_[target].sender_cut(began, m.clock().now());
        ledger_[1 - target].receiver_cut(began, m.clock().now());
        resets_++;
    }

    // Removes the callbacks and puts the transfer shape back to an empty list without a lookahead
    // offset, so that the closing probes do not inherit the last random shape. Calling it twice
    // does no harm, as finish() and the destructor do.
    void detach()
    {
        for (size_t i = 0; i < 2 && pair_.setup_error().empty(); i++) {
            pair_.station(i).on_completion = nullptr;
            pair_.station(i).on_arrival = nullptr;
            pair_.station(i).set_transfer({}, false);
        }
    }

    // Declaration order matters here: watch_ is initialised from pair_ and refers to the ledgers,
    // so it has to follow them.
    StationPair pair_;
    std::mt19937 rng_;
    Ledger ledger_[2] = {Ledger("left to right"), Ledger("right to left")};
    WireWatch watch_{pair_.machine().segment(), pair_.address(0), ledger_[0], pair_.address(1), ledger_[1]};
    FailureNote note_;
    uint32_t next_[2] = {1, 1};
    uint64_t bursts_ = 0;
    uint64_t resets_ = 0;
};

CaseResult stress(const Plan& plan, bool byte_wide)
{
    CaseClock clock;
    CaseResult r;
    r.group = "stress";
    r.name = std::string("stress/") + width_name(byte_wide) + "/bursts_and_resets";
    const hal::Nanoseconds duration = plan.quick ? 2 * hal::kSecond : 120 * hal::kSecond;
    // The added 1 gives the two widths different sequences from one plan seed: seed 3 yields
    // 314188 for the byte-wide run and 314187 for the other.
    StressRun run(byte_wide, plan.seed * 104729 + (byte_wide ? 1 : 0), *plan.processor);
    if (!run.setup_error().empty()) {
        r.reason = run.setup_error();
    } else {
        run.run(duration);
        run.finish(r, duration);
    }
    r.real_seconds = clock.seconds();
    return r;
}

// A station on the wire floods an 8-bit board with minimum-size frames back
// to back, faster than its byte-wide copies can take them: the receive ring
// overflows again and again. Frames may be lost only as the board counts
// them, missed for want of room or never seen while the driver held the
// controller stopped or in loopback to recover; every frame the ring stored
// must be indicated, intact and in order.
CaseResult flood(const Plan& plan)
{
    CaseClock clock;
    CaseResult r;
    r.group = "stress";
    r.name = "stress/8-bit/line_rate_flood";
    const hal::Nanoseconds duration = plan.quick ? 200 * hal::kMillisecond : 5 * hal::kSecond;
    // Left gets a 16-bit slot and right an 8-bit one. Two packets and two buffers are enough
    // because the stations send nothing here; the flood comes from a source of its own on the
    // segment.
    StationPair pair({false, 2, 2, true}, *plan.processor);
    if (!pair.setup_error().empty()) {
        r.reason = pair.setup_error();
        return r;
    }
    machine::Machine& m = pair.machine();
    FailureNote note;
    net::SourceConfig flood;
    flood.to = pair.address(1);
    flood.sizes = net::FrameSizes::of(kMinWire);
    flood.stream = 7;
    flood.seed = plan.seed;
    net::TrafficSource source(m.clock(), m.segment(), flood);
    uint64_t arrived = 0;
    // Starting at -1 lets sequence number 0 pass the order test below.
    int64_t last = -1;
    pair.station(1).on_arrival = [&](const Arrival& a) {
        std::optional<net::TrafficId> id = net::parse_traffic_id(a.frame);
        if (!id || id->stream != flood.stream) {
            note.add("a frame arrived that the flood never sent");
            return;
        }
        // Gaps are accepted, since frames may be lost, but an equal number is reported like a
        // lower one, so a duplicate shows up here.
        if (int64_t(id->sequence) <= last) {
            note.add("frame " + std::to_string(id->sequence) + " arrived after frame " + std::to_string(last));
        }
        std::span<const uint8_t> frame(a.frame);
        // The length is tested first, so that the subspan is never taken from a frame shorter than
        // the traffic header.
        if (a.frame.size() != kMinWire || !net::traffic_bytes_match(*id, net::kTrafficHeader,
                                                                    frame.subspan(net::kTrafficHeader))) {
            note.add("frame " + std::to_string(id->sequence) + " arrived damaged");
        }
        // The highest number seen stays the mark: after 5, 9, 7 it is still 9, and a following 8
        // is reported as well.
        last = std::max<int64_t>(last, id->sequence);
        arrived++;
    };
    // Stopped by the clock itself: a deferred handler that never gave way
    // would otherwise keep the flood going for ever.
    const hal::Nanoseconds end = m.clock().now() + duration;
    m.clock().schedule_at(end, [&source] { source.stop(); });
    source.start();
    pair.run_to(end);
    if (!pair.settle(kDrain)) {
        note.add("the receiver did not fall quiet within " + std::to_string(kDrain / hal::kSecond) + " s");
    }
    // The handler refers to locals that are destroyed before pair, so it must not outlive this
    // point.
    pair.station(1).on_arrival = nullptr;
    const board::Board::Counters& board = m.board(1).counters();
    const uint64_t sent = source.stats().completed;
    const uint64_t counted = board.frames_missed + board.frames_lost;
    // Each sent frame has to be accounted for as arrived or counted. With 1000 sent, 900 arrived
    // and 70 counted, 30 are reported; a count above what was sent is not.
    if (arrived + counted < sent) {
        // The comparison keeps the unsigned subtraction from wrapping when more arrived than the
        // board stored.
        uint64_t dropped = board.frames_received > arrived ? board.frames_received - arrived : 0;
        note.add(std::to_string(sent - arrived - counted) + " of " + std::to_string(sent) +
                 " frames neither arrived nor were counted lost by the board: " + std::to_string(dropped) +
                 " of the " + std::to_string(board.frames_received) + " frames the ring stored were never indicated (" +
                 std::to_string(arrived) + " arrived, " + std::to_string(board.frames_missed) +
                 " missed for want of room, " + std::to_string(board.frames_lost) +
                 " unseen while the controller was stopped or in loopback, " +
                 std::to_string(board.ring_overwrites) + " ring overwrites)");
    }
    if (std::string p = m.problems(); !p.empty()) {
        note.add("the machine saw: " + p.substr(0, p.find('\n')));
    }
    char covered[256];
    std::snprintf(covered, sizeof covered,
                  "%.0f ms of 60-byte frames at line rate into an 8-bit board: %llu sent, %llu arrived intact and "
                  "in order, %llu ring overwrites, every other frame counted by the board",
                  double(duration) / hal::kMillisecond, (unsigned long long)sent, (unsigned long long)arrived,
                  (unsigned long long)board.ring_overwrites);
    r.passed = note.empty();
    r.reason = r.passed ? covered : note.text();
    r.figure("sent", double(sent));
    r.figure("arrived", double(arrived));
    r.figure("stored", double(board.frames_received));
    r.figure("overwrites", double(board.ring_overwrites));
    r.figure("missed", double(board.frames_missed));
    r.figure("unseen", double(board.frames_lost));
    r.figure("virtual_ms", double(duration) / hal::kMillisecond);
    r.real_seconds = clock.seconds();
    return r;
}
} // namespace

std::vector<CaseMaker> stress_cases(const Plan& plan)
{
    std::vector<CaseMaker> cases;
    for (bool byte_wide : kWidths) {
        // The lambda copies the plan and the width, so a case can be run after this function has
        // returned.
        cases.push_back([=] { return stress(plan, byte_wide); });
    }
    cases.push_back([=] { return flood(plan); });
    return cases;
}

} // namespace vornix::conform
