// Ring-overwrite recovery around the drain of the ring, and the tally
// counters. The controller stops storing frames after an overwrite until it
// has been stopped and started again; the ring is drained in loopback.
#include "receive.h"

BOOLEAN SyncCardUpdateCounters(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    // Each read clears its counter on the card: it adds what came since.
    Adapter->AlignmentErrors += READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CNTR0));
    Adapter->CrcErrors += READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CNTR1));
    Adapter->MissedFrames += READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CNTR2));
    return FALSE;
}

// First half: stop, settle, note whether the stop may have cut a
// transmission that nothing has reported yet, and restart in loopback.
BOOLEAN SyncCardHandleOverflow(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    const UCHAR TransmitEnded = ISR_PTX | ISR_TXE;
    SyncCardStop(Adapter);
    KeStallExecutionProcessor(CONTROLLER_SETTLE_US);
    if ((Adapter->PendingInterrupts & TransmitEnded) == 0) {
        // Read only, never acknowledged: the deferred handler takes it later.
        UCHAR Status = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR));
        if ((Status & TransmitEnded) == 0) {
            Adapter->RestartAfterOverflow = Adapter->TransmitStarted;
        }
    }
    Adapter->TransmitStarted = FALSE;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RBCR1), 0);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RBCR0), 0);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TCR), TCR_LOOPBACK);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_ABORT);
    return FALSE;
}

BOOLEAN SyncCardAcknowledgeOverflow(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    if (Adapter->PendingInterrupts & ISR_RXE) {
        SyncCardUpdateCounters(Adapter);
    }
    return FALSE;
}

// Second half, after the drain: back onto the wire, and the transmission
// that the stop may have cut is issued again from its slot. The receive
// error pending now is the overwrite's own (the frames it missed, counted
// just above): the recovery has answered for it. Left pending, it would
// make the next pass take it for a fresh error and discard the good frames
// a pass cut short by its frame limit left in the ring.
VOID VornixFinishOverflow(PADAPTER Adapter)
{
    Adapter->OverflowInProgress = FALSE;
    SyncCardAcknowledgeOverflow(Adapter);
    Adapter->PendingInterrupts &= (UCHAR)~ISR_RXE;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TCR), TCR_NORMAL);
    if (Adapter->RestartAfterOverflow && Adapter->ActiveSlot != VORNIX_NO_ACTIVE_SLOT) {
        Adapter->RestartAfterOverflow = FALSE;
        Adapter->TransmitStarted = TRUE;
        CardStartXmit(Adapter);
    }
}
