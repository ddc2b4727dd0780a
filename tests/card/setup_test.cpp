// Programming the controller from the record, stopping it and resetting it.
#include <array>
#include <vector>

#include "tests/card/card_machine.h"
#include "tests/card/expected_access.h"

namespace vornix::test {
namespace {

// Six different bytes, so a PAR register loaded from the wrong index shows up as a mismatch.
const std::array<UCHAR, 6> kStation{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// One bit per byte, a different one in each, so a swapped pair of MAR registers shows. No byte is
// 0xFF, which keeps the hash distinct from the all-ones pattern of the multicast cases.
const std::array<UCHAR, 8> kHash{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

// A record laid out as registration leaves it for 16 KB at 0x4000.
class CardSetupTest : public CardMachine {
protected:
    // Ring pages are 256 bytes, so 16 KB at 0x4000 covers pages 0x40 to 0x7F and RingStopPage 0x80
    // is one past the end. CardSetup() is left to the tests, since some of them need a fault or a
    // filter in place before it runs.
    void SetUp() override
    {
        place();
        record_.RingFirstPage = 0x4C;
        record_.RingStopPage = 0x80;
        record_.InterruptMask = IMR_DRIVER_MASK;
        record_.ReceiveConfig = RCR_AB | RCR_AM;
        std::copy(kStation.begin(), kStation.end(), record_.StationAddress);
        std::copy(kHash.begin(), kHash.end(), record_.MulticastHash);
        // These two values are ones a successful setup has to replace: the flag becomes FALSE and
        // ReadPage becomes 0x4D. A refused setup must leave ReadPage at 0x60.
        record_.OverflowInProgress = TRUE;
        record_.ReadPage = 0x60;
    }

    // The qualifier is needed: inside the class the plain name finds this one-argument member,
    // which hides the namespace function.
    void expect_trace(const std::vector<Expected>& expected) { test::expect_trace(trace(), expected); }

    // Changes the controller's page-1 registers behind the record's back.
    void scribble_page1(uint8_t value)
    {
        // PAR and MAR answer while CR selects page 1. The two loops step over CURR, which lies
        // between them, so the ring position is not disturbed.
        m_.bus().write8(io_base_ + NIC_CR, CR_PAGE1_START_ABORT);
        for (uint32_t offset = NIC_PAR0; offset <= NIC_PAR0 + 5; offset++) {
            m_.bus().write8(io_base_ + offset, value);
        }
        for (uint32_t offset = NIC_MAR0; offset <= NIC_MAR0 + 7; offset++) {
            m_.bus().write8(io_base_ + offset, value);
        }
        // Back to page 0, where code that follows expects to find the ordinary registers.
        m_.bus().write8(io_base_ + NIC_CR, CR_START_ABORT);
    }

    // Both helpers copy the board's own state instead of reading ports, so no page has to be
    // selected first.
    std::vector<UCHAR> mar() { return {board().registers().mar.begin(), board().registers().mar.end()}; }
    std::vector<UCHAR> par() { return {board().registers().par.begin(), board().registers().par.end()}; }
};

// The trace pins the order as well as the values. The controller is stopped and its command read
// back before anything else is written, the page-0 registers follow, then page 1, and the start
// command comes last, when the ring and the address are in place.
TEST_F(CardSetupTest, LoadsEveryRegisterFromTheRecordAndStartsInLoopback)
{
    begin_trace();
    ASSERT_EQ(CardSetup(&record_), TRUE);

    // RCR 0x0C is RCR_AB | RCR_AM from the record. BNRY and PSTART both take RingFirstPage, 0x4C,
    // and PSTOP takes RingStopPage. CR 0x61 is the stop command 0x21 with page 1 selected.
    std::vector<Expected> expected{
        W8(NIC_CR, 0x21), R8(NIC_CR), W8(NIC_DCR, 0x49), W8(NIC_RBCR1, 0), W8(NIC_RBCR0, 0), W8(NIC_RCR, 0x0C),
        W8(NIC_TCR, 0x02), W8(NIC_BNRY, 0x4C), W8(NIC_PSTART, 0x4C), W8(NIC_PSTOP, 0x80), W8(NIC_ISR, 0xFF),
        W8(NIC_IMR, 0x1B), W8(NIC_CR, 0x61)};
    for (uint32_t i = 0; i < 6; i++) {
        expected.push_back(W8(NIC_PAR0 + i, kStation[i]));
    }
    for (uint32_t i = 0; i < 8; i++) {
        expected.push_back(W8(NIC_MAR0 + i, kHash[i]));
    }
    // CURR is one page past BNRY, 0x4C + 1 = 0x4D, which is the empty ring. CR goes back to page 0
    // while still stopped (0x21) and only then starts (0x22).
    expected.insert(expected.end(), {W8(NIC_CURR, 0x4D), W8(NIC_CR, 0x21), W8(NIC_CR, 0x22)});
    expect_trace(expected);

    // The page-1 writes reached PAR, MAR and CURR, not the page-0 registers
    // at the same offsets.
    const board::Dp8390State& r = board().registers();
    EXPECT_EQ(par(), std::vector<UCHAR>(kStation.begin(), kStation.end()));
    EXPECT_EQ(mar(), std::vector<UCHAR>(kHash.begin(), kHash.end()));
    EXPECT_EQ(r.curr, 0x4D);
    EXPECT_EQ(r.bnry, 0x4C);
    EXPECT_EQ(r.rcr, 0x0C);
    // Setup ends in loopback. Going on the wire takes a later write of TCR_NORMAL, which the reset
    // test looks for.
    EXPECT_EQ(r.tcr, TCR_LOOPBACK);
    EXPECT_EQ(r.dcr, DCR_WORD_WIDE);
    EXPECT_EQ(r.imr, IMR_DRIVER_MASK);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.page, 0);
    EXPECT_EQ(record_.ReadPage, 0x4D);
    EXPECT_EQ(record_.WritePage, 0x4D);
    EXPECT_EQ(record_.OverflowInProgress, FALSE);
    EXPECT_EQ(m_.problems(), "");
}

struct FilterCase {
    const char* name;
    UINT filter;
    bool all_ones;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class MulticastRegisters : public CardSetupTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(MulticastRegisters, FollowOnlyTheAllMulticastBit)
{
    // The filter has to be in the record before the call, because CardSetup() is what loads MAR.
    record_.PacketFilter = GetParam().filter;
    ASSERT_EQ(CardSetup(&record_), TRUE);
    EXPECT_EQ(mar(), GetParam().all_ones ? std::vector<UCHAR>(8, 0xFF) : std::vector<UCHAR>(kHash.begin(), kHash.end()));
    EXPECT_EQ(m_.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Filters, MulticastRegisters,
    ::testing::Values(FilterCase{"None", 0, false}, FilterCase{"AllMulticast", NDIS_PACKET_TYPE_ALL_MULTICAST, true},
                      FilterCase{"PromiscuousAlone", NDIS_PACKET_TYPE_PROMISCUOUS, true},
                      FilterCase{"Both", NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS, true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

struct ReadBackCase {
    const char* name;
    uint8_t cr;
    BOOLEAN accepted;
};

void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

class CommandReadBack : public CardSetupTest, public ::testing::WithParamInterface<ReadBackCase> {};

// Both bits of 0x21 must read back as set, and others may be set too: 0x23 and 0x61 pass, 0x20
// lacks STP and 0x01 lacks RD2. 0xFF contains both bits and is still refused, so a mask test alone
// is not enough.
TEST_P(CommandReadBack, NeedsRd2AndStpFromAControllerThatAnswers)
{
    board().faults().force_cr(GetParam().cr);
    begin_trace();

    EXPECT_EQ(CardSetup(&record_), GetParam().accepted);

    if (!GetParam().accepted) {
        // After a refusal the trace ends with the read back: no configuration register has been
        // touched.
        expect_trace({W8(NIC_CR, 0x21), R8(NIC_CR)});
        EXPECT_EQ(record_.ReadPage, 0x60) << "the record is untouched too";
    }
    EXPECT_EQ(m_.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Values, CommandReadBack,
                         ::testing::Values(ReadBackCase{"Stopped21", 0x21, TRUE}, ReadBackCase{"StillStarted23", 0x23, TRUE},
                                           ReadBackCase{"Page1_61", 0x61, TRUE}, ReadBackCase{"NoStp20", 0x20, FALSE},
                                           ReadBackCase{"NoRd2_01", 0x01, FALSE},
                                           // An empty slot: the bus floats to all ones.
                                           ReadBackCase{"FloatingFF", 0xFF, FALSE}),
                         [](const ::testing::TestParamInfo<ReadBackCase>& info) { return std::string(info.param.name); });

// ---- Stop ----------------------------------------------------------------------------------

struct StopCase {
    const char* name;
    bool rst_suppressed;
    // How many times ISR is polled for RST before the stop goes on.
    size_t isr_reads;
    // Time on the test clock that the polling has to take, to the microsecond.
    uint64_t paused_us;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class CardStopTest : public CardSetupTest, public ::testing::WithParamInterface<StopCase> {};

// The stop clears the remote byte count, polls ISR for RST, then selects loopback and starts the
// controller again. The wait is bounded, so a controller that never raises RST gets the same last
// two writes as one that does.
TEST_P(CardStopTest, LeavesTheControllerStartedInLoopbackWithImrAsItWas)
{
    const StopCase& c = GetParam();
    ASSERT_EQ(CardSetup(&record_), TRUE);
    // Set after the setup, so the fault applies to the stop under test.
    board().faults().suppress_rst(c.rst_suppressed);
    begin_trace();
    uint64_t start = now_us();

    CardStop(&record_);

    std::vector<Expected> expected{W8(NIC_CR, 0x21), W8(NIC_RBCR1, 0), W8(NIC_RBCR0, 0)};
    expected.insert(expected.end(), c.isr_reads, R8(NIC_ISR));
    expected.insert(expected.end(), {W8(NIC_TCR, 0x02), W8(NIC_CR, 0x22)});
    expect_trace(expected);
    EXPECT_EQ(now_us() - start, c.paused_us);
    EXPECT_FALSE(board().stopped());
    EXPECT_TRUE(board().loopback());
    // The expected trace holds no write to IMR, so the mask is still the one that setup loaded.
    EXPECT_EQ(board().registers().imr, IMR_DRIVER_MASK);
    EXPECT_EQ(m_.problems(), "");
}

// With RST already set, one read is enough and no time passes. When it never comes, a pause
// follows each read, the last one included, so the time is the full product of reads and pause.
INSTANTIATE_TEST_SUITE_P(Rst, CardStopTest,
                         ::testing::Values(StopCase{"AlreadySet", false, 1, 0},
                                           StopCase{"NeverSet", true, STOP_RST_WAIT_READS,
                                                    STOP_RST_WAIT_READS * STOP_RST_WAIT_PAUSE_US}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// ---- Reset ---------------------------------------------------------------------------------

TEST_F(CardSetupTest, ResetReloadsTheControllerFromTheRecordAndGoesBackOnTheWire)
{
    record_.PacketFilter = NDIS_PACKET_TYPE_DIRECTED;
    ASSERT_EQ(CardSetup(&record_), TRUE);
    // PAR and MAR now differ from the record, so the matches below can come only from a reload.
    scribble_page1(0xFF);
    begin_trace();
    uint64_t start = now_us();

    EXPECT_EQ(CardReset(&record_), TRUE);

    EXPECT_EQ(par(), std::vector<UCHAR>(kStation.begin(), kStation.end()));
    EXPECT_EQ(mar(), std::vector<UCHAR>(kHash.begin(), kHash.end()));
    EXPECT_EQ(board().registers().curr, 0x4D) << "the ring starts empty again";
    ASSERT_FALSE(trace().empty());
    // Leaving loopback is the very last access, after the registers have been reloaded.
    EXPECT_TRUE(trace().back().write && trace().back().offset == NIC_TCR && trace().back().value == TCR_NORMAL);
    EXPECT_FALSE(board().loopback());
    EXPECT_FALSE(board().stopped());
    // The settle time is the whole duration: any further wait inside the reset would fail here.
    EXPECT_EQ(now_us() - start, uint64_t{CONTROLLER_SETTLE_US});
    EXPECT_TRUE(error_log().empty());
    EXPECT_EQ(m_.problems(), "");
}

TEST_F(CardSetupTest, ResetWhoseSetupFailsLogsOnceAndStaysOffTheWire)
{
    ASSERT_EQ(CardSetup(&record_), TRUE);
    // The first setup has to succeed, so the fault comes after it. 0x20 lacks STP, which makes the
    // setup inside the reset give up.
    board().faults().force_cr(0x20);
    begin_trace();

    EXPECT_EQ(CardReset(&record_), FALSE);

    ASSERT_EQ(error_log().size(), 1u);
    EXPECT_EQ(error_log().entries()[0].code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    EXPECT_EQ(error_log().entries()[0].values, (std::vector<ULONG>{0, 1}));
    for (const hal::TraceRecord& r : trace()) {
        EXPECT_FALSE(r.write && r.offset == NIC_TCR && r.value == TCR_NORMAL) << "transmitter released";
    }
    // Loopback was on after the first setup, and the loop above has shown that no write released
    // it.
    EXPECT_TRUE(board().loopback());
    EXPECT_EQ(m_.problems(), "");
}

} // namespace
} // namespace vornix::test
