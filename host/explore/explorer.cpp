#include "host/explore/explorer.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "host/explore/explore_run.h"

namespace vornix::explore {

namespace {

constexpr size_t kFailuresKept = 8;

// What a run ends with, once everything due has been served.
struct EndState {
    CardState card;
    std::vector<Indication> indications;
    std::vector<NDIS_STATUS> completions;
    std::vector<Bytes> wire;
};

EndState end_state(Run& r)
{
    const auto& sent = r.board().transmitted();
    return {capture(r.board(), r.adapter()), r.protocol().indications, r.protocol().completions,
            std::vector<Bytes>(sent.begin(), sent.end())};
}

uint8_t event_bit(Event event) { return event == Event::FrameArrives ? board::isr::PRX : board::isr::PTX; }

// The registers an event and the ISR it raises may change before the
// deferred handler runs.
std::vector<std::string> event_registers(Event event)
{
    if (event == Event::FrameArrives) {
        return {"IMR", "ISR", "CURR", "CLDA", "RSR"};
    }
    return {"IMR", "ISR", "TSR", "transmitting", "CR"};
}

// One schedule's findings; empty when every check held.
class Findings {
public:
    void check(bool ok, const std::string& what)
    {
        if (!ok) {
            lines_.push_back(what.substr(0, what.find_last_not_of('\n') + 1));
        }
    }
    bool clean() const { return lines_.empty(); }
    std::string text() const
    {
        std::string out;
        for (const std::string& l : lines_) {
            out += (out.empty() ? "" : "; ") + l;
        }
        return out;
    }

private:
    std::vector<std::string> lines_;
};

class Explorer {
public:
    Explorer(const Path& path, Event event, const cpu::Profile& processor)
        : path_(path), event_(event), processor_(processor),
          transmission_(path.behind_transmission || event == Event::TransmissionEnds)
    {
    }

    Outcome run()
    {
        Outcome o;
        o.path = path_.id;
        o.event = event_;
        if (!references(o)) {
            o.failed = 1;
            return o;
        }
        o.accesses = plain_accesses_.size();
        o.charges = plain_points_.size() - o.accesses;
        if (o.accesses == 0) {
            // No access, no place for the event: nothing was explored.
            o.failures.push_back("the path makes no port access, so it has no schedule to explore");
            o.failed = 1;
            return o;
        }
        for (uint64_t k = 1; k <= plain_points_.size(); k++) {
            schedule(k, o);
        }
        return o;
    }

private:
    // The unpreempted path (its accesses, their times, the state it leaves),
    // the same path with the event served after it, and the path alone
    // served (what a lost frame must leave).
    bool references(Outcome& o) { return (!transmission_ || time_transmission(o)) && unpreempted(o) && served_after(o); }

    // When the frame started before the path ends, on a machine of its own.
    bool time_transmission(Outcome& o)
    {
        Run timing(path_, true, processor_);
        transmission_end_ = timing.run_out_transmission();
        if (!timing.ready() || !transmission_end_) {
            o.failures.push_back("the transmission before the path could not be timed");
            return false;
        }
        return true;
    }

    // One machine at a time: each binds the HAL and the wrapper while it lives.
    bool unpreempted(Outcome& o)
    {
        Run plain(path_, transmission_, processor_);
        if (!plain.ready()) {
            o.failures.push_back("the adapter did not come up");
            return false;
        }
        plain_start_ = plain.machine().clock().now();
        plain_result_ = plain.run_path(path_, {event_, 0});
        plain_accesses_ = plain.path_accesses();
        plain_points_ = plain.path_points();
        plain_before_ = plain.before_service();
        // A transmission that ended inside the path would have interrupted it.
        if (plain.isr_runs_in_path() != 0) {
            o.failures.push_back("an interrupt came during the unpreempted path");
            return false;
        }
        if (!plain.settle() || !plain.problems().empty()) {
            o.failures.push_back("the unpreempted path: " + plain.problems());
            return false;
        }
        plain_end_ = end_state(plain);
        return true;
    }

