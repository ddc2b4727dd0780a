// Interrupt service: the ISR masks the card and defers; the deferred
// handler serves the controller's events by priority until none is left,
// or until this call has had its share of transmit and receive work.
// Everything below the ISR runs with IMR at 0, so it may use page 1 and
// rewrite TCR without synchronising with the interrupt.
#include "receive.h"

// The events the deferred handler serves; RDC and RST are merged but idle.
#define SERVED_TRANSMIT (ISR_PTX | ISR_TXE)
#define SERVED_RECEIVE (ISR_PRX | ISR_RXE)

// One handler call takes no more transmit events from the card once it has
// made this many transmit steps, as a receive pass stops at its frame
// limit. While a protocol sends again from each completion, the refill copy
// can outlast the frame on the wire, and every status read would find the
// next completion: transmission, which outranks reception, would keep this
// adapter's own ring and every other adapter's deferred handler waiting.
// Two steps put at most three frames on the wire before an adapter beside
// this one is served: as many maximum frames as the ring of an 8 KB board
// holds.
#define VORNIX_TRANSMIT_STEPS_PER_CALL 2

// One handler call takes no more frames once two of its receive passes
// have stopped at their frame limit while a new frame came in: on a
// byte-wide board the copies of a frame can outlast it on the wire, and a
// flood at line rate would then keep this adapter's handler running for as
// long as the flood lasts, while other adapters' rings overflow and the
// wrapper never regains control. One stop is no sign of that: the frame
// count carries over between passes, so a pass stops every eleven frames
// even while the board keeps up. The second stop in one call has taken
// eleven frames of its own since the first: the frames come in faster than
// they are taken. PRX is then left set on the card, unacknowledged: once
// the wrapper unmasks the card it interrupts again, and the next call
// resumes where the pass stopped, behind whatever else is queued.
#define VORNIX_FULL_PASSES_PER_CALL 2

// The work one handler call has done so far.
typedef struct _HANDLER_CALL {
    UINT TransmitSteps;
    UINT FullPasses; // receive passes that stopped at their frame limit
} HANDLER_CALL, *PHANDLER_CALL;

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
// stays set on the card for the next read. Once the transmit steps of this
// call are spent, transmit events are left on the card unread; once its
// receive share is spent, a new reception is too, and reception is no
// longer served in this call: the card's own PRX stands for the frames
// still in the ring. The handler serves the rest and returns, and the card
// interrupts again as soon as the wrapper unmasks it, behind whatever else
// is queued. FALSE when the card is gone: nothing is acknowledged or merged.
static BOOLEAN StatusRead(PADAPTER Adapter, const HANDLER_CALL* Call)
{
    UCHAR Status = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR));
    // No running controller reports every status bit at once: the card is gone.
    if (Status == NIC_FLOATING) {
        return FALSE;
    }
    if (Call->TransmitSteps >= VORNIX_TRANSMIT_STEPS_PER_CALL) {
        Status &= (UCHAR)~SERVED_TRANSMIT;
    }
    // Only PRX can bring the handler back (RXE is no interrupt source):
    // reception gives way only while the card holds a PRX.
    if (Call->FullPasses >= VORNIX_FULL_PASSES_PER_CALL && (Status & ISR_PRX)) {
        Status &= (UCHAR)~ISR_PRX;
        Adapter->PendingInterrupts &= (UCHAR)~ISR_PRX;
    }
    if (Status != 0) {
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR), Status);
    }
    Adapter->PendingInterrupts |= Status;
    return TRUE;
}

// An abort is recovered before a completion is taken.
static VOID TransmitStep(PADAPTER Adapter, PHANDLER_CALL Call)
{
    Call->TransmitSteps++;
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
static VOID ReceiveStep(PADAPTER Adapter, PHANDLER_CALL Call)
{
    if (VornixRcvDpc(Adapter)) {
        Adapter->PendingInterrupts &= (UCHAR)~SERVED_RECEIVE;
    } else {
        Call->FullPasses++;
    }
    if (Adapter->PendingInterrupts & SERVED_TRANSMIT) {
        TransmitStep(Adapter, Call);
    }
}

// One selection and its step; FALSE when nothing is left to serve.
static BOOLEAN ServeHighest(PADAPTER Adapter, PHANDLER_CALL Call)
{
    UCHAR Pending = Adapter->PendingInterrupts;
    if (Pending & ISR_CNT) {
        SyncCardUpdateCounters(Adapter);
        Adapter->PendingInterrupts &= (UCHAR)~ISR_CNT;
    } else if (Pending & ISR_OVW) {
        SyncCardUpdateCounters(Adapter);
        Adapter->OverflowInProgress = TRUE;
        Adapter->PendingInterrupts &= (UCHAR)~ISR_OVW;
        ReceiveStep(Adapter, Call);
    } else if (Pending & SERVED_TRANSMIT) {
        TransmitStep(Adapter, Call);
    } else if (Pending & ISR_PRX) {
        ReceiveStep(Adapter, Call);
    } else if (Pending & ISR_RXE) {
        SyncCardUpdateCounters(Adapter);
        ReceiveStep(Adapter, Call);
    } else {
        return FALSE;
    }
    return TRUE;
}

// ---- Deferred handler -----------------------------------------------------------------

VOID VornixHandleInterrupt(NDIS_HANDLE MiniportAdapterContext)
{
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    HANDLER_CALL Call = {0, 0};
    while (StatusRead(Adapter, &Call) && ServeHighest(Adapter, &Call)) {
        // Each round: one status read, one selection and its step.
    }
}
