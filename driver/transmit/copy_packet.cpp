// Gathers a packet's buffer chain into its transmit slot as one remote
// write. In word mode a buffer of odd length leaves its last byte to be
// paired with the first byte of the next non-empty buffer.
#include "transmit.h"

// ---- Hardware helpers ---------------------------------------------------------

static VOID WriteRemoteRange(PADAPTER Adapter, UINT Address, UINT Count, UCHAR Command)
{
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_PAGE0_NO_DMA);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RSAR0), (UCHAR)Address);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RSAR1), (UCHAR)(Address >> 8));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RBCR0), (UCHAR)Count);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RBCR1), (UCHAR)(Count >> 8));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), Command);
}

static VOID WriteDataWord(PADAPTER Adapter, UCHAR Low, UCHAR High)
{
    WRITE_PORT_USHORT((PUSHORT)NIC_PORT(Adapter, NIC_DATA_PORT), (USHORT)(Low | (High << 8)));
}

// ---- Chain walking --------------------------------------------------------------

// The byte of an odd-length buffer still owed to the data port (word mode).
typedef struct _CARRY {
    BOOLEAN Held;
    UCHAR Byte;
} CARRY;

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

static VOID SendBytes(PADAPTER Adapter, const UCHAR* Data, UINT Length)
{
    PUCHAR Port = NIC_PORT(Adapter, NIC_DATA_PORT);
    for (const UCHAR* Byte = Data; Byte != Data + Length; Byte++) {
        WRITE_PORT_UCHAR(Port, *Byte);
        KeStallExecutionProcessor(DATA_PORT_PAUSE_US);
    }
}

static VOID SendWords(PADAPTER Adapter, const UCHAR* Data, UINT Length, CARRY* Carry)
{
    if (Carry->Held) {
        WriteDataWord(Adapter, Carry->Byte, Data[0]); // joins two buffers; no pause
        Data++;
        Length--;
        Carry->Held = FALSE;
    }
    // Every word of a packet passes here: the port is taken once, each word
    // is read in one load, low byte first, and four go round the loop a pass.
    PUSHORT Port = (PUSHORT)NIC_PORT(Adapter, NIC_DATA_PORT);
    const UCHAR* End = Data + (Length & ~1u);
#pragma GCC unroll 4
    for (const UCHAR* Word = Data; Word != End; Word += 2) {
        WRITE_PORT_USHORT(Port, (USHORT)(Word[0] | (Word[1] << 8)));
        KeStallExecutionProcessor(DATA_PORT_PAUSE_US);
    }
    if (Length & 1) {
        Carry->Held = TRUE;
        Carry->Byte = Data[Length - 1];
    }
}

// ---- Copy -----------------------------------------------------------------------

BOOLEAN CardCopyDownPacket(PADAPTER Adapter, PNDIS_PACKET Packet, PUINT Length)
{
    VornixValidatePacketCounts(Packet);
    CARRY Carry = {FALSE, 0};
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
    WriteRemoteRange(Adapter, Destination, Total, CR_START_REMOTE_WRITE);
    while (Buffer != nullptr) {
        if (Adapter->ByteWide) {
            SendBytes(Adapter, Data, BufferLength);
        } else {
            SendWords(Adapter, Data, BufferLength, &Carry);
        }
        CardWaitRemoteDone(Adapter);
        Buffer = SkipEmptyBuffers(Buffer->Next, &Data, &BufferLength);
    }
    if (Carry.Held) {
        WriteDataWord(Adapter, Carry.Byte, 0);
    }
    *Length = Total;
    return TRUE;
}
