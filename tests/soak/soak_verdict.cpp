/*
 * Judges a finished soak run by setting independent accounts of the same traffic against each
 * other: the protocols' statistics, the audit, the driver's own counters, the boards' counters,
 * the fates of the frames and the fault injector's record. Disagreements become lines of text, and
 * checking goes on after a mismatch so that one run shows all its symptoms together. Unless the
 * run hung, the checks take the two directions in turn, with the adapters numbered 0 and 1 and the
 * peer of i always 1 - i. The second half turns a run into figures that can be added up over many
 * runs and printed.
 */
#include "tests/soak/soak_verdict.h"

#include <cstdio>
#include <sstream>

#include "host/board/dp8390.h"

namespace vornix::soak {

namespace {

// Multiplied by the sender's resets in check_fates: three resets excuse up to 36 completed packets
// that never reached the line.
constexpr uint64_t kTransmitSlots = 12;  // a reset drops at most this many placed packets

// Appends to a list owned by the caller, which must outlive this object. The message is an
// ordinary argument, so it is built even when the condition holds.
class Findings {
public:
    explicit Findings(std::vector<std::string>& out) : out_(out) {}
    // Records `what` when `ok` is false.
    void require(bool ok, const std::string& what)
    {
        if (!ok) {
            out_.push_back(what);
        }
    }
    // Both sides are widened to uint64_t, so counters of different widths and plain literals
    // compare without sign trouble. With 2999 sent of 3000 the line ends in "packets sent: 2999 !=
    // 3000".
    template <class A, class B>
    void equal(A a, B b, const std::string& what)
    {
        require(uint64_t(a) == uint64_t(b), what + ": " + std::to_string(uint64_t(a)) + " != " +
                                                 std::to_string(uint64_t(b)));
    }

private:
    std::vector<std::string>& out_;
};

// Reads page 0 of the board's registers directly, without going through the driver.
ULONG tally(SoakRun& run, size_t i, uint32_t counter) { return run.machine().board(i).peek_register(0, counter); }

// Takes the sender's index. Checks that are handed a receiver r must convert it to 1 - r first, or
// the text names the wrong way.
std::string direction(size_t sender) { return sender == 0 ? "left to right" : "right to left"; }

void check_completions(SoakRun& run, Findings& f)
{
    // Summed over both adapters because the wrapper gives its abort count for the whole machine;
    // the comparison therefore belongs after the loop.
    uint64_t failed = 0;
    for (size_t i = 0; i < 2; i++) {
        const protocols::TrafficStats& s = run.exchange().endpoint(i).stats();
        f.equal(s.sent, run.config().frames, "adapter " + std::to_string(i) + " packets sent");
        f.equal(s.completed_ok + s.completed_failed, s.sent, "adapter " + std::to_string(i) + " completions");
        f.equal(run.machine().wrapper().sends().outstanding(run.machine().adapter(i)), 0,
                "adapter " + std::to_string(i) + " packets still with the miniport");
        failed += s.completed_failed;
    }
    // No copy can fail here: the only failed completions are the packets a
    // reset took from the driver's queue.
    f.equal(failed, run.machine().wrapper().sends().aborted(), "failed completions beyond the reset aborts");
}

// Sender i, receiver r = 1 - i: the protocol's view against the audit's.
void check_delivery(SoakRun& run, size_t i, Findings& f)
{
    size_t r = 1 - i;
    std::string d = direction(i) + ": ";
    const protocols::TrafficStats& got = run.exchange().endpoint(r).stats();
    f.equal(got.corrupt, 0, d + "corrupt frames");
    f.equal(got.out_of_order, 0, d + "frames out of order");
    f.equal(got.foreign, 0, d + "foreign frames");
    f.equal(got.received, got.verified, d + "received but not verified");
    // An upper bound and not an equality: packets aborted at the end of the stream have no later
    // frame to show the receiver a gap. With 1000 frames, 990 received and 4 lost passes, 990 and
    // 11 fails.
    f.require(got.received + got.lost <= run.config().frames, d + "more frames than were sent");
    const AuditFindings& audit = run.audit(r);
    f.equal(audit.indications, got.received, d + "audit indications");
    f.equal(audit.wrong_length, 0, d + "wrong lengths, first " + audit.first);
    f.equal(audit.never_sent, 0, d + "never sent, first " + audit.first);
}

void check_transmit_counters(SoakRun& run, size_t i, Findings& f)
{
    std::string d = "adapter " + std::to_string(i) + " ";
    uint64_t on_wire = run.machine().board(i).counters().frames_transmitted;
    uint64_t ok = run.exchange().query(i, OID_GEN_XMIT_OK);
    uint64_t errors = run.exchange().query(i, OID_GEN_XMIT_ERROR);
    // Each finished transmission is counted once; a reset may swallow the
    // end of one that had already left.
    f.require(ok + errors <= on_wire, d + "counts more transmissions than went out");
    // With 500 on the wire, 497 counted good and 1 in error, two are uncounted, which needs at
    // least two resets. The subtraction is unsigned, so if the check before it failed, this one
    // wraps to a huge value and reports as well.
    f.require(on_wire - (ok + errors) <= run.injector().resets(i), d + "transmissions not counted");
    // A limit only, since the plan says how many such faults may come, not how many must.
    f.require(errors <= run.injector().planned(i, Fault::TsrWithoutPtx), d + "more transmit errors than planned");
}

void check_receive_counters(SoakRun& run, size_t r, Findings& f)
{
    std::string d = "adapter " + std::to_string(r) + " ";
    const board::Board::Counters& board = run.machine().board(r).counters();
    const protocols::TrafficStats& got = run.exchange().endpoint(r).stats();
    const FaultInjector& inj = run.injector();
    f.equal(run.exchange().query(r, OID_GEN_RCV_OK), got.verified, d + "RCV_OK");
    // Not an equality, because the driver may drop a frame the board has already stored;
    // check_fates accounts for the difference.
    f.require(got.received <= board.frames_received, d + "received more than it stored");
    // The tallies on the card hold what the driver has not read yet.
    uint64_t missed = run.exchange().query(r, OID_GEN_RCV_NO_BUFFER) + tally(run, r, board::reg::CNTR2);
    // An injected jump raises the tally with no frame behind it, so it is added to the board's
    // side. If the board missed 30 and the jumps came to 13, the driver's count and the register
    // must make 43 together, say 40 and 3.
    f.equal(missed, board.frames_missed + inj.tally_jump(r, 2), d + "RCV_NO_BUFFER and CNTR2");
    // The board keeps one total for errored frames, so the driver's two error counters and both
    // tallies are summed before comparing.
    uint64_t errors = run.exchange().query(r, OID_GEN_RCV_ERROR) +
                      run.exchange().query(r, OID_802_3_RCV_ERROR_ALIGNMENT) + tally(run, r, board::reg::CNTR0) +
                      tally(run, r, board::reg::CNTR1);
    f.equal(errors, board.frames_errored + inj.tally_jump(r, 0) + inj.tally_jump(r, 1), d + "receive errors");
}

// Every frame to adapter r has a fate, every stored one is indicated or
// dropped for a named cause; the sender's packets are on the line unless
// a reset took them from its slots.
void check_fates(SoakRun& run, size_t r, Findings& f)
{
    // Fates are filed under the receiver, while completions and the resets that empty transmit
    // slots belong to the sender; both indices are needed.
    size_t i = 1 - r;
    std::string d = direction(i) + ": ";
    const FrameFates& x = run.frames().fates(r);
    f.equal(x.unclassified, 0, d + "frames without a fate, first " + run.frames().first_problem());
    f.equal(x.dropped_unexplained, 0,
            d + "stored frames dropped with no cause, first " + run.frames().first_problem() + "; faults up to " +
                std::to_string(run.injector().first_problem_at() / hal::kMicrosecond) + " us:\n" +
                run.injector().recent());
    f.equal(x.indicated_unstored, 0, d + "indications of frames never stored, first " + run.frames().first_problem());
    // These five fates must split the line's frames without overlap or remainder: 950 stored, 30
    // missed, 15 held off and 5 errored make 1000.
    f.equal(x.stored + x.missed + x.held_off + x.errored + x.unclassified, x.on_wire, d + "fates of the frames on the line");
    f.equal(x.indicated + x.dropped(), x.stored, d + "stored frames indicated or dropped");
    f.equal(x.indicated, run.exchange().endpoint(r).stats().received, d + "indicated against received");
    const protocols::TrafficStats& sent = run.exchange().endpoint(i).stats();
    f.require(sent.completed_ok >= x.on_wire, d + "more frames on the line than were completed");
    // A packet can be completed successfully while still in a transmit slot, so a reset can lose
    // it afterwards. With 2990 completed and 2970 on the line, 20 never left: two resets allow 24,
    // a single one only 12.
    uint64_t never = sent.completed_ok - x.on_wire;
    f.require(never <= run.injector().resets(i) * kTransmitSlots,
              d + std::to_string(never) + " completed packets never reached the line");
}

// Once the faults have stopped and settled, frames get through both ways;
// the only loss left is for want of ring space on a small ring.
void check_clean_tail(SoakRun& run, size_t r, Findings& f)
{
    size_t i = 1 - r;
    std::string d = direction(i) + " after the faults: ";
    f.require(run.settled(), "the streams ended before the faults had settled");
    // The figures below are measured from the settling point, so without one there is nothing to
    // compare. As this runs for both directions, an unsettled run reports the line above twice.
    if (!run.settled()) {
        return;
    }
    const protocols::TrafficStats& got = run.exchange().endpoint(r).stats();
    const protocols::TrafficStats& then = run.at_settle(r);
    // Counted from the sender's sends: a reset that aborted its queue
    // leaves the receiver nothing to say about how much was still to come.
    uint64_t tail = run.config().frames - run.at_settle(i).sent;
    // One eighth is enough to show recovery: of 1000 frames still to send, 125 must arrive. The
    // division rounds down, so a tail under eight frames asks for nothing.
    f.require(got.verified - then.verified >= tail / 8, d + "traffic did not recover: " +
                                                            std::to_string(got.verified - then.verified) +
                                                            " of " + std::to_string(tail) + " delivered");
    const FrameFates& x = run.frames().since_mark(r);
    f.equal(x.errored + x.dropped_rejected_header + x.dropped_receive_error + x.dropped_reset, 0,
            d + "frames lost to faults (errored " + std::to_string(x.errored) + ", rejected header " +
                std::to_string(x.dropped_rejected_header) + ", receive error " +
                std::to_string(x.dropped_receive_error) + ", reset " + std::to_string(x.dropped_reset) + ")");
    // On a small ring, losses for want of space are expected even without faults, so only larger
    // rings must show none.
    if (!run.small_ring(r)) {
        f.equal(x.capacity() + x.held_off, 0, d + "frames lost for want of ring space on a ring of eight frames");
    }
}

} // namespace

// The order matters at the start: a run that did not finish gets the hang line alone, because
// packets still under way would make the balances below fail for no reason of their own.
std::vector<std::string> check_run(SoakRun& run, bool finished)
{
    std::vector<std::string> out;
    Findings f(out);
    f.require(finished, "hang: the streams did not finish; last faults:\n" + run.injector().recent());
    if (!finished) {
        return out;
    }
    f.require(run.machine().problems().empty(), "problems: " + run.machine().problems() + " first at " +
                                                   std::to_string(run.injector().first_problem_at()) +
                                                   " ns after:\n" + run.injector().recent());
    f.equal(run.injector().failed_resets(), 0, "failed resets");
    f.equal(run.ledger().duplicates(), 0,
            "frames on the line twice, first " + run.ledger().first_duplicate() + "; faults up to " +
                std::to_string(run.injector().first_problem_at() / hal::kMicrosecond) + " us:\n" +
                run.injector().recent());
    check_completions(run, f);
    // Each pass covers the direction from i to 1 - i. Delivery and transmit checks take the
    // sender, the other three take the receiver, so two passes see both adapters in both roles.
    for (size_t i = 0; i < 2; i++) {
        check_delivery(run, i, f);
        check_transmit_counters(run, i, f);
        check_receive_counters(run, 1 - i, f);
        check_fates(run, 1 - i, f);
        check_clean_tail(run, 1 - i, f);
    }
    return out;
}

std::string check_run_text(SoakRun& run, bool finished)
{
    std::string text;
    for (const std::string& line : check_run(run, finished)) {
        text += line + "\n";
    }
    return text;
}

// Every field is added by hand, so a new figure must be added here too or it is lost from the
// totals.
SoakFigures& SoakFigures::operator+=(const SoakFigures& m)
{
    runs += m.runs;
    failed_runs += m.failed_runs;
    stalled_runs += m.stalled_runs;
    virtual_time += m.virtual_time;
    offered += m.offered;
    aborted += m.aborted;
    never_on_wire += m.never_on_wire;
    fates += m.fates;
    delivered += m.delivered;
    for (size_t k = 0; k < kFaultKinds; k++) {
        faults[k] += m.faults[k];
    }
    resets += m.resets;
    tail_capacity += m.tail_capacity;
    removals += m.removals;
    failed_removals += m.failed_removals;
    return *this;
}

// The caller supplies the verdict; nothing is checked again here. The removal figures stay zero,
// since a soak run does not set them.
SoakFigures figures_of(SoakRun& run, bool failed)
{
    SoakFigures s;
    s.runs = 1;
    s.failed_runs = failed ? 1 : 0;
    s.stalled_runs = run.stalled() ? 1 : 0;
    s.virtual_time = run.elapsed();
    for (size_t i = 0; i < 2; i++) {
        const protocols::TrafficStats& e = run.exchange().endpoint(i).stats();
        const FrameFates& x = run.frames().fates(1 - i);
        s.offered += e.sent;
        s.aborted += e.completed_failed;
        // Figures are taken from failed runs too, where the line may show more frames than were
        // completed. Then this adds 0 instead of a wrapped difference that would swamp the totals.
        s.never_on_wire += e.completed_ok >= x.on_wire ? e.completed_ok - x.on_wire : 0;
        s.fates += x;
        s.delivered += run.exchange().endpoint(1 - i).stats().verified;
        for (size_t k = 0; k < kFaultKinds; k++) {
            // Relies on the Fault values running from 0 to kFaultKinds - 1, as does the naming
            // loop in format_summary.
            s.faults[k] += run.injector().injected(i, Fault(k));
        }
        s.resets += run.injector().resets(i);
        // Without a settling point there is no tail to measure, so such a run adds nothing here.
        if (run.settled()) {
            s.tail_capacity += run.frames().since_mark(1 - i).capacity();
        }
    }
    return s;
}

std::string format_summary(const SoakFigures& f)
{
    std::ostringstream o;
    const FrameFates& x = f.fates;
    o << "runs " << f.runs << " (" << f.failed_runs << " failed), virtual time "
      << double(f.virtual_time) / double(hal::kSecond) << " s\n";
    if (f.stalled_runs > 0) {
        o << "stalled under the faults " << f.stalled_runs
          << ": no progress while faults came faster than their recoveries end; the faults were stopped and "
             "the clean tail checked\n";
    }
    // Each row splits a total from the row before, so a reader can check the sums: 6000 offered
    // might be 20 aborted, 10 dropped from the slots and 5970 on the line.
    o << "packets offered " << f.offered << ": aborted by resets " << f.aborted << ", dropped from the slots by resets "
      << f.never_on_wire << ", on the line " << x.on_wire << "\n";
    o << "on the line " << x.on_wire << ": stored " << x.stored << ", missed (ring full) " << x.missed
      << ", held off (stopped or loopback) " << x.held_off << ", receive errors " << x.errored << ", unclassified "
      << x.unclassified << "\n";
    o << "stored " << x.stored << ": indicated " << x.indicated << ", dropped: rejected header "
      << x.dropped_rejected_header << ", receive error " << x.dropped_receive_error << ", overwrite "
      << x.dropped_overwrite << ", reset " << x.dropped_reset << ", unexplained "
      << x.dropped_unexplained << "\n";
    o << "delivered " << f.delivered << "; capacity loss after the faults " << f.tail_capacity << "\n";
    o << "faults:";
    for (size_t k = 0; k < kFaultKinds; k++) {
        o << (k == 0 ? " " : ", ") << fault_name(Fault(k)) << " " << f.faults[k];
    }
    o << "\nresets " << f.resets << "; card removals " << f.removals << " (" << f.failed_removals << " failed)\n";
    return o.str();
}

} // namespace vornix::soak
