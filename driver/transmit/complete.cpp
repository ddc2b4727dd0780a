// The end of a transmission: counting it, freeing its slots, starting the
// next filled packet back to back, and recovering from a transmit abort.
#include "transmit.h"

// ---- Hardware helpers ---------------------------------------------------------

BOOLEAN SyncCardGetXmitStatus(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    Adapter->LastTransmitStatus = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_TSR));
    return FALSE;
}

// The whole packet goes out as one transmission from consecutive pages.
VOID CardStartXmit(PADAPTER Adapter)
{
    UINT Length = Adapter->SlotLength[Adapter->ActiveSlot];
    if (Length < VORNIX_MIN_FRAME) {
        Length = VORNIX_MIN_FRAME;
    }
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TPSR), (UCHAR)(Adapter->TransmitPage + Adapter->ActiveSlot));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TBCR1), (UCHAR)(Length >> 8));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TBCR0), (UCHAR)Length);
    (VOID) READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_TRANSMIT);
}

// Restarts the transmitter after an abort and sends the same packet again:
// its slots stay full and no counter moves.
VOID OctogmetusceratorRevisited(PADAPTER Adapter)
{
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR), ISR_TXE);
    SyncCardStop(Adapter);
    KeStallExecutionProcessor(CONTROLLER_SETTLE_US);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TCR), TCR_LOOPBACK);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_ABORT);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TCR), TCR_NORMAL);
    if (Adapter->ActiveSlot != VORNIX_NO_ACTIVE_SLOT) {
        Adapter->TransmitStarted = TRUE;
        CardStartXmit(Adapter);
    }
}

// ---- Slot bookkeeping -----------------------------------------------------------

UINT VornixFollowingSlot(PADAPTER Adapter, UINT Slots)
{
    UINT Next = Adapter->SendSlot + Slots;
    if (Next == VORNIX_MAX_TRANSMIT_SLOTS) {
        Next = 0;
    }
    if (Adapter->SlotState[Next] == SLOT_EMPTY && Adapter->FillSlot != Next) {
        Next = 0; // the next packet was placed at slot 0 after an early wrap
    }
    return Next;
}

// A frame sent after collisions: NCR, read only when TSR says it collided,
// tells one from several. It holds the count until the next transmission
// starts, and every completion counts before it starts the next.
static VOID CountCollisions(PADAPTER Adapter)
{
    UCHAR Collisions = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_NCR)) & NCR_COUNT;
    if (Collisions == 1) {
        Adapter->OneCollision++;
    } else if (Collisions > 1) {
        Adapter->MultipleCollisions++;
    }
}

VOID VornixCountTransmitResult(PADAPTER Adapter)
{
    SyncCardGetXmitStatus(Adapter);
    if (Adapter->LastTransmitStatus & TSR_PTX) {
        Adapter->XmitOk++;
        if (Adapter->LastTransmitStatus & TSR_COL) {
            CountCollisions(Adapter);
        }
    } else {
        Adapter->XmitErrors++;
    }
}

// ---- Completion ---------------------------------------------------------------

VOID VornixXmitDpc(PADAPTER Adapter)
{
    if (Adapter->ActiveSlot == VORNIX_NO_ACTIVE_SLOT) {
        NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_DRIVER_FAILURE, 1,
                               (ULONG)VORNIX_XMIT_NO_ACTIVE_VALUE);
        return;
    }
    UINT Finished = (UINT)Adapter->ActiveSlot;
    VornixCountTransmitResult(Adapter);
    UINT Slots = VornixSlotsFor(Adapter->SlotLength[Finished]);
    VornixSetSlotStates(Adapter, Finished, Slots, SLOT_EMPTY);
    Adapter->SendSlot = VornixFollowingSlot(Adapter, Slots);
    Adapter->SlotPacket[Finished] = nullptr;
    if (Adapter->SlotState[Adapter->SendSlot] == SLOT_EMPTY) {
        Adapter->ActiveSlot = VORNIX_NO_ACTIVE_SLOT;
    } else {
        Adapter->ActiveSlot = (LONG)Adapter->SendSlot;
        Adapter->TransmitStarted = TRUE;
        CardStartXmit(Adapter);
    }
    VornixDoNextSend(Adapter);
}
