// Loading a driver and registering its handler table.
#include "fake_miniport.h"

namespace {

using namespace vornix::ndis;

// The entry point under test reads its table from here.
NDIS_MINIPORT_CHARACTERISTICS g_table;
// Length the entry point declares for g_table. It is kept apart from the table so that a row can
// shorten it by one byte, or to 0, while the table itself stays whole.
UINT g_length;

// Registers whatever g_table and g_length hold at the call, so a test must fill both before
// load_driver runs this. When the table is refused, the wrapper handle is terminated and the load
// fails. That path is why the table test expects one terminate call for a refused table and none
// for an accepted one.
NTSTATUS EntryWithTable(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    NDIS_HANDLE handle = nullptr;
    NdisInitializeWrapper(&handle, driver, path, nullptr);
    if (NdisMRegisterMiniport(handle, &g_table, g_length) == NDIS_STATUS_SUCCESS) {
        return STATUS_SUCCESS;
    }
    NdisTerminateWrapper(handle, nullptr);
    return STATUS_UNSUCCESSFUL;
}

// One change to a good table and the registration status it must bring. The table and its length
// go in by reference, so a row edits only what it is about and the rest stays valid.
struct TableCase {
    const char* name;
    void (*change)(NDIS_MINIPORT_CHARACTERISTICS&, UINT&);
    NDIS_STATUS expected;
};

// Each refusing row breaks one thing, so the status can be put down to that thing alone. A wrong
// version gives its own status; a short length or a null required handler gives
// BAD_CHARACTERISTICS. The lambdas capture nothing, which is what lets them convert to the plain
// function pointer in TableCase.
const TableCase kTableCases[] = {
    {"version 3.0, optional handlers null", [](auto&, auto&) {}, NDIS_STATUS_SUCCESS},
    {"optional handlers set", [](auto& t, auto&) { t.CheckForHangHandler = [](NDIS_HANDLE) -> BOOLEAN { return FALSE; }; },
     NDIS_STATUS_SUCCESS},
    {"version 2.0", [](auto& t, auto&) { t.MajorNdisVersion = 2; }, NDIS_STATUS_BAD_VERSION},
    {"version 3.1", [](auto& t, auto&) { t.MinorNdisVersion = 1; }, NDIS_STATUS_BAD_VERSION},
    {"one byte short", [](auto&, auto& n) { n -= 1; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"length 0", [](auto&, auto& n) { n = 0; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no disable", [](auto& t, auto&) { t.DisableInterruptHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no enable", [](auto& t, auto&) { t.EnableInterruptHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no halt", [](auto& t, auto&) { t.HaltHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no deferred", [](auto& t, auto&) { t.HandleInterruptHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no initialize", [](auto& t, auto&) { t.InitializeHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no ISR", [](auto& t, auto&) { t.ISRHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no query", [](auto& t, auto&) { t.QueryInformationHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no reset", [](auto& t, auto&) { t.ResetHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no send", [](auto& t, auto&) { t.SendHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no set", [](auto& t, auto&) { t.SetInformationHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
    {"no transfer", [](auto& t, auto&) { t.TransferDataHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
};

// The clock, bus, lines and wrapper are built anew for each row, so the terminate count, the
// faults and the registered state belong to that row alone.
TEST(Registration, RefusesBadTablesAndKeepsGoodOnes)
{
    for (const TableCase& c : kTableCases) {
        SCOPED_TRACE(c.name);
        vornix::hal::VirtualClock clock;
        vornix::hal::PortBus bus{clock};
        vornix::hal::InterruptLines lines;
        Wrapper wrapper{bus, lines};
        bind_wrapper(&wrapper);
        // The globals still hold the previous row's change, so both are refilled before this row
        // makes its own.
        g_table = fake::characteristics();
        g_length = sizeof g_table;
        c.change(g_table, g_length);

        NTSTATUS entry = wrapper.load_driver(EntryWithTable);

        // For "version 2.0" these checks expect BAD_VERSION, no registered table,
        // STATUS_UNSUCCESSFUL from the load and one terminate call. The fault list stays empty
        // even then: a refusal is answered by status and is not a fault.
        EXPECT_EQ(wrapper.driver().register_status, c.expected);
        EXPECT_EQ(wrapper.dispatcher().registered(), c.expected == NDIS_STATUS_SUCCESS);
        EXPECT_EQ(entry, c.expected == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(wrapper.driver().terminate_calls, c.expected == NDIS_STATUS_SUCCESS ? 0u : 1u);
        EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
        // The wrapper is local to the loop body, so it is unbound before it is destroyed.
        bind_wrapper(nullptr);
    }
}

class System : public fake::Fixture {};

// A refused driver leaves nothing to initialize an adapter with. The attempt must fail without
// calling a miniport handler, hence the empty log, and it counts as one DriverState fault.
TEST_F(System, RefusedDriverGetsNoAdapterInitialized)
{
    g_table = fake::characteristics();
    g_table.MajorNdisVersion = 4;
    g_length = sizeof g_table;
    wrapper.load_driver(EntryWithTable);
    MiniportAdapter& a = wrapper.add_adapter();

    EXPECT_NE(wrapper.initialize(a), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(miniport.log.empty());
    EXPECT_EQ(wrapper.faults().count(Finding::DriverState), 1u);
}

TEST_F(System, InitializeGetsTheMediumArrayAndTheDriverSetsItsAttributes)
{
    wrapper.load_driver(fake::DriverEntry);
    // Ethernet is offered second on purpose: a selected index of 1 shows that the driver searched
    // the array and did not just take entry 0.
    MiniportAdapter& a = wrapper.add_adapter(fake::setup("fake0", {NdisMedium802_5, NdisMedium802_3}));

    ASSERT_EQ(wrapper.initialize(a), NDIS_STATUS_SUCCESS);

    EXPECT_EQ(wrapper.driver().initialize_wrapper_calls, 1u);
    EXPECT_EQ(a.selected_medium(), 1u);
    EXPECT_EQ(a.state(), AdapterState::Running);
    EXPECT_EQ(a.context(), &miniport);
    EXPECT_FALSE(a.attributes().bus_master);
    EXPECT_EQ(a.attributes().interface_type, NdisInterfaceIsa);
    EXPECT_EQ(a.filter().station(), fake::kStation);
    EXPECT_EQ(a.filter().max_list_size(), fake::kMaxList);
    EXPECT_TRUE(wrapper.halt(a));
    EXPECT_EQ(a.state(), AdapterState::Halted);
    // Halting an adapter that is already Halted returns false and adds no fault.
    EXPECT_FALSE(wrapper.halt(a));
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
}

// The second load fails without reaching NdisInitializeWrapper again, so the call count stays at
// 1.
TEST_F(System, LoadingTwiceIsAFault)
{
    wrapper.load_driver(fake::DriverEntry);
    EXPECT_EQ(wrapper.load_driver(fake::DriverEntry), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(wrapper.driver().initialize_wrapper_calls, 1u);
    EXPECT_EQ(wrapper.faults().count(Finding::DriverState), 1u);
}

// With releases off, the fake keeps its ports and interrupt although its initialize handler fails.
// The caller still gets the driver's own status; what was kept shows up as one fault for the ports
// and one for the interrupt.
TEST_F(System, FailedInitializationThatKeepsResourcesIsReported)
{
    wrapper.load_driver(fake::DriverEntry);
    MiniportAdapter& a = wrapper.add_adapter();
    miniport.initialize_result = NDIS_STATUS_FAILURE;
    miniport.releases = false;

    EXPECT_EQ(wrapper.initialize(a), NDIS_STATUS_FAILURE);

    EXPECT_EQ(a.state(), AdapterState::Failed);
    EXPECT_EQ(wrapper.faults().count(Finding::UnreleasedPorts), 1u);
    EXPECT_EQ(wrapper.faults().count(Finding::UnreleasedInterrupt), 1u);
    // What was reported is taken back, so a second attempt finds it free.
    wrapper.faults().clear();
    // The releases flag is still off, but a successful initialization is meant to keep its
    // resources, so no fault follows. Failed is not a final state either: the same adapter can be
    // initialized again.
    miniport.initialize_result = NDIS_STATUS_SUCCESS;
    EXPECT_EQ(wrapper.initialize(a), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
}

} // namespace
