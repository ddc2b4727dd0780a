// Send and reply both ways for a fixed virtual time: each station keeps a
// window of requests with its miniport, and answers every request it
// receives with a reply of the same size, sent from inside the indication
// when a packet is free and from the next completion otherwise. Every
// request and reply must arrive intact and in order, every packet come back
// once with success, and every request that arrived be answered.
#include <cstdio>
#include <deque>

#include "tools/vornix/conform/case_clock.h"
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/conform/ledger.h"
#include "tools/vornix/conform/traffic_shape.h"

namespace vornix::conform {

namespace {

// Marks a tag as a reply: the answer to request 0x100000001 carries 0x8000000100000001. Request
// tags keep this bit clear, so masking it off gives back the request.
constexpr uint64_t kReply = uint64_t(1) << 63;
constexpr size_t kWindow = 8;       // requests with the miniport at most
// With at most 8 requests out, at least 16 of the 24 packets are left for replies.
constexpr size_t kPackets = 24;     // each station's packets, replies included
constexpr hal::Nanoseconds kDrain = 2 * hal::kSecond;

// One station's half of the traffic, driven by its callbacks: each tagged request that arrives and
// each completion ends in pump(). The callbacks hold `this`, so a Side must stay where it was
// built, and the pair and both ledgers must outlive it.
class Side {
public:
    Side(StationPair& pair, size_t me, Ledger& out, Ledger& in, uint32_t seed)
        : pair_(pair), me_(me), out_(out), in_(in), rng_(seed)
    {
        Station& s = pair_.station(me_);
        s.on_arrival = [this](const Arrival& a) { arrived(a); };
        s.on_completion = [this](const Completion& c) { completed(c); };
    }
    ~Side()
    {
        // The station outlives this object, so callbacks left in place would call into a destroyed
        // Side.
        pair_.station(me_).on_arrival = nullptr;
        pair_.station(me_).on_completion = nullptr;
    }
    // No request is made from this time on. Both stations' deferred
    // handlers may keep the machine busy for long stretches (a completion
    // or an indication sends the next frame from inside them), so each
    // side watches the time itself.
    void stop_requests_at(hal::Nanoseconds when) { deadline_ = when; }
    // Replies go first and ignore both the deadline and the window, which lets the traffic drain
    // once requests stop. A completion inside s.send() re-enters this method, so the loop tests
    // everything afresh on each turn.
    void pump()
    {
        Station& s = pair_.station(me_);
        // Station::send() refuses in both of these cases; without the tests a tag would be spent
        // and entered in the ledger for a frame never handed over.
        while (s.has_free_packet() && s.binding() != nullptr) {
            uint64_t tag;
            if (!owed_.empty()) {
                tag = owed_.front() | kReply;
                owed_.pop_front();
                replies_sent_++;
            } else if (pair_.machine().clock().now() < deadline_ && outstanding_ < kWindow) {
                // The high half tells the sides apart and the low half counts: left starts at
                // 0x100000001, right at 0x200000001.
                tag = (uint64_t(me_ + 1) << 32) | next_++;
                // Counted before the send: a completion from inside s.send() lowers outstanding_,
                // and from 0 the unsigned count would wrap and close the window.
                outstanding_++;
                requests_sent_++;
            } else {
                return;
            }
            OutPacket p = make_packet(pair_, me_, tag, tagged_length(tag & ~kReply), random_layout(rng_),
                                      random_buffers(rng_), rng_);
            out_.handed_over(p);
            s.send(p.tag, p.frame, p.layout);
        }
    }
    size_t owed() const { return owed_.size(); }
    uint64_t requests_sent() const { return requests_sent_; }
    uint64_t replies_sent() const { return replies_sent_; }
    uint64_t requests_in() const { return requests_in_; }
    uint64_t replies_in() const { return replies_in_; }

private:
    // Runs inside Station::receive(), so pump() sends the reply from within the indication if a
    // packet is free; otherwise the tag waits in owed_ for a completion.
    void arrived(const Arrival& a)
    {
        in_.arrived(a);
        std::optional<uint64_t> tag = frame_tag(a.frame);
        if (!tag) {
            return;
        }
        if (*tag & kReply) {
            replies_in_++;
            return;
        }
        requests_in_++;
        owed_.push_back(*tag);
        pump();
    }
    // Station::send_complete() frees the slot before calling this, so pump() has a packet to use.
    // Only requests count against the window, and they leave it when the packet comes back, not
    // when the reply arrives.
    void completed(const Completion& c)
    {
        out_.completed(c);
        if (!(c.tag & kReply)) {
            outstanding_--;
        }
        pump();
    }

