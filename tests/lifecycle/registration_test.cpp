// Registration: the memory layout, the order that ends on the wire, and
// every failure giving back what it took.
#include <optional>
#include <string>
#include <vector>

#include "tests/lifecycle/lifecycle_machine.h"

namespace vornix::test {
namespace {

using Registration = LifecycleMachine;

// Initializes one default board and follows the result from the record through the wrapper to the
// controller's registers, where the page values must match the addresses in the record.
TEST_F(Registration, LaysOutSlotsAndRingAndLetsTheTransmitterOutLast)
{
    size_t i = add();
    ASSERT_EQ(m_.initialize(i), NDIS_STATUS_SUCCESS) << log(i).format();
    PADAPTER r = record(i);

    // Twelve slots from 0x4000, the ring after them up to 0x8000.
    EXPECT_EQ(r->TransmitSlotCount, 12u);
    EXPECT_EQ(r->TransmitAreaAddress, 0x4000u);
    EXPECT_EQ(r->TransmitPage, 0x40);
    // 12 slots of 256 bytes take 0xC00, so the ring starts at 0x4C00. A page number is the address
    // divided by 256, hence 0x4C here and 0x80 for the end at 0x8000.
    EXPECT_EQ(r->RingStartAddress, 0x4000u + 12 * 256);
    EXPECT_EQ(r->RingFirstPage, 0x4C);
    EXPECT_EQ(r->RingEndAddress, 0x8000u);
    EXPECT_EQ(r->RingStopPage, 0x80);
    EXPECT_EQ(r->ActiveSlot, -1);
    for (UINT s = 0; s < 12; s++) {
        EXPECT_EQ(r->SlotState[s], SLOT_EMPTY);
    }
    EXPECT_EQ(r->ReceiveConfig, 0);
    EXPECT_EQ(r->InterruptMask, IMR_DRIVER_MASK);
    EXPECT_EQ(r->LookaheadLimit, 238u);
    EXPECT_EQ(adapter_list(), std::vector<PADAPTER>{r});
    EXPECT_EQ(r->NextAdapter, nullptr);

    const ndis::Attributes& attributes = m_.adapter(i).attributes();
    EXPECT_TRUE(attributes.set);
    // The context given to the wrapper is the record itself, which is what record() relies on when
    // it casts it back.
    EXPECT_EQ(attributes.context, r);
    EXPECT_FALSE(attributes.bus_master);
    ASSERT_EQ(live_blocks(), 1u);
    EXPECT_EQ(m_.wrapper().memory().live()[0].length, sizeof(ADAPTER));

    // The controller as setup left it, then TCR 0x00 as the very last write.
    const board::Dp8390State& nic = m_.board(i).registers();
    EXPECT_EQ(nic.pstart, 0x4C);
    EXPECT_EQ(nic.pstop, 0x80);
    EXPECT_EQ(nic.bnry, 0x4C);
    // The current page is one past the boundary page. Setup leaves the two apart because equal
    // values would not describe an empty ring.
    EXPECT_EQ(nic.curr, 0x4D);
    EXPECT_EQ(nic.rcr, 0x00);
    EXPECT_EQ(nic.imr, IMR_DRIVER_MASK);
    EXPECT_EQ(nic.mar, (std::array<uint8_t, 8>{}));
    EXPECT_TRUE(std::equal(nic.par.begin(), nic.par.end(), r->StationAddress));
    // Writing TCR_NORMAL ends loopback, so it has to come after all other setup; any later write
    // would fail this check.
    EXPECT_EQ(probe(i).last_write(), std::make_pair(static_cast<int>(NIC_TCR), uint8_t{TCR_NORMAL}));
    EXPECT_FALSE(m_.board(i).stopped());
    EXPECT_FALSE(m_.board(i).loopback());
    EXPECT_EQ(m_.problems(), "");
}

// ---- Failures, through VornixRegisterAdapter itself --------------------------------

struct Arrangement {
    // Bundles what a case may disturb. The arrange functions are plain function pointers and
    // cannot capture the fixture, so its parts are handed to them by reference.
    machine::Machine& m;
    board::Board& board;
    PortProbe& probe;
};

// One way for registration to fail. fitting alters the board before it is added, arrange injects
// faults once it exists, and the remaining members say how far registration came: whether
// attributes were set, whether a port was touched and which command was written last. An empty
// last_command skips that check.
struct FailureCase {
    const char* name;
    void (*fitting)(machine::AdapterSpec&);
    void (*arrange)(Arrangement&);
    UINT slot_count;
    BOOLEAN config_error;
    NDIS_STATUS status;
    std::vector<ndis::ErrorLogEntry> log;
    bool attributes_set;
    bool ports_touched;
    std::optional<uint8_t> last_command;  // exit B stops the controller
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

void AnyBoard(machine::AdapterSpec&) {}
void Nothing(Arrangement&) {}

class RegisterFailure : public LifecycleMachine, public ::testing::WithParamInterface<FailureCase> {};

// Calls VornixRegisterAdapter directly, with one adapter already running, so that the list is not
// empty and a wrong unlink would show in it.
TEST_P(RegisterFailure, GivesBackWhatItTookAndLeavesTheListAsItWas)
{
    const FailureCase& c = GetParam();
    size_t first = add_isa(0x360, 7);
    ASSERT_EQ(m_.initialize(first), NDIS_STATUS_SUCCESS);
    machine::AdapterSpec fitted;
    fitted.board.io_base = 0x320;
    fitted.irq = 4;
    // Runs after the port and interrupt are set, so a case can change the board further, and
    // before add() builds it.
    c.fitting(fitted);
    size_t i = add(fitted);
    Arrangement arrangement{m_, m_.board(i), probe(i)};
    c.arrange(arrangement);

    // The record as the initialize handler hands it over.
    ADAPTER r{};
    r.AdapterHandle = m_.adapter(i).handle();
    r.TransmitSlotCount = c.slot_count;
    r.IoPortBase = 0x320;
    r.InterruptLevel = 4;
    r.ConfigOptionValue = 0x21;
    r.MulticastListLimit = 8;
    r.LookaheadLimit = 238;
    // Taken just before the call, so only frees made by registration itself would change the
    // count.
    uint64_t frees = m_.wrapper().memory().frees();

    // The last argument is the value logged with a configuration error, so 0x1234 appears in that
    // case's expected entry and in no other.
    EXPECT_EQ(VornixRegisterAdapter(&r, c.config_error, 0x1234), c.status);

    // Checked with ASSERT because the loop below indexes the actual log by the expected size.
    ASSERT_EQ(log(i).size(), c.log.size()) << log(i).format();
    for (size_t e = 0; e < c.log.size(); e++) {
        EXPECT_EQ(log(i).entries()[e].code, c.log[e].code);
        EXPECT_EQ(log(i).entries()[e].values, c.log[e].values);
    }
    EXPECT_EQ(m_.adapter(i).attributes().set, c.attributes_set);
    EXPECT_EQ(probe(i).total() != 0, c.ports_touched);
    if (c.last_command) {
        // On the cases that got as far as setup, the last write must be the stop command, with the
        // board still in loopback.
        EXPECT_EQ(probe(i).last_write(), std::make_pair(static_cast<int>(NIC_CR), *c.last_command));
        EXPECT_TRUE(m_.board(i).loopback()) << "the transmitter was let onto the wire";
    }
    expect_nothing_held(i);
    EXPECT_EQ(adapter_list(), std::vector<PADAPTER>{record(first)});
    EXPECT_EQ(m_.wrapper().memory().frees(), frees) << "the record is not registration's to free";
    EXPECT_TRUE(log(first).empty());
    EXPECT_EQ(m_.problems(), "");
}

const ndis::ErrorLogEntry kNotFound{NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, {}};

// The rows follow the order of the steps. The first one sets the configuration error as well, yet
// expects NDIS_STATUS_RESOURCES and an empty log, so the slot count is checked before that error
// is reported. In RamHole the first range ends at 0x6100 and the next begins at 0x6104, a gap of
// four bytes.
INSTANTIATE_TEST_SUITE_P(
    Steps, RegisterFailure,
    ::testing::Values(
        FailureCase{"SlotCountAbove12", AnyBoard, Nothing, 13, TRUE, NDIS_STATUS_RESOURCES, {}, false, false, {}},
        FailureCase{"ConfigurationError", AnyBoard, Nothing, 12, TRUE, NDIS_STATUS_FAILURE,
                    {{NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, {0x1234}}}, false, false, {}},
        FailureCase{"PortsRefused", AnyBoard,
                    [](Arrangement& a) { a.m.wrapper().fault_plan().port_claims = NDIS_STATUS_RESOURCE_CONFLICT; }, 12,
                    FALSE, NDIS_STATUS_RESOURCE_CONFLICT, {}, true, false, {}},
        // Exit A: before the adapter joins the list.
        FailureCase{"CardMissing", AnyBoard, [](Arrangement& a) { a.board.faults().remove_card(); }, 12, FALSE,
                    NDIS_STATUS_ADAPTER_NOT_FOUND, {kNotFound}, true, true, {}},
        FailureCase{"RamHole", [](machine::AdapterSpec& s) { s.board.ram = {{0x4000, 0x2100}, {0x6104, 0x1EFC}}; },
                    Nothing, 12, FALSE, NDIS_STATUS_ADAPTER_NOT_FOUND, {kNotFound}, true, true, {}},
        // Sixteen pages cannot hold twelve slots and a ring for one full frame.
        FailureCase{"MemoryTooSmallForTheRing", [](machine::AdapterSpec& s) { s.board.ram = {{0x4000, 0x1000}}; },
                    Nothing, 12, FALSE, NDIS_STATUS_ADAPTER_NOT_FOUND, {kNotFound}, true, true, {}},
        // Exit B: the controller fails its setup after the PROM was read.
        FailureCase{"SetupFails", AnyBoard,
                    [](Arrangement& a) {
                        // Copies the board's address because the Arrangement reference may not be
                        // used once arrange has returned, while the callback fires later, during
                        // registration.
                        board::Board* b = &a.board;
                        a.probe.on_write = [b](uint32_t offset, uint8_t value) {
                            // The fault starts only when the data configuration register is
                            // written with DCR_PROM_READ, so the earlier steps still see a working
                            // card and registration fails late.
                            if (offset == NIC_DCR && value == DCR_PROM_READ) {
                                b->faults().force_cr(0x20);
                            }
                        };
                    },
                    12, FALSE, NDIS_STATUS_ADAPTER_NOT_FOUND, {kNotFound}, true, true, CR_STOP_NO_DMA},
        FailureCase{"InterruptRefused", AnyBoard,
                    [](Arrangement& a) {
                        a.m.wrapper().fault_plan().interrupt_connect = NDIS_STATUS_RESOURCE_CONFLICT;
                    },
                    12, FALSE, NDIS_STATUS_RESOURCE_CONFLICT, {{NDIS_ERROR_CODE_INTERRUPT_CONNECT, {}}}, true, true,
                    CR_STOP_NO_DMA}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- Failures as the wrapper sees them -------------------------------------------------

TEST_F(Registration, LateFailureFailsInitializeAndFreesTheRecord)
{
    size_t i = add();
    m_.wrapper().fault_plan().interrupt_connect = NDIS_STATUS_RESOURCE_CONFLICT;

    // Registration returns the conflict as it came, as the InterruptRefused case shows, but the
    // initialize handler turns it into NDIS_STATUS_FAILURE.
    EXPECT_EQ(m_.initialize(i), NDIS_STATUS_FAILURE);

    EXPECT_EQ(log(i).count(NDIS_ERROR_CODE_INTERRUPT_CONNECT), 1u);
    expect_nothing_held(i);
    EXPECT_TRUE(adapter_list().empty());
    // Here the record came from the handler's own allocation, so the handler must free it once
    // registration has failed.
    EXPECT_EQ(live_blocks(), 0u);
    EXPECT_TRUE(m_.board(i).stopped());
    EXPECT_EQ(m_.problems(), "");
}

struct PlatformCase {
    const char* name;
    void (*arrange)(ndis::WrapperFaultPlan&);
    NDIS_STATUS status;
};

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

class PlatformRefusal : public LifecycleMachine, public ::testing::WithParamInterface<PlatformCase> {};

// Unlike a registration failure, a refusal by these wrapper calls is passed on unchanged.
// NDIS_STATUS_RESOURCE_CONFLICT makes that visible, since it differs from the handler's general
// NDIS_STATUS_FAILURE.
TEST_P(PlatformRefusal, IsReturnedAsItCameWithNothingLeft)
{
    size_t i = add();
    GetParam().arrange(m_.wrapper().fault_plan());

    EXPECT_EQ(m_.initialize(i), GetParam().status);

    EXPECT_EQ(live_blocks(), 0u);
    // Both refusals come before the card is used, so no port access is allowed.
    EXPECT_EQ(probe(i).total(), 0u);
    EXPECT_TRUE(log(i).empty());
    EXPECT_EQ(m_.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PlatformRefusal,
    ::testing::Values(PlatformCase{"Allocation", [](ndis::WrapperFaultPlan& p) { p.fail_allocation(1); },
                                   NDIS_STATUS_RESOURCES},
                      PlatformCase{"OpenConfiguration",
                                   [](ndis::WrapperFaultPlan& p) { p.open_configuration = NDIS_STATUS_RESOURCE_CONFLICT; },
                                   NDIS_STATUS_RESOURCE_CONFLICT}),
    [](const ::testing::TestParamInfo<PlatformCase>& info) { return std::string(info.param.name); });

TEST_F(Registration, TwentyPagesAreEnoughForSlotsAndRing)
{
    machine::AdapterSpec fitted;
    // 0x1400 bytes are 20 pages and end at 0x5400. The slots take 12 of them, which leaves the
    // ring 8, from page 0x4C up to the stop page 0x54; the 16-page case above leaves 4 and is
    // refused.
    fitted.board.ram = {{0x4000, 0x1400}};
    size_t i = add(fitted);

    ASSERT_EQ(m_.initialize(i), NDIS_STATUS_SUCCESS) << log(i).format();

    EXPECT_EQ(record(i)->RingFirstPage, 0x4C);
    EXPECT_EQ(record(i)->RingStopPage, 0x54);
    EXPECT_EQ(m_.problems(), "");
}

} // namespace
} // namespace vornix::test
