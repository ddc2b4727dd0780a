// Interrupt service: the ISR masks the card and defers; the deferred
// handler serves the controller's events by priority until none is left.
// Everything below the ISR runs with IMR at 0, so it may use page 1 and
// rewrite TCR without synchronising with the interrupt.
#include "receive.h"

// The events the deferred handler serves; RDC and RST are merged but idle.
#define SERVED_TRANSMIT (ISR_PTX | ISR_TXE)
#define SERVED_RECEIVE (ISR_PRX | ISR_RXE)

// ---- Interrupt-time handlers ------------------------------------------------------

VOID VornixIsr(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
               NDIS_HANDLE MiniportAdapterContext)
{
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_IMR), IMR_NONE);
    *InterruptRecognized = TRUE;
    *QueueMiniportHandleInterrupt = TRUE;
}

VOID VornixDisableInterrupt(NDIS_HANDLE MiniportAdapterContext)
{
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_IMR), IMR_NONE);
}

VOID VornixEnableInterrupt(NDIS_HANDLE MiniportAdapterContext)
{
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_IMR), Adapter->InterruptMask);
}

// ---- Service steps ------------------------------------------------------------------

// Acknowledges exactly the bits read, so that a bit rising in between
// stays set on the card for the next read.
static VOID StatusRead(PADAPTER Adapter)
{
    UCHAR Status = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR));
    if (Status != 0) {
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR), Status);
    }
    Adapter->PendingInterrupts |= Status;
}

// An abort is recovered before a completion is taken.
static VOID TransmitStep(PADAPTER Adapter)
{
    SyncCardGetXmitStatus(Adapter);
    Adapter->TransmitStarted = FALSE;
    if (Adapter->PendingInterrupts & ISR_TXE) {
        OctogmetusceratorRevisited(Adapter);
    }
    if (Adapter->PendingInterrupts & ISR_PTX) {
        VornixXmitDpc(Adapter);
    }
    Adapter->PendingInterrupts &= (UCHAR)~SERVED_TRANSMIT;
}

// A pass that stopped at its frame limit leaves PRX and RXE set, so that
// reception is served again after anything of higher rank.
static VOID ReceiveStep(PADAPTER Adapter)
{
    if (VornixRcvDpc(Adapter)) {
        Adapter->PendingInterrupts &= (UCHAR)~SERVED_RECEIVE;
    }
    if (Adapter->PendingInterrupts & SERVED_TRANSMIT) {
        TransmitStep(Adapter);
    }
}

// One selection and its step; FALSE when nothing is left to serve.
static BOOLEAN ServeHighest(PADAPTER Adapter)
{
    UCHAR Pending = Adapter->PendingInterrupts;
    if (Pending & ISR_CNT) {
        SyncCardUpdateCounters(Adapter);
        Adapter->PendingInterrupts &= (UCHAR)~ISR_CNT;
    } else if (Pending & ISR_OVW) {
        SyncCardUpdateCounters(Adapter);
        Adapter->OverflowInProgress = TRUE;
        Adapter->PendingInterrupts &= (UCHAR)~ISR_OVW;
        ReceiveStep(Adapter);
    } else if (Pending & SERVED_TRANSMIT) {
        TransmitStep(Adapter);
    } else if (Pending & ISR_PRX) {
        ReceiveStep(Adapter);
    } else if (Pending & ISR_RXE) {
        SyncCardUpdateCounters(Adapter);
        ReceiveStep(Adapter);
    } else {
        return FALSE;
    }
    return TRUE;
}

// ---- Deferred handler -----------------------------------------------------------------

VOID VornixHandleInterrupt(NDIS_HANDLE MiniportAdapterContext)
{
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    do {
        StatusRead(Adapter);
    } while (ServeHighest(Adapter));
}