    StationPair& pair_;
    size_t me_;
    Ledger& out_;
    Ledger& in_;
    std::mt19937 rng_;
    hal::Nanoseconds deadline_ = ~hal::Nanoseconds(0);
    uint32_t next_ = 1;
    size_t outstanding_ = 0;
    std::deque<uint64_t> owed_;
    uint64_t requests_sent_ = 0, replies_sent_ = 0, requests_in_ = 0, replies_in_ = 0;
};

CaseResult send_and_reply(const Plan& plan, bool byte_wide)
{
    CaseClock clock;
    CaseResult r;
    r.group = "send_recv_reply";
    r.name = std::string("send_recv_reply/") + width_name(byte_wide) + "/both_ways";
    const hal::Nanoseconds duration = plan.quick ? 500 * hal::kMillisecond : 60 * hal::kSecond;
    StationPair pair({byte_wide, kPackets, 17}, *plan.processor);
    FailureNote note;
    if (!pair.setup_error().empty()) {
        r.reason = pair.setup_error();
        return r;
    }
    machine::Machine& m = pair.machine();
    // Ledger i covers the frames from station i to the other, so it is the out ledger of one side
    // and the in ledger of the other.
    Ledger ledgers[2] = {Ledger("left to right"), Ledger("right to left")};
    {
        Side sides[2] = {Side(pair, 0, ledgers[0], ledgers[1], plan.seed * 31 + 1),
                         Side(pair, 1, ledgers[1], ledgers[0], plan.seed * 31 + 2)};
        const hal::Nanoseconds start = m.clock().now();
        sides[0].stop_requests_at(start + duration);
        sides[1].stop_requests_at(start + duration);
        sides[0].pump();
        sides[1].pump();
        pair.run_to(start + duration);
        if (!pair.settle(kDrain)) {
            note.add("the traffic did not end within " + std::to_string(kDrain / hal::kSecond) +
                     " s of the requests stopping");
        }
        for (size_t i = 0; i < 2; i++) {
            const Side& s = sides[i];
            const char* who = i == 0 ? "left" : "right";
            if (s.owed() != 0) {
                note.add(std::string(who) + " still owes " + std::to_string(s.owed()) + " replies");
            }
            // Compared with the requests that came in, not those the other side sent, so a request
            // lost on the way is not also reported as unanswered.
            if (s.replies_sent() != s.requests_in()) {
                note.add(std::string(who) + " answered " + std::to_string(s.replies_sent()) + " of " +
                         std::to_string(s.requests_in()) + " requests");
            }
            // The frames of ledger i are received by the other board, so that board's missed count
            // is the one passed in.
            ledgers[i].audit(note, m.board(1 - i).counters().frames_missed);
            if (pair.station(i).with_miniport() != 0) {
                note.add(std::to_string(pair.station(i).with_miniport()) + " packets of " + who + " never came back");
            }
        }
        if (std::string p = m.problems(); !p.empty()) {
            note.add("the machine saw: " + p.substr(0, p.find('\n')));
        }
        uint64_t requests = sides[0].requests_sent() + sides[1].requests_sent();
        uint64_t replies = sides[0].replies_in() + sides[1].replies_in();
        net::Segment::Stats line = m.segment().stats();
        char covered[256];
        std::snprintf(covered, sizeof covered,
                      "%.0f ms of requests and replies both ways: %llu requests, %llu replies back, %llu "
                      "collisions on the line, all intact and in order",
                      double(duration) / hal::kMillisecond, (unsigned long long)requests, (unsigned long long)replies,
                      (unsigned long long)line.collisions);
        r.passed = note.empty();
        r.reason = r.passed ? covered : note.text();
        r.figure("requests", double(requests));
        r.figure("replies", double(replies));
        r.figure("collisions", double(line.collisions));
        r.figure("lost", double(ledgers[0].lost() + ledgers[1].lost()));
        r.figure("virtual_ms", double(duration) / hal::kMillisecond);
    }
    r.real_seconds = clock.seconds();
    return r;
}

} // namespace

std::vector<CaseMaker> send_recv_reply_cases(const Plan& plan)
{
    std::vector<CaseMaker> cases;
    for (bool byte_wide : kWidths) {
        // `[=]` copies the plan itself although it is a reference here, so the caller's Plan
        // object need not outlive the cases.
        cases.push_back([=] { return send_and_reply(plan, byte_wide); });
    }
    return cases;
}

} // namespace vornix::conform
