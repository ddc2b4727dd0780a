// Every schedule of every path: the interrupt's event right after each of
// the path's port accesses, and on a period processor also where each
// charge of its code ends, on a fresh machine each time.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/explore/explore_run.h"
#include "host/explore/explorer.h"

namespace vornix::explore {

namespace {

const cpu::Profile& profile(const std::string& name)
{
    const cpu::Profile* p = cpu::find_profile(name);
    EXPECT_NE(p, nullptr) << name;
    return p != nullptr ? *p : cpu::ideal_profile();
}

// One path, one of its events, one processor: a test each, so that the
// long ones (a send behind a frame on the wire, with charges) run side by
// side. Printed by name, not by its bytes.
struct Case {
    Path path;
    Event event;
    std::string processor;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.path.name << ", " << event_name(c.event) << ", " << c.processor; }

// The ideal processor, and the fastest period one: the end of a frame a
// send starts falls inside the deferred work after it only there.
std::vector<Case> every_case()
{
    std::vector<Case> cases;
    for (const char* processor : {"ideal", "pentium-90"}) {
        for (const Path& path : standard_paths()) {
            for (Event event : path.events) {
                cases.push_back({path, event, processor});
            }
        }
    }
    return cases;
}

class EveryPath : public ::testing::TestWithParam<Case> {};

TEST_P(EveryPath, EverySchedulePasses)
{
    const auto& [path, event, processor] = GetParam();
    const cpu::Profile& cpu = profile(processor);
    Outcome o = explore(path, event, cpu);
    for (const std::string& f : o.failures) {
        ADD_FAILURE() << f;
    }
    EXPECT_EQ(o.failed, 0u);
    EXPECT_EQ(o.schedules, o.accesses + o.charges);
    EXPECT_EQ(o.taken + o.lost, o.schedules);
    // Every path touches the card: one that does not explores nothing.
    EXPECT_GT(o.accesses, 0u);
    // Code costs time, and its charges are points, only off the ideal processor.
    EXPECT_EQ(o.charges == 0, cpu.ideal());
    // Outside a reset the card stays unmasked and running: every event interrupts.
    if (path.id != "reset") {
        EXPECT_EQ(o.taken, o.schedules);
    }
    std::printf("%-20s %-22s %-10s %4llu accesses, %4llu charges, %4llu schedules: %llu taken, %llu lost\n",
                path.id.c_str(), event_name(event), cpu.name.c_str(), (unsigned long long)o.accesses,
                (unsigned long long)o.charges, (unsigned long long)o.schedules, (unsigned long long)o.taken,
                (unsigned long long)o.lost);
}

std::string case_id(const ::testing::TestParamInfo<Case>& info)
{
    const Case& c = info.param;
    std::string id = c.path.id + (c.event == Event::FrameArrives ? "_frame_" : "_transmission_") + c.processor;
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

INSTANTIATE_TEST_SUITE_P(Paths, EveryPath, ::testing::ValuesIn(every_case()), case_id);

// The explorer itself: a sequence that selects page 1 with the card
// unmasked, as no driver routine may, is caught at every access that leaves
// page 1 selected (the ISR's IMR write lands on MAR7), and at no other.
TEST(Explorer, FindsAnUnsynchronisedPageOneWindow)
{
    Path bad{"bad", "page 1 without synchronisation", false, false, {Event::FrameArrives}, [](explore::Run& r) {
                 hal::PortBus& bus = r.machine().bus();
                 uint32_t base = r.board().config().io_base;
                 bus.write8(base + board::reg::CR, 0x62);
                 for (uint32_t offset = board::reg::MAR0; offset <= board::reg::MAR0 + 7; offset++) {
                     bus.write8(base + offset, 0xFF);
                 }
                 bus.write8(base + board::reg::CR, 0x22);
                 return 0u;
             }};
    Outcome o = explore(bad, Event::FrameArrives);
    EXPECT_EQ(o.schedules, 10u);
    // After the first nine accesses page 1 is selected.
    EXPECT_EQ(o.failed, 9u);
    ASSERT_FALSE(o.failures.empty());
    EXPECT_NE(o.failures[0].find("page 1"), std::string::npos) << o.failures[0];
}

// A path that never touches the card has no schedule: that is no pass.
TEST(Explorer, APathWithoutPortAccessesFails)
{
    Path stored{"stored", "set lookahead (stored in the record only)", false, false, {Event::FrameArrives},
                [](explore::Run& r) {
                    const Bytes lookahead{128, 0, 0, 0};
                    return uint32_t(r.set(OID_GEN_CURRENT_LOOKAHEAD, lookahead));
                }};
    Outcome o = explore(stored, Event::FrameArrives);
    EXPECT_EQ(o.accesses, 0u);
    EXPECT_FALSE(o.passed());
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_NE(o.failures[0].find("no port access"), std::string::npos) << o.failures[0];
}

Path reset_path()
{
    for (const Path& p : standard_paths()) {
        if (p.id == "reset") {
            return p;
        }
    }
    ADD_FAILURE() << "no reset path";
    return {};
}

// Frames that arrive while a reset has the controller stopped or in
// loopback are lost to the station; only after its last access, with the
// transmitter back on the wire, is one taken.
TEST(Explorer, AResetTakesAFrameOnlyAfterItsLastAccess)
{
    Outcome frame = explore(reset_path(), Event::FrameArrives);
    EXPECT_EQ(frame.failed, 0u);
    EXPECT_EQ(frame.taken_after, std::vector<uint64_t>{frame.accesses});
    EXPECT_EQ(frame.lost, frame.schedules - 1);
}

// On a processor whose code costs time the interrupt can also be taken
// where the wrapper's call into the reset ends and where the code before
// its first access ends: the controller still runs, the frame is stored,
// and the reset then sets the ring up afresh, dropping it unindicated. The
// other end is as on ideal: taken after the last access and at the
// handler's return.
TEST(Explorer, OnAPeriodProcessorAResetDropsAFrameStoredBeforeItsFirstAccess)
{
    Path reset = reset_path();
    Outcome frame = explore(reset, Event::FrameArrives, profile("486dx2-66"));
    for (const std::string& f : frame.failures) {
        ADD_FAILURE() << f;
    }
    EXPECT_EQ(frame.taken_after, (std::vector<uint64_t>{1, 2, frame.schedules - 1, frame.schedules}));
    // Those two are dropped: the run ends with nothing indicated.
    explore::Run r(reset, false, profile("486dx2-66"));
    ASSERT_TRUE(r.ready());
    r.run_path(reset, {Event::FrameArrives, 1});
    EXPECT_TRUE(r.event_taken());
    EXPECT_EQ(r.isr_runs_in_path(), 1u);
    EXPECT_TRUE(r.settle());
    EXPECT_TRUE(r.protocol().indications.empty());
    EXPECT_EQ(r.problems(), "");
}

// A reset that begins with a frame on the wire: its stop lets the frame
// finish, within the wait for RST, so that end is no event to place. Its
// interrupt runs inside the reset (page 0 selected, which the machine
// checks), the setup acknowledges what it reported, and the deferred
// handler after the reset finds nothing to serve: no completion without an
// active slot is logged.
TEST(Explorer, AResetLetsTheFrameOnTheWireFinishInsideIt)
{
    Path reset = reset_path();
    explore::Run r(reset, true);
    ASSERT_TRUE(r.ready());
    ASSERT_TRUE(r.board().transmitting());
    EXPECT_EQ(r.run_path(reset, {Event::FrameArrives, 0}), uint32_t(NDIS_STATUS_SUCCESS));
    EXPECT_EQ(r.isr_runs_in_path(), 1u);
    EXPECT_EQ(r.board().transmitted().size(), 1u);
    EXPECT_TRUE(r.settle());
    EXPECT_EQ(r.adapter().ActiveSlot, -1);
    EXPECT_EQ(r.adapter().PendingInterrupts & 0x3F, 0);
    EXPECT_EQ(r.problems(), "");
}

} // namespace
} // namespace vornix::explore
