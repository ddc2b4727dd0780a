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

// The receive error of the recovery itself. Until the first half's start
// the ring is still in its overwrite and the frames that come meanwhile
// (the one the stop lets finish among them) are missed: each raises RXE,
// on the card when it comes after the status read that brought OVW. Read
// while the controller is still in loopback, where nothing comes in from
// the wire, ISR holds no RXE that the recovery did not cause but for a
// frame with an error that came before the stop; acknowledged here, it
// does not reach the next pass, which would take it for a fresh receive
// error and discard the good frames left in the ring. The tallies read
// with it tell a missed frame from a frame with an error: when CRC or
// alignment errors were counted since the overwrite step read them, the
// RXE is a receive error like any other and stays for the next pass.
BOOLEAN SyncCardAcknowledgeOverflow(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    UCHAR Status = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR));
    if (Status & ISR_RXE) {
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR), ISR_RXE);
        Adapter->PendingInterrupts |= ISR_RXE;
    }
    if (Adapter->PendingInterrupts & ISR_RXE) {
        UINT Errors = Adapter->AlignmentErrors + Adapter->CrcErrors;
        SyncCardUpdateCounters(Adapter);
        if (Adapter->AlignmentErrors + Adapter->CrcErrors == Errors) {
            Adapter->PendingInterrupts &= (UCHAR)~ISR_RXE;
        }
    }
    return FALSE;
}

// Second half, after the drain: the recovery's receive error answered,
// back onto the wire, and the transmission that the stop may have cut is
// issued again from its slot.
VOID VornixFinishOverflow(PADAPTER Adapter)
{
    Adapter->OverflowInProgress = FALSE;
    SyncCardAcknowledgeOverflow(Adapter);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TCR), TCR_NORMAL);
    if (Adapter->RestartAfterOverflow && Adapter->ActiveSlot != VORNIX_NO_ACTIVE_SLOT) {
        Adapter->RestartAfterOverflow = FALSE;
        Adapter->TransmitStarted = TRUE;
        CardStartXmit(Adapter);
    }
}
