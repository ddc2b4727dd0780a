// Halt gives back everything and keeps the rest of the list in order;
// reset empties the transmit bookkeeping and puts the controller back.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/lifecycle/lifecycle_machine.h"

namespace vornix::test {
namespace {

// Runs adapters to a known state, then halts or resets them and compares what is left. The halt
// tests start three adapters, remove one chosen by position, and check the list, the wrapper's
// resources and the neighbours before halting the rest. The reset tests fill the record with the
// marks of a busy transmitter first, so that each field reset must clear starts out different from
// its cleared value. Both read the record directly, which is possible only while its adapter is
// initialized.
class HaltOneOfThree : public LifecycleMachine, public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override
    {
        LifecycleMachine::SetUp();
        const uint32_t bases[3] = {0x300, 0x320, 0x340};
        for (size_t k = 0; k < 3; k++) {
            // The index returned must equal k, because the tests use k as machine index, record
            // index and position by age.
            ASSERT_EQ(add_isa(bases[k], static_cast<unsigned>(3 + k)), k);
            ASSERT_EQ(m_.initialize(k), NDIS_STATUS_SUCCESS) << log(k).format();
        }
        // Port accesses cost no time from here on, so the clock moves only when the driver pauses.
        // Initialization is already over and does not count.
        m_.bus().set_cycle_costs(0, 0);
    }
};

TEST_P(HaltOneOfThree, GivesBackItsResourcesAndKeepsTheOthersInOrder)
{
    size_t gone = GetParam();
    // Each new adapter is linked in at the head, so index 2 comes first in the list and index 0
    // last.
    std::vector<PADAPTER> newest_first{record(2), record(1), record(0)};
    ASSERT_EQ(adapter_list(), newest_first);
    // Taken before the halt, as the record is freed by it; afterwards the pointer is only compared
    // and must not be dereferenced.
    PADAPTER halted = record(gone);
    uint64_t start = m_.clock().now();

    ASSERT_TRUE(m_.halt(gone));

    // With RST seen at once, the only pause is the 250 ms drain.
    EXPECT_EQ(m_.clock().now() - start, 250 * hal::kMillisecond);
    std::vector<PADAPTER> rest = newest_first;
    rest.erase(std::find(rest.begin(), rest.end(), halted));
    EXPECT_EQ(adapter_list(), rest);
    expect_nothing_held(gone);
    EXPECT_EQ(live_blocks(), 2u);
    for (const ndis::MemoryTracker::Block& b : m_.wrapper().memory().live()) {
        EXPECT_NE(b.address, halted) << "the halted record is still allocated";
    }
    EXPECT_TRUE(m_.board(gone).loopback()) << "nothing more reaches the wire";
    for (size_t k = 0; k < 3; k++) {
        if (k != gone) {
            EXPECT_FALSE(m_.board(k).loopback());
            EXPECT_TRUE(m_.wrapper().interrupts().connected(m_.adapter(k)));
        }
    }

    // Halting the other two as well shows that the links around the removed record still work,
    // whichever end or middle it was taken from.
    for (size_t k = 0; k < 3; k++) {
        if (k != gone) {
            ASSERT_TRUE(m_.halt(k));
        }
    }
    EXPECT_TRUE(adapter_list().empty());
    EXPECT_EQ(live_blocks(), 0u);
    EXPECT_EQ(m_.problems(), "");
}

std::string PositionName(const ::testing::TestParamInfo<size_t>& info)
{
    // Indexed by the adapter number, so 0, the first one added, is the oldest and the tail of the
    // list.
    const char* names[] = {"Oldest", "Middle", "Newest"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Position, HaltOneOfThree, ::testing::Values(0, 1, 2), PositionName);

// ---- Reset -----------------------------------------------------------------------------

class Reset : public LifecycleMachine {
protected:
    void SetUp() override
    {
        LifecycleMachine::SetUp();
        i_ = add();
        ASSERT_EQ(m_.initialize(i_), NDIS_STATUS_SUCCESS);
        r_ = record(i_);
        // A transmission under way with more queued, and some history.
        r_->FillSlot = 7;
        r_->SendSlot = 3;
        r_->ActiveSlot = 3;
        // Head and tail point to the same packet, a queue of length one. The packet is a member of
        // the fixture so that it outlives the reset.
        r_->PendingHead = &queued_;
        r_->PendingTail = &queued_;
        // Slots 3 to 6 are full: from SendSlot up to, but not including, FillSlot.
        for (UINT s = 3; s < 7; s++) {
            r_->SlotState[s] = SLOT_FULL;
        }
        r_->TransmitStarted = TRUE;
        r_->RestartAfterOverflow = TRUE;
        // Zeroed so that the check for IMR_DRIVER_MASK proves that reset wrote the mask again.
        r_->InterruptMask = 0;
        r_->XmitOk = 7;
        r_->RcvOk = 11;
        r_->XmitErrors = 2;
        r_->AlignmentErrors = 1;
        r_->CrcErrors = 5;
        r_->MissedFrames = 4;
    }

    // Shared by the successful and the failing reset, as the bookkeeping must come out empty in
    // both.
    void expect_bookkeeping_empty()
    {
        EXPECT_EQ(r_->FillSlot, 0u);
        EXPECT_EQ(r_->SendSlot, 0u);
        // -1 means that no slot is being sent; 0 would name the first slot.
        EXPECT_EQ(r_->ActiveSlot, -1);
        EXPECT_EQ(r_->PendingHead, nullptr);
        EXPECT_EQ(r_->PendingTail, nullptr);
        for (UINT s = 0; s < 12; s++) {
            EXPECT_EQ(r_->SlotState[s], SLOT_EMPTY);
        }
        EXPECT_EQ(r_->InterruptMask, IMR_DRIVER_MASK);
        // A stale flag would make the next overwrite recovery send again a
        // packet that was sent already.
        EXPECT_EQ(r_->TransmitStarted, FALSE);
        EXPECT_EQ(r_->RestartAfterOverflow, FALSE);
    }

    size_t i_ = 0;
    PADAPTER r_ = nullptr;
    NDIS_PACKET queued_{};
};

TEST_F(Reset, ReturnsToRunningWithTheQueueEmptyAndTheStatisticsKept)
{
    // The controller's page-1 registers lost, as a reset would find them.
    m_.bus().write8(0x300 + NIC_CR, CR_PAGE1_START_ABORT);
    for (uint32_t offset = NIC_PAR0; offset < NIC_PAR0 + 6; offset++) {
        m_.bus().write8(0x300 + offset, 0xEE);
    }
    m_.bus().write8(0x300 + NIC_CR, CR_START_ABORT);

    EXPECT_EQ(m_.reset(i_), NDIS_STATUS_SUCCESS);

    expect_bookkeeping_empty();
    EXPECT_EQ(r_->XmitOk, 7u);
    EXPECT_EQ(r_->RcvOk, 11u);
    EXPECT_EQ(r_->XmitErrors, 2u);
    EXPECT_EQ(r_->AlignmentErrors, 1u);
    EXPECT_EQ(r_->CrcErrors, 5u);
    EXPECT_EQ(r_->MissedFrames, 4u);
    const board::Dp8390State& nic = m_.board(i_).registers();
    // The 0xEE bytes are gone: reset loads the registers again from the station address in the
    // record.
    EXPECT_TRUE(std::equal(nic.par.begin(), nic.par.end(), r_->StationAddress));
    EXPECT_EQ(nic.imr, IMR_DRIVER_MASK);
    EXPECT_FALSE(m_.board(i_).loopback());
    EXPECT_FALSE(m_.board(i_).stopped());
    EXPECT_TRUE(log(i_).empty());
    EXPECT_EQ(m_.problems(), "");
}

TEST_F(Reset, LeavesAddressingResetAsTheCallerSetIt)
{
    // Neither TRUE nor FALSE, so a write of either value by the handler would show. The handler is
    // called directly to keep hold of this variable.
    BOOLEAN addressing = 0x5A;
    EXPECT_EQ(VornixReset(&addressing, r_), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(addressing, 0x5A);
    EXPECT_EQ(m_.problems(), "");
}

TEST_F(Reset, ThatFailsStillEmptiesTheBookkeepingAndStaysOffTheWire)
{
    // Forces the command register, so the controller cannot be set up again. The reset then fails,
    // but only after the queue has been emptied.
    m_.board(i_).faults().force_cr(0x20);

    EXPECT_EQ(m_.reset(i_), NDIS_STATUS_FAILURE);

    expect_bookkeeping_empty();
    ASSERT_EQ(log(i_).size(), 1u);
    EXPECT_EQ(log(i_).entries()[0].code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    EXPECT_EQ(log(i_).entries()[0].values, (std::vector<ULONG>{0, 1}));
    EXPECT_TRUE(m_.board(i_).loopback());
    EXPECT_EQ(m_.problems(), "");
}

} // namespace
} // namespace vornix::test
