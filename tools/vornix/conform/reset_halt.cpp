// Resets and halts in mid-traffic. A burst goes from one station to the
// other and, at a point swept across its whole course (while the queue is
// full, while frames are in the slots and on the wire, while the receiver
// drains its ring), the sending or the receiving adapter is reset or
// halted. Every packet must be completed exactly once, nothing aborted may
// go out, nothing that arrives may be damaged or out of order, and a reset
// adapter must carry traffic both ways again at once; a halted one must
// give back its record, ports and interrupt and fall silent, and when both
// are halted nothing may be left allocated.
#include <algorithm>
#include <cstdio>

#include "tools/vornix/conform/case_clock.h"
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/conform/ledger.h"
#include "tools/vornix/conform/traffic_shape.h"

namespace vornix::conform {

namespace {

enum class Cut { Reset, Halt };

constexpr size_t kBurst = 24;
constexpr size_t kProbe = 6;
constexpr hal::Nanoseconds kSettle = 2 * hal::kSecond;
constexpr hal::Nanoseconds kSilence = 50 * hal::kMillisecond;

const char* const kSide[2] = {"left", "right"};

std::vector<OutPacket> burst_of(StationPair& pair, std::mt19937& rng, uint64_t first_tag)
{
    std::vector<OutPacket> burst;
    for (size_t k = 0; k < kBurst; k++) {
        // A third of them full size, so that the queue stands behind the slots.
        size_t length = k % 3 == 0 ? kMaxSend : std::uniform_int_distribution<size_t>(kTagged, kMaxSend)(rng);
        burst.push_back(make_packet(pair, 0, first_tag + k, length, random_layout(rng), random_buffers(rng), rng));
    }
    return burst;
}

// How long the burst takes from hand-over to its last arrival, uncut.
hal::Nanoseconds burst_time(bool byte_wide, uint32_t seed, const cpu::Profile& processor)
{
    StationPair pair({byte_wide, kBurst, 17}, processor);
    if (!pair.setup_error().empty()) {
        return 0;
    }
    std::mt19937 rng(seed);
    std::vector<OutPacket> burst = burst_of(pair, rng, 1);
    hal::Nanoseconds start = pair.machine().clock().now();
    for (const OutPacket& p : burst) {
        pair.station(0).send(p.tag, p.frame, p.layout);
    }
    pair.run_until([&] { return pair.station(1).arrivals().size() >= burst.size(); }, kSettle);
    return pair.machine().clock().now() - start;
}

// Checks after a halt of adapter `i`: its record, ports and interrupt given
// back, its station unbound, and the board silent from then on.
void check_halted(StationPair& pair, size_t i, size_t live_before, FailureNote& note)
{
    machine::Machine& m = pair.machine();
    ndis::Wrapper& w = m.wrapper();
    const std::string who = std::string("the halted ") + kSide[i] + " adapter";
    if (w.memory().live().size() + 1 != live_before) {
        note.add(who + ": " + std::to_string(live_before) + " blocks allocated before the halt, " +
                 std::to_string(w.memory().live().size()) + " after");
    }
    if (!w.ports().held_by(&m.adapter(i)).empty()) {
        note.add(who + " still holds its ports");
    }
    if (w.interrupts().connected(m.adapter(i))) {
        note.add(who + " still has its interrupt connected");
    }
    if (!pair.station(i).was_unbound()) {
        note.add(who + ": its binding was not closed");
    }
    pair.settle(kSettle);
    uint64_t sent = m.board(i).counters().frames_transmitted;
    pair.run_to(m.clock().now() + kSilence);
    if (m.board(i).counters().frames_transmitted != sent) {
        note.add(who + " went on transmitting");
    }
}

struct CutOutcome {
    std::string faults;
    uint64_t packets = 0;
    uint64_t lost = 0;
    uint64_t aborted = 0;
};

// One burst cut at `offset` after it was handed over.
CutOutcome cut_run(bool byte_wide, uint32_t seed, Cut cut, size_t target, hal::Nanoseconds offset,
                   const cpu::Profile& processor)
{
    StationPair pair({byte_wide, kBurst + kProbe, 17}, processor);
    if (!pair.setup_error().empty()) {
        return {pair.setup_error()};
    }
    machine::Machine& m = pair.machine();
    FailureNote note;
    Ledger ledger("left to right");
    Ledger from_right("right to left");  // only the probes go that way, and they are checked as bursts
    WireWatch watch(m.segment(), pair.address(0), ledger, pair.address(1), from_right);
    pair.station(0).on_completion = [&](const Completion& c) { ledger.completed(c); };
    pair.station(1).on_arrival = [&](const Arrival& a) { ledger.arrived(a); };

    std::mt19937 rng(seed);
    for (const OutPacket& p : burst_of(pair, rng, 1)) {
        ledger.handed_over(p);
        pair.station(0).send(p.tag, p.frame, p.layout);
    }
    pair.run_to(m.clock().now() + offset);

    size_t live_before = m.wrapper().memory().live().size();
    const uint64_t began = m.clock().now();
    if (cut == Cut::Reset) {
        NDIS_STATUS s = m.reset(target);
        if (s != NDIS_STATUS_SUCCESS) {
            char b[16];
            std::snprintf(b, sizeof b, "0x%08X", unsigned(s));
            note.add(std::string("the reset of ") + kSide[target] + " returned " + b);
        }
        if (pair.station(target).resets() != std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}) {
            note.add(std::string("the station on ") + kSide[target] + " did not hear the reset complete once");
        }
    } else {
        m.halt(target);
    }
    if (target == 0) {
        ledger.sender_cut(began, m.clock().now());
    } else {
        ledger.receiver_cut(began, cut == Cut::Halt ? Ledger::kNever : m.clock().now());
    }
    if (!pair.settle(kSettle)) {
        note.add("the machine did not fall quiet after the cut");
    }
    if (cut == Cut::Halt) {
        check_halted(pair, target, live_before, note);
    }
    ledger.audit(note, m.board(1).counters().frames_missed);
    if (target == 1 && ledger.aborted() != 0) {
        note.add(std::to_string(ledger.aborted()) + " of the sender's packets aborted by a cut of the receiver");
    }
    pair.station(0).on_completion = nullptr;
    pair.station(1).on_arrival = nullptr;