    bool served_after(Outcome& o)
    {
        Run after(path_, transmission_, processor_);
        after.run_path(path_, {event_, 0});
        if (event_ == Event::FrameArrives) {
            after.frame_arrives();
        }
        if (!after.settle() || !after.problems().empty()) {
            o.failures.push_back("the event after the path: " + after.problems());
            return false;
        }
        served_end_ = end_state(after);
        return true;
    }

    void schedule(uint64_t k, Outcome& o)
    {
        o.schedules++;
        Run r(path_, transmission_, processor_);
        if (event_ == Event::TransmissionEnds) {
            // Started so late that the transmission ends within point k.
            r.wait_until(*transmission_end_ - (plain_points_[k - 1].time - plain_start_));
        }
        Findings f;
        uint32_t result = r.run_path(path_, {event_, k});
        f.check(result == plain_result_, "the path's result changed");
        check_accesses(r, plain_points_[k - 1].accesses, f);
        bool taken = r.event_taken();
        (taken ? o.taken : o.lost)++;
        if (taken) {
            o.taken_after.push_back(k);
        }
        if (taken) {
            check_before_service(r, f);
        } else {
            check_lost(r, f);
        }
        f.check(r.isr_runs_in_path() == (taken ? 1u : 0u),
                "the ISR ran " + std::to_string(r.isr_runs_in_path()) + " times in the path");
        f.check(r.isr_runs_in_synchronised() == 0, "the ISR ran inside a synchronised routine");
        f.check(r.settle(), "the machine did not come to rest");
        check_end(r, taken, dropped_with_ring(k, taken), f);
        std::string problems = r.problems();
        f.check(problems.empty(), problems);
        if (!f.clean()) {
            o.failed++;
            if (o.failures.size() < kFailuresKept) {
                o.failures.push_back("k=" + std::to_string(k) + ": " + f.text());
            }
        }
    }

    // The path does what it did unpreempted; a status read after the
    // event (which came after `before` of its accesses) may also show its bit.
    void check_accesses(Run& r, uint64_t before, Findings& f)
    {
        const std::vector<Access>& got = r.path_accesses();
        f.check(got.size() == plain_accesses_.size(), "the path made " + std::to_string(got.size()) +
                                                          " port accesses, not " +
                                                          std::to_string(plain_accesses_.size()));
        for (size_t i = 0; i < std::min(got.size(), plain_accesses_.size()); i++) {
            Access expected = plain_accesses_[i];
            Access a = got[i];
            if (!a.write && a.offset == board::reg::ISR && a.page == 0 && i + 1 > before) {
                // A status read after the event may show its bit.
                a.value &= uint16_t(~event_bit(event_));
                expected.value &= uint16_t(~event_bit(event_));
            }
            if (!(a == expected)) {
                f.check(false, "access " + std::to_string(i + 1) + " is " + describe(a) + ", unpreempted " +
                                   describe(expected));
                return;
            }
        }
    }

    // As the deferred handler begins: only what the event and the ISR change.
    void check_before_service(Run& r, Findings& f)
    {
        const CardState& got = r.before_service();
        StateDifference d = compare(got, plain_before_);
        f.check(d.only_registers(event_registers(event_)) && d.record_fields.empty(),
                "before service: " + describe(d));
        uint8_t bit = event_bit(event_);
        uint32_t isr = got.registers.at("ISR");
        f.check((isr & ~bit) == (plain_before_.registers.at("ISR") & ~bit), "ISR " + std::to_string(isr));
        uint32_t imr = got.registers.at("IMR");
        f.check(imr == 0 || imr == plain_before_.registers.at("IMR"), "IMR " + std::to_string(imr));
        const board::Board::Counters& c = got.counters;
        const board::Board::Counters& p = plain_before_.counters;
        if (event_ == Event::FrameArrives) {
            f.check(c.frames_received == p.frames_received + 1, "not one frame stored");
            const ADAPTER& a = r.adapter();
            for (auto [first, last] : d.memory) {
                f.check(first >= a.RingStartAddress && last < a.RingEndAddress, "memory outside the ring changed");
            }
        } else {
            f.check(c.frames_transmitted == p.frames_transmitted + 1 && d.memory.empty(),
                    "not one frame transmitted, or memory changed");
            // CR reads TXP while the frame is on the wire; nothing else of it moves.
            f.check((got.registers.at("CR") | board::cr::TXP) == (plain_before_.registers.at("CR") | board::cr::TXP),
                    "CR " + std::to_string(got.registers.at("CR")));
        }
    }

