// The processor in the machine: code takes time on every period profile,
// the driver's register sequences stay exactly as they are, every
// nanosecond is accounted to a kind of work, and an interrupt raised while
// code runs is taken where that code's charge ends.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "host/machine/machine.h"
#include "protocols/recording_protocol.h"

namespace vornix {
namespace {

struct Outcome {
    std::vector<std::tuple<uint32_t, int, bool, int, uint16_t>> accesses;  // port, page, write, width, value
    hal::Nanoseconds end = 0;
    cpu::Load load;
    uint64_t interrupts = 0;
    uint64_t isr_runs = 0;
    hal::Nanoseconds median_latency = 0;
    std::string problems;
};

// Bring-up, a frame sent, a frame received: what `vornix trace --frame` shows.
Outcome bring_up_send_and_receive(const cpu::Profile& profile)
{
    protocols::RecordingProtocol protocol;
    machine::Machine m;
    m.processor().set_profile(profile);
    size_t i = m.add_adapter();
    m.bus().set_trace(true);
    Outcome r;
    if (m.load_driver() != STATUS_SUCCESS || m.initialize(i) != NDIS_STATUS_SUCCESS || !protocol.bind(m, i)) {
        r.problems = "did not come up";
        return r;
    }
    protocol.send(std::vector<uint8_t>(300, 0x5A));
    m.run_until_idle(hal::kSecond);
    net::Segment::StationId peer = m.segment().attach("peer", {});
    std::vector<uint8_t> incoming(700, 0x42);
    const board::MacAddress station = m.board(i).config().station_address;
    std::copy(station.begin(), station.end(), incoming.begin());
    m.segment().transmit(peer, incoming);
    m.run_until_idle(hal::kSecond);
    for (const hal::TraceRecord& t : m.bus().trace()) {
        r.accesses.emplace_back(t.port, t.page, t.write, t.width, t.value);
    }
    r.end = m.clock().now();
    r.load = m.processor().load();
    r.interrupts = m.processor().latency().count();
    r.isr_runs = m.wrapper().interrupts().stats().isr_runs;
    r.median_latency = m.processor().latency().median();
    r.problems = m.problems();
    if (protocol.indications().size() != 1) {
        r.problems += "the frame was not indicated";
    }
    return r;
}

TEST(ProcessorInTheMachine, RegisterSequencesStayAsTheyAreOnlyTheirTimesMove)
{
    Outcome ideal = bring_up_send_and_receive(cpu::ideal_profile());
    ASSERT_EQ(ideal.problems, "");
    hal::Nanoseconds previous_end = 0;
    // Slowest first.
    for (const char* name : {"486dx-33", "486dx2-66", "pentium-90"}) {
        SCOPED_TRACE(name);
        Outcome r = bring_up_send_and_receive(*cpu::find_profile(name));
        ASSERT_EQ(r.problems, "");
        EXPECT_EQ(r.accesses, ideal.accesses);
        EXPECT_GT(r.end, ideal.end);
        if (previous_end != 0) {
            EXPECT_LT(r.end, previous_end);
        }
        previous_end = r.end;
        EXPECT_GT(r.load.of(cpu::Kind::Interrupt), 0u);
        EXPECT_GT(r.load.of(cpu::Kind::Protocol), 0u);
        EXPECT_GT(r.median_latency, ideal.median_latency);
    }
}

TEST(ProcessorInTheMachine, EveryNanosecondIsAccountedAndEveryIsrSampled)
{
    for (const cpu::Profile& p : cpu::profiles()) {
        SCOPED_TRACE(p.name);
        Outcome r = bring_up_send_and_receive(p);
        ASSERT_EQ(r.problems, "");
        EXPECT_EQ(r.load.total(), r.end);
        EXPECT_EQ(r.interrupts, r.isr_runs);
        EXPECT_GT(r.load.of(cpu::Kind::Handlers), 0u);  // the bring-up
        EXPECT_GT(r.load.of(cpu::Kind::Deferred), 0u);
        EXPECT_GT(r.load.of(cpu::Kind::Idle), 0u);
    }
}

// A frame ends on the wire while the protocol's code runs: the interrupt
// waits for the end of that charge, and its latency runs from the line's
// rise to there plus the interrupt entry.
TEST(ProcessorInTheMachine, AnInterruptRaisedWhileCodeRunsIsTakenWhereItsChargeEnds)
{
    const cpu::Profile& dx = *cpu::find_profile("486dx-33");
    machine::Machine m;
    m.processor().set_profile(dx);
    size_t i = m.add_adapter();
    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
    ASSERT_EQ(m.initialize(i), NDIS_STATUS_SUCCESS);
    protocols::RecordingProtocol protocol;
    ASSERT_TRUE(protocol.bind(m, i));
    m.run_for(hal::kMillisecond);
    net::Segment::StationId peer = m.segment().attach("peer", {});
    std::vector<uint8_t> incoming(100, 0x42);
    const board::MacAddress station = m.board(i).config().station_address;
    std::copy(station.begin(), station.end(), incoming.begin());
    m.segment().transmit(peer, incoming);  // ends on the wire some 90 us from now

    const uint64_t before = m.wrapper().interrupts().stats().isr_runs;
    uint64_t isr_runs_when_charge_ended = 0;
    hal::Nanoseconds charge_end = 0;
    {
        cpu::Processor::Busy work(m.processor(), cpu::Kind::Protocol);
        m.processor().charge(cpu::cycles(10'000));  // 300 us
        charge_end = m.clock().now();
        isr_runs_when_charge_ended = m.wrapper().interrupts().stats().isr_runs;
    }
    EXPECT_EQ(isr_runs_when_charge_ended, before + 1);
    // The ISR ran nested in the protocol's code: from the charge's end it
    // took the entry, the ISR's own access and code, and the exit.
    EXPECT_GT(charge_end, 300 * hal::kMicrosecond);
    const cpu::LatencyHistogram& latency = m.processor().latency();
    hal::Nanoseconds entry = dx.interrupt_entry * dx.period_fs / 100 / 1'000'000 + dx.interrupt_entry_io * 750;
    EXPECT_GT(latency.max(), 150 * hal::kMicrosecond);  // the line rose well before the charge ended
    EXPECT_GT(latency.max(), entry);
    m.run_until([&] { return protocol.indications().size() == 1; }, 10 * hal::kMillisecond);
    EXPECT_EQ(protocol.indications().size(), 1u);
    EXPECT_EQ(m.problems(), "");
}

} // namespace
} // namespace vornix