    if (cut == Cut::Reset) {
        // Both ways again at once: the adapter is not hung.
        for (size_t from = 0; from < 2; from++) {
            std::vector<OutPacket> probe;
            for (size_t k = 0; k < kProbe; k++) {
                probe.push_back(make_packet(pair, from, 1000 + 10 * from + k, 60 + 290 * k, Layout::Odd, 3, rng));
            }
            if (std::string fault = run_burst(pair, from, probe); !fault.empty()) {
                note.add(std::string("after the reset, ") + kSide[from] + " to " + kSide[1 - from] + ": " + fault);
            }
        }
    } else {
        size_t other = 1 - target;
        size_t live = m.wrapper().memory().live().size();
        if (other == 1) {
            ledger.receiver_cut(m.clock().now(), Ledger::kNever);
        } else {
            ledger.sender_cut(m.clock().now(), Ledger::kNever);
        }
        m.halt(other);
        check_halted(pair, other, live, note);
        if (!m.wrapper().memory().live().empty()) {
            note.add(std::to_string(m.wrapper().memory().live().size()) + " blocks left allocated with both halted");
        }
        for (size_t i = 0; i < 2; i++) {
            if (pair.station(i).with_miniport() != 0) {
                note.add(std::to_string(pair.station(i).with_miniport()) + " packets of " + kSide[i] +
                         " never came back");
            }
        }
    }
    for (size_t i = 0; i < 2; i++) {
        if (!m.adapter(i).error_log().empty()) {
            note.add(std::string("error log of ") + kSide[i] + ": " + m.adapter(i).error_log().format());
        }
    }
    if (std::string p = m.problems(); !p.empty()) {
        note.add("the machine saw: " + p.substr(0, p.find('\n')));
    }
    return {note.text(), ledger.sent(), ledger.lost(), ledger.aborted()};
}

CaseResult sweep(const Plan& plan, bool byte_wide, Cut cut, size_t target)
{
    CaseClock clock;
    CaseResult r;
    r.group = "reset_halt";
    r.name = std::string("reset_halt/") + width_name(byte_wide) + "/" + (cut == Cut::Reset ? "reset_" : "halt_") +
             (target == 0 ? "sender" : "receiver");
    const uint32_t seed = plan.seed * 7919 + (byte_wide ? 1 : 0);
    hal::Nanoseconds span = burst_time(byte_wide, seed, *plan.processor);
    const size_t points = plan.quick ? 8 : 200;
    FailureNote note;
    uint64_t packets = 0, lost = 0, aborted = 0;
    for (size_t k = 0; k < points; k++) {
        // The first point cuts before anything has left; the last after the
        // burst's end.
        hal::Nanoseconds offset = span * k / (points - 1);
        CutOutcome o = cut_run(byte_wide, seed, cut, target, offset, *plan.processor);
        if (!o.faults.empty()) {
            note.add("cut at " + std::to_string(offset / hal::kMicrosecond) + " us: " + o.faults);
        }
        packets += o.packets;
        lost += o.lost;
        aborted += o.aborted;
    }
    r.passed = note.empty() && span != 0;
    char covered[256];
    std::snprintf(covered, sizeof covered,
                  "%zu cuts across a %.1f ms burst of %zu: every packet completed once (%llu aborted), %llu frames "
                  "lost to the cuts, nothing damaged, %s",
                  points, double(span) / hal::kMillisecond, kBurst, (unsigned long long)aborted,
                  (unsigned long long)lost,
                  cut == Cut::Reset ? "traffic both ways at once after" : "record, ports and interrupt given back");
    r.reason = span == 0 ? "the pair did not come up" : r.passed ? covered : note.text();
    r.figure("cuts", double(points));
    r.figure("packets", double(packets));
    r.figure("aborted", double(aborted));
    r.figure("caught", double(lost));
    r.real_seconds = clock.seconds();
    return r;
}

} // namespace

std::vector<CaseMaker> reset_halt_cases(const Plan& plan)
{
    std::vector<CaseMaker> cases;
    for (bool byte_wide : kWidths) {
        for (Cut cut : {Cut::Reset, Cut::Halt}) {
            for (size_t target : {0u, 1u}) {
                cases.push_back([=] { return sweep(plan, byte_wide, cut, target); });
            }
        }
    }
    return cases;
}

} // namespace vornix::conform
