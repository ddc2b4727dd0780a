// Random traffic both ways under random faults, in word and byte mode, a
// few seeds each. Whatever the faults do, a run must end (no hang), leave
// every packet completed exactly once, deliver nothing corrupted, twice or
// out of order, break no board rule, keep the counters in step with what
// the boards saw, and carry traffic both ways again once the faults stop.
//
// Losses are allowed: a damaged header, a receive error or a reset drops
// what the ring holds, an overwrite misses frames, a reset drops the
// packets in the transmit slots. A wrong length is never allowed: the
// delivery audit compares every indication with what the wire carried.
#include <cstdio>

#include <gtest/gtest.h>

#include "host/board/dp8390.h"
#include "tests/soak/soak_run.h"

namespace vornix::soak {
namespace {

struct SoakCase {
    bool byte_wide;
    uint32_t seed;
};

std::string case_name(const testing::TestParamInfo<SoakCase>& info)
{
    return std::string(info.param.byte_wide ? "ByteMode" : "WordMode") + "Seed" + std::to_string(info.param.seed);
}

ULONG tally(SoakRun& run, size_t i, uint32_t counter)
{
    return run.machine().board(i).peek_register(0, counter);
}

void expect_completed_exactly_once(SoakRun& run)
{
    uint64_t failed = 0;
    for (size_t i = 0; i < 2; i++) {
        const protocols::TrafficStats& s = run.exchange().endpoint(i).stats();
        EXPECT_EQ(s.sent, run.config().frames);
        EXPECT_EQ(s.completed_ok + s.completed_failed, s.sent);
        EXPECT_EQ(run.machine().wrapper().sends().outstanding(run.machine().adapter(i)), 0u);
        failed += s.completed_failed;
    }
    // No copy can fail here: the only failed completions are the packets a
    // reset took from the driver's queue.
    EXPECT_EQ(failed, run.machine().wrapper().sends().aborted());
}

// Sender i, receiver 1 - i.
void expect_delivered_intact(SoakRun& run, size_t i)
{
    size_t r = 1 - i;
    const protocols::TrafficStats& got = run.exchange().endpoint(r).stats();
    EXPECT_EQ(got.corrupt, 0u);
    EXPECT_EQ(got.out_of_order, 0u);
    EXPECT_EQ(got.foreign, 0u);
    EXPECT_EQ(got.received, got.verified);
    EXPECT_LE(got.received + got.lost, run.config().frames);
    const AuditFindings& audit = run.audit(r);
    EXPECT_EQ(audit.indications, got.received);
    EXPECT_EQ(audit.wrong_length, 0u) << audit.first;
    EXPECT_EQ(audit.never_sent, 0u) << audit.first;
}

void expect_transmit_counters(SoakRun& run, size_t i)
{
    uint64_t on_wire = run.machine().board(i).counters().frames_transmitted;
    uint64_t ok = run.exchange().query(i, OID_GEN_XMIT_OK);
    uint64_t errors = run.exchange().query(i, OID_GEN_XMIT_ERROR);
    // Each finished transmission is counted once; a reset may swallow the
    // end of one that had already left.
    EXPECT_LE(ok + errors, on_wire);
    EXPECT_LE(on_wire - (ok + errors), run.injector().resets(i));
    EXPECT_LE(errors, run.injector().planned(i, Fault::TsrWithoutPtx));
}

void expect_receive_counters(SoakRun& run, size_t r)
{
    const board::Board::Counters& board = run.machine().board(r).counters();
    const protocols::TrafficStats& got = run.exchange().endpoint(r).stats();
    const FaultInjector& inj = run.injector();
    EXPECT_EQ(run.exchange().query(r, OID_GEN_RCV_OK), got.verified);
    EXPECT_LE(got.received, board.frames_received);
    // The tallies on the card hold what the driver has not read yet.
    uint64_t missed = run.exchange().query(r, OID_GEN_RCV_NO_BUFFER) + tally(run, r, board::reg::CNTR2);
    EXPECT_EQ(missed, board.frames_missed + inj.tally_jump(r, 2));
    uint64_t errors = run.exchange().query(r, OID_GEN_RCV_ERROR) +
                      run.exchange().query(r, OID_802_3_RCV_ERROR_ALIGNMENT) + tally(run, r, board::reg::CNTR0) +
                      tally(run, r, board::reg::CNTR1);
    EXPECT_EQ(errors, board.frames_errored + inj.tally_jump(r, 0) + inj.tally_jump(r, 1));
}

// Once the faults have stopped and settled, frames get through both ways;
// in word mode the copies outrun the wire, so none is lost any more.
void expect_clean_tail(SoakRun& run, size_t r)
{
    ASSERT_TRUE(run.settled()) << "the streams ended before the faults had settled";
    const protocols::TrafficStats& got = run.exchange().endpoint(r).stats();
    const protocols::TrafficStats& then = run.at_settle(r);
    uint64_t tail = run.config().frames - then.sent;
    EXPECT_GE(got.verified - then.verified, tail / 8) << "traffic did not recover after the faults";
    if (!run.config().byte_wide) {
        EXPECT_EQ(got.lost, then.lost) << "frames still lost after the faults stopped";
    }
}

void print_figures(SoakRun& run)
{
    const FaultInjector& inj = run.injector();
    uint64_t delivered = run.exchange().endpoint(0).stats().verified + run.exchange().endpoint(1).stats().verified;
    std::printf("[ soak     ] %s: %llu frames on the wire, %llu delivered, %llu faults (%llu resets), "
                "%.2f s virtual\n",
                run.describe().c_str(), (unsigned long long)run.ledger().frames(), (unsigned long long)delivered,
                (unsigned long long)inj.total(), (unsigned long long)(inj.resets(0) + inj.resets(1)),
                double(run.elapsed()) / double(hal::kSecond));
}

void soak(const SoakConfig& config)
{
    SoakRun run(config);
    SCOPED_TRACE(run.describe());
    ASSERT_TRUE(run.ready());
    bool finished = run.run();
    print_figures(run);
    ASSERT_TRUE(finished) << "hang: the streams did not finish; last faults:\n" << run.injector().recent();
    EXPECT_EQ(run.machine().problems(), "") << "first at " << run.injector().first_problem_at() << " ns after:\n"
                                            << run.injector().recent();
    EXPECT_EQ(run.injector().failed_resets(), 0u);
    EXPECT_EQ(run.ledger().duplicates(), 0u) << run.ledger().first_duplicate() << "; faults up to "
                                             << run.injector().first_problem_at() << " ns:\n"
                                             << run.injector().recent();
    expect_completed_exactly_once(run);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "left to right" : "right to left");
        expect_delivered_intact(run, i);
        expect_transmit_counters(run, i);
        expect_receive_counters(run, 1 - i);
        expect_clean_tail(run, 1 - i);
    }
}

class ExchangeSoak : public testing::TestWithParam<SoakCase> {};

TEST_P(ExchangeSoak, SurvivesRandomFaultsWithEveryInvariantKept)
{
    soak(SoakConfig{.seed = GetParam().seed, .byte_wide = GetParam().byte_wide});
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExchangeSoak,
                         testing::Values(SoakCase{false, 1}, SoakCase{false, 2}, SoakCase{false, 3},
                                         SoakCase{false, 4}, SoakCase{true, 1}, SoakCase{true, 2},
                                         SoakCase{true, 3}, SoakCase{true, 4}),
                         case_name);

} // namespace
} // namespace vornix::soak