    // An event the controller could not take changes nothing but, for a
    // frame, the board's count of frames lost.
    void check_lost(Run& r, Findings& f)
    {
        StateDifference d = compare(r.before_service(), plain_before_);
        if (event_ == Event::FrameArrives) {
            f.check(r.before_service().counters.frames_lost == plain_before_.counters.frames_lost + 1,
                    "the lost frame not counted lost");
            d.counters = false;
        }
        f.check(d.empty(), "with the event lost, the state before service differs: " + describe(d));
    }

    // A frame stored before the path's first access, which sets the ring up afresh.
    bool dropped_with_ring(uint64_t k, bool taken) const
    {
        return taken && path_.drops_ring && event_ == Event::FrameArrives && plain_points_[k - 1].accesses == 0;
    }

    // Served: as when the event comes after the path; a lost frame leaves
    // the path's own end and one frame counted lost, a frame dropped with
    // the ring that end and one frame more received.
    void check_end(Run& r, bool taken, bool dropped, Findings& f)
    {
        EndState got = end_state(r);
        bool frame_lost = !taken && event_ == Event::FrameArrives;
        const EndState& expected = frame_lost || dropped ? plain_end_ : served_end_;
        StateDifference d = compare(got.card, expected.card);
        if (frame_lost) {
            f.check(got.card.counters.frames_lost == expected.card.counters.frames_lost + 1, "the frame not counted lost");
            d.counters = false;
        }
        if (dropped) {
            // Its bytes stay in the ring's memory and its status in CLDA and RSR.
            f.check(got.card.counters.frames_received == expected.card.counters.frames_received + 1,
                    "the frame dropped with the ring not counted received");
            d.counters = false;
            const ADAPTER& a = r.adapter();
            for (auto [first, last] : d.memory) {
                f.check(first >= a.RingStartAddress && last < a.RingEndAddress, "memory outside the ring changed");
            }
            f.check(d.only_registers({"CLDA", "RSR"}) && d.record_fields.empty(),
                    "with the frame dropped, the state differs: " + describe(d));
        } else {
            f.check(d.empty(), "served, the state differs: " + describe(d));
        }
        f.check(got.indications == expected.indications,
                std::to_string(got.indications.size()) + " indications, " +
                    std::to_string(expected.indications.size()) + " expected");
        f.check(got.completions == expected.completions, "send completions differ");
        f.check(got.wire == expected.wire, std::to_string(got.wire.size()) + " frames on the wire, " +
                                               std::to_string(expected.wire.size()) + " expected");
    }

    const Path& path_;
    Event event_;
    const cpu::Profile& processor_;
    bool transmission_;
    std::optional<hal::Nanoseconds> transmission_end_;
    uint32_t plain_result_ = 0;
    std::vector<Access> plain_accesses_;
    std::vector<Point> plain_points_;
    hal::Nanoseconds plain_start_ = 0;  // when the unpreempted path began
    CardState plain_before_;
    EndState plain_end_;
    EndState served_end_;
};

} // namespace

const char* event_name(Event event)
{
    return event == Event::FrameArrives ? "a frame arrives" : "the transmission ends";
}

Outcome explore(const Path& path, Event event, const cpu::Profile& processor)
{
    return Explorer(path, event, processor).run();
}

} // namespace vornix::explore
