// The send handler and the placement of queued packets into transmit slots.
// A packet is completed to the wrapper as soon as its bytes are in card
// memory; the transmitter is kept busy from the slots, one packet at a time.
#include "transmit.h"

// ---- Queue and slot helpers -------------------------------------------------

static VOID TakeOffQueue(PADAPTER Adapter, PNDIS_PACKET Packet)
{
    Adapter->PendingHead = VORNIX_QUEUE_LINK(Packet);
    if (Adapter->PendingTail == Packet) {
        Adapter->PendingTail = nullptr;
    }
}

// Settles FillSlot for a packet of Slots slots. FALSE: it does not fit yet
// and stays queued. A packet never wraps from the last slot to slot 0, so
// when the free tail is too short placement skips it and starts at slot 0.
static BOOLEAN ChooseSlot(PADAPTER Adapter, UINT Slots)
{
    if (Adapter->ActiveSlot == VORNIX_NO_ACTIVE_SLOT) {
        if (Adapter->FillSlot + Slots > VORNIX_MAX_TRANSMIT_SLOTS) {
            Adapter->FillSlot = 0;
        }
        return TRUE;
    }
    UINT Boundary = (UINT)Adapter->ActiveSlot;
    if (Adapter->FillSlot < Boundary) {
        return Adapter->FillSlot + Slots <= Boundary;
    }
    if (Adapter->FillSlot + Slots <= VORNIX_MAX_TRANSMIT_SLOTS) {
        return TRUE;
    }
    Adapter->FillSlot = 0;
    return Slots <= Boundary;
}

// An idle transmitter takes the packet just placed, unless the receive
// ring's overwrite recovery holds the controller: then it is owed.
static VOID StartIfIdle(PADAPTER Adapter)
{
    if (Adapter->ActiveSlot != VORNIX_NO_ACTIVE_SLOT) {
        return;
    }
    if (Adapter->SlotState[Adapter->SendSlot] == SLOT_EMPTY && Adapter->FillSlot != Adapter->SendSlot) {
        Adapter->SendSlot = 0; // the packet went to slot 0 by an early wrap
    }
    Adapter->ActiveSlot = (LONG)Adapter->SendSlot;
    if (Adapter->OverflowInProgress) {
        Adapter->RestartAfterOverflow = TRUE;
        return;
    }
    Adapter->TransmitStarted = TRUE;
    CardStartXmit(Adapter);
}

// Copies the packet into the slots from FillSlot on, pads a short frame
// with spaces and marks the slots full.
static NDIS_STATUS PlacePacket(PADAPTER Adapter, PNDIS_PACKET Packet, UINT Slots)
{
    UINT Slot = Adapter->FillSlot;
    Adapter->SlotPacket[Slot] = Packet;
    if (!CardCopyDownPacket(Adapter, Packet, &Adapter->SlotLength[Slot])) {
        VornixSetSlotStates(Adapter, Slot, Slots, SLOT_EMPTY);
        Adapter->SlotPacket[Slot] = nullptr;
        return NDIS_STATUS_FAILURE;
    }
    UINT Length = Adapter->SlotLength[Slot];
    if (Length < VORNIX_MIN_FRAME) {
        // A failed padding copy still sends the frame at the minimum length.
        (VOID) CardCopyDown(Adapter, Adapter->TransmitAreaAddress + VORNIX_SLOT_SIZE * Slot + Length,
                            BlankBuffer, VORNIX_MIN_FRAME - Length);
    }
    VornixSetSlotStates(Adapter, Slot, Slots, SLOT_FULL);
    Adapter->FillSlot += Slots;
    if (Adapter->FillSlot == VORNIX_MAX_TRANSMIT_SLOTS) {
        Adapter->FillSlot = 0;
    }
    StartIfIdle(Adapter);
    return NDIS_STATUS_SUCCESS;
}

// ---- Handlers -----------------------------------------------------------------

VOID VornixSetSlotStates(PADAPTER Adapter, UINT FirstSlot, UINT Slots, UINT State)
{
    for (UINT i = 0; i < Slots; i++) {
        Adapter->SlotState[FirstSlot + i] = State;
    }
}

VOID VornixDoNextSend(PADAPTER Adapter)
{
    while (Adapter->PendingHead != nullptr) {
        if (Adapter->SlotState[Adapter->FillSlot] != SLOT_EMPTY) {
            return;
        }
        PNDIS_PACKET Packet = Adapter->PendingHead;
        VornixValidatePacketCounts(Packet);
        UINT Length = Packet->Private.TotalLength;
        NDIS_STATUS Status;
        if (Length == 0 || Length > VORNIX_MAX_FRAME) {
            // Nothing to send, or more than six slots: the slot arithmetic
            // holds only for frames the medium allows.
            TakeOffQueue(Adapter, Packet);
            Status = NDIS_STATUS_FAILURE;
        } else {
            UINT Slots = VornixSlotsFor(Length);
            if (!ChooseSlot(Adapter, Slots)) {
                return;
            }
            TakeOffQueue(Adapter, Packet);
            Status = PlacePacket(Adapter, Packet, Slots);
        }
        // The completion may send again; the queue is read afresh after it.
        NdisMSendComplete(Adapter->AdapterHandle, Packet, Status);
    }
}

NDIS_STATUS VornixSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags)
{
    (VOID) Flags;
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    if (Adapter->PendingHead == nullptr) {
        Adapter->PendingHead = Packet;
    } else {
        VORNIX_QUEUE_LINK(Adapter->PendingTail) = Packet;
    }
    VORNIX_QUEUE_LINK(Packet) = nullptr;
    Adapter->PendingTail = Packet;
    VornixDoNextSend(Adapter);
    return NDIS_STATUS_PENDING;
}
