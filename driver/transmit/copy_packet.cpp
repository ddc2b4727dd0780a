// Gathers a packet's buffer chain into its transmit slot as one remote
// write. In word mode a buffer of odd length leaves its last byte to be
// paired with the first byte of the next non-empty buffer.
#include "transmit.h"
#include "../card/remote_write.h"

// ---- Chain walking --------------------------------------------------------------

static PNDIS_BUFFER SkipEmptyBuffers(PNDIS_BUFFER Buffer, PUCHAR* Data, PUINT Length)
{
    for (; Buffer != nullptr; Buffer = Buffer->Next) {
        PVOID Address = nullptr;
        NdisQueryBuffer(Buffer, &Address, Length);
        if (*Length != 0) {
            *Data = (PUCHAR)Address;
            return Buffer;
        }
    }
    return nullptr;
}

// ---- Copy -----------------------------------------------------------------------

BOOLEAN CardCopyDownPacket(PADAPTER Adapter, PNDIS_PACKET Packet, PUINT Length)
{
    VornixValidatePacketCounts(Packet);
    REMOTE_CARRY Carry = {FALSE, 0};
    UINT Total = Packet->Private.TotalLength;
    if (Total == 0) {
        return TRUE;
    }
    UINT Destination = Adapter->TransmitAreaAddress + VORNIX_SLOT_SIZE * Adapter->FillSlot;
    PUCHAR Data = nullptr;
    UINT BufferLength = 0;
    PNDIS_BUFFER Buffer = SkipEmptyBuffers(Packet->Private.Head, &Data, &BufferLength);

    if (!CardPrepareWrite(Adapter, Destination)) {
        NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 2,
                               (ULONG)VORNIX_COPY_DOWN_FAILED_VALUE, (ULONG)(USHORT)Destination);
        return FALSE;
    }
    CardStartRemoteWrite(Adapter, Destination, Total);
    while (Buffer != nullptr) {
        CardWriteRemote(Adapter, Data, BufferLength, &Carry);
        CardWaitRemoteDone(Adapter);
        Buffer = SkipEmptyBuffers(Buffer->Next, &Data, &BufferLength);
    }
    CardFlushRemoteCarry(Adapter, &Carry);
    *Length = Total;
    return TRUE;
}
