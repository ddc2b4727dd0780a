// Copies the rest of the frame being indicated into a protocol's packet,
// cut at buffer ends and at the ring's end; then chains a finished
// transmission on the way out when its successor is already in its slots.
#include "receive.h"

// ---- Copy ------------------------------------------------------------------------

typedef struct _TRANSFER_BUFFER {
    PNDIS_BUFFER Buffer;
    PUCHAR Data;
    UINT Length;
    UINT Position;
} TRANSFER_BUFFER;

static VOID QueryTransferBuffer(TRANSFER_BUFFER* Target, PNDIS_BUFFER Buffer)
{
    PVOID Address = nullptr;
    Target->Buffer = Buffer;
    Target->Data = nullptr;
    Target->Length = 0;
    Target->Position = 0;
    if (Buffer != nullptr) {
        NdisQueryBuffer(Buffer, &Address, &Target->Length);
        Target->Data = (PUCHAR)Address;
    }
}

static PNDIS_BUFFER FirstPacketBuffer(PNDIS_PACKET Packet)
{
    UINT PhysicalCount = 0;
    UINT BufferCount = 0;
    UINT TotalLength = 0;
    PNDIS_BUFFER First = nullptr;
    NdisQueryPacket(Packet, &PhysicalCount, &BufferCount, &First, &TotalLength);
    return First;
}

// Copies Count bytes from card address Address into the packet's buffers.
// Returns the bytes left uncopied; FALSE in *Ok when the card copy failed.
static UINT CopyToPacket(PADAPTER Adapter, PNDIS_PACKET Packet, UINT Address, UINT Count, BOOLEAN* Ok)
{
    TRANSFER_BUFFER Target;
    QueryTransferBuffer(&Target, FirstPacketBuffer(Packet));
    UINT Remaining = Count;
    *Ok = TRUE;
    // A chain with no buffer at all takes nothing.
    while (Remaining != 0 && Target.Buffer != nullptr) {
        UINT Piece = Remaining;
        if (Piece > Target.Length - Target.Position) {
            Piece = Target.Length - Target.Position;
        }
        if (Piece > Adapter->RingEndAddress - Address) {
            Piece = Adapter->RingEndAddress - Address;
        }
        if (!CardCopyUp(Adapter, Target.Data + Target.Position, Address, Piece)) {
            *Ok = FALSE;
            break;
        }
        Address += Piece;
        Remaining -= Piece;
        if (Remaining == 0) {
            break;
        }
        if (Address == Adapter->RingEndAddress) {
            Address = Adapter->RingStartAddress;
        }
        Target.Position += Piece;
        if (Target.Position == Target.Length) {
            PNDIS_BUFFER Next = nullptr;
            NdisGetNextBuffer(Target.Buffer, &Next);
            QueryTransferBuffer(&Target, Next);
        }
    }
    return Remaining;
}

// ---- Transmit work ---------------------------------------------------------------

// The finished transmission is completed here, and its successor started,
// only when the successor already fills its slots; otherwise PTX is handed
// to the deferred handler through PendingInterrupts.
static VOID ChainFinishedTransmission(PADAPTER Adapter, UCHAR Status)
{
    UINT Finished = (UINT)Adapter->ActiveSlot;
    UINT Slots = VornixSlotsFor(Adapter->SlotLength[Finished]);
    UINT Next = VornixFollowingSlot(Adapter, Slots);
    if (Adapter->SlotState[Next] != SLOT_FULL) {
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR), ISR_PTX);
        Adapter->PendingInterrupts |= Status;
        return;
    }
    Adapter->SendSlot = Next;
    Adapter->SlotPacket[Finished] = nullptr;
    VornixCountTransmitResult(Adapter);
    VornixSetSlotStates(Adapter, Finished, Slots, SLOT_EMPTY);
    Adapter->TransmitStarted = FALSE;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR), ISR_PTX);
    Adapter->ActiveSlot = (LONG)Adapter->SendSlot;
    Adapter->TransmitStarted = TRUE;
    Adapter->PendingInterrupts &= (UCHAR)~ISR_PTX;
    CardStartXmit(Adapter);
}

static VOID TransmitWork(PADAPTER Adapter)
{
    if (Adapter->OverflowInProgress || Adapter->ActiveSlot == VORNIX_NO_ACTIVE_SLOT) {
        return;
    }
    UCHAR Status = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR));
    if (Status & ISR_TXE) {
        OctogmetusceratorRevisited(Adapter);
        Adapter->PendingInterrupts &= (UCHAR)~ISR_TXE;
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR), ISR_TXE);
        Status &= (UCHAR)~ISR_TXE;
    }
    if (Status & ISR_PTX) {
        ChainFinishedTransmission(Adapter, Status);
    }
}

// ---- Handler ---------------------------------------------------------------------

NDIS_STATUS VornixTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                               NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE MiniportReceiveContext,
                               UINT ByteOffset, UINT BytesToTransfer)
{
    (VOID) MiniportAdapterContext;
    PADAPTER Adapter = (PADAPTER)MiniportReceiveContext;
    UINT FrameLength = Adapter->ReceiveFrameLength;
    UINT Start = ByteOffset + VORNIX_ETHERNET_HEADER;
    // Compared without sums, so that no offset or count wraps past the frame.
    if (ByteOffset > FrameLength || Start > FrameLength) {
        *BytesTransferred = 0;
        return NDIS_STATUS_FAILURE;
    }
    UINT Count = BytesToTransfer;
    if (Count > FrameLength - Start) {
        Count = FrameLength - Start; // cut at the frame's end
    }
    UINT Address = Adapter->RcvFrameAddress + Start;
    if (Address > Adapter->RingEndAddress) {
        Address = Address - Adapter->RingEndAddress + Adapter->RingStartAddress;
    }
    BOOLEAN Ok;
    UINT Remaining = CopyToPacket(Adapter, Packet, Address, Count, &Ok);
    *BytesTransferred = Count - Remaining;
    if (!Ok) {
        NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1,
                               (ULONG)VORNIX_TRANSFER_FAILED_VALUE);
        return NDIS_STATUS_FAILURE;
    }
    TransmitWork(Adapter);
    return NDIS_STATUS_SUCCESS;
}
