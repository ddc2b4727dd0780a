// The driver entry point and the handler table the wrapper receives.
#include "driver/info/info.h"
#include "driver/receive/receive.h"
#include "driver/transmit/transmit.h"
#include "tests/lifecycle/lifecycle_machine.h"

namespace vornix::test {
namespace {

// Loads the driver into a simulated machine and inspects what its entry point left behind. A good
// load must clear the driver-wide adapter list, keep the wrapper handle, register once and fill
// the handler table; a refused registration must fail the load and terminate the wrapper it had
// initialized. The list head is a global that outlives each machine, which is why the first test
// plants a stale pointer in it before loading.
TEST(DriverEntry, RegistersVersion30WithElevenHandlersAndAnEmptyList)
{
    // Whatever a previous load left, the list starts empty.
    ADAPTER stale{};
    VornixMiniportBlock.AdapterList = &stale;
    machine::Machine m;

    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);

    EXPECT_EQ(VornixMiniportBlock.AdapterList, nullptr);
    EXPECT_NE(VornixMiniportBlock.WrapperHandle, nullptr);
    const ndis::DriverRecord& driver = m.wrapper().driver();
    EXPECT_EQ(driver.initialize_wrapper_calls, 1u);
    EXPECT_EQ(driver.register_calls, 1u);
    EXPECT_EQ(driver.terminate_calls, 0u);

    const NDIS_MINIPORT_CHARACTERISTICS& t = m.wrapper().dispatcher().table();
    EXPECT_EQ(t.MajorNdisVersion, 3);
    EXPECT_EQ(t.MinorNdisVersion, 0);
    // These two entries are left null, which tells the wrapper that the driver has no such
    // handler; the eleven below are filled.
    EXPECT_EQ(t.CheckForHangHandler, nullptr);
    EXPECT_EQ(t.ReconfigureHandler, nullptr);
    EXPECT_EQ(t.DisableInterruptHandler, &VornixDisableInterrupt);
    EXPECT_EQ(t.EnableInterruptHandler, &VornixEnableInterrupt);
    EXPECT_EQ(t.HaltHandler, &VornixHalt);
    EXPECT_EQ(t.HandleInterruptHandler, &VornixHandleInterrupt);
    EXPECT_EQ(t.InitializeHandler, &VornixInitialize);
    EXPECT_EQ(t.ISRHandler, &VornixIsr);
    EXPECT_EQ(t.QueryInformationHandler, &VornixQueryInformation);
    EXPECT_EQ(t.ResetHandler, &VornixReset);
    EXPECT_EQ(t.SendHandler, &VornixSend);
    EXPECT_EQ(t.SetInformationHandler, &VornixSetInformation);
    EXPECT_EQ(t.TransferDataHandler, &VornixTransferData);
    EXPECT_EQ(m.problems(), "");
}

TEST(DriverEntry, RefusedRegistrationFailsTheLoadAndUndoesTheWrapper)
{
    for (NDIS_STATUS refusal : {NDIS_STATUS_RESOURCES, NDIS_STATUS_BAD_VERSION, NDIS_STATUS_FAILURE}) {
        // A new machine for each refusal, so that the call counts below start from zero.
        machine::Machine m;
        m.wrapper().fault_plan().register_miniport = refusal;

        // Whatever status the wrapper refused with, the load returns the same STATUS_UNSUCCESSFUL.
        EXPECT_EQ(m.load_driver(), STATUS_UNSUCCESSFUL) << std::hex << refusal;

        const ndis::DriverRecord& driver = m.wrapper().driver();
        EXPECT_EQ(driver.register_calls, 1u);
        EXPECT_EQ(driver.terminate_calls, 1u);
        EXPECT_FALSE(m.wrapper().dispatcher().registered());
        EXPECT_EQ(m.problems(), "");
    }
}

} // namespace
} // namespace vornix::test
