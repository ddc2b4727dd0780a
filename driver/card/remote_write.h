// Feeding a started remote write through the data port: shared by the
// block copy and the packet copy, and inlined into both, since every byte
// that goes into card memory passes here.
#pragma once

#include "card.h"

// Word mode: the last byte of a piece of odd length, still owed to the
// data port.
typedef struct _REMOTE_CARRY {
    BOOLEAN Held;
    UCHAR Byte;
} REMOTE_CARRY, *PREMOTE_CARRY;

// Feeds Length bytes, each byte (8-bit board) or word (16-bit board)
// followed by the data-port pause. In word mode a carried byte goes first,
// paired with the first byte here and with no pause after it; an odd byte
// at the end is carried. The port is taken once, each word read in one
// load, low byte first, and four words go round the loop a pass.
static inline VOID CardWriteRemote(PADAPTER Adapter, const UCHAR* Data, UINT Length, PREMOTE_CARRY Carry)
{
    if (Adapter->ByteWide) {
        PUCHAR Port = NIC_PORT(Adapter, NIC_DATA_PORT);
        for (const UCHAR* Byte = Data; Byte != Data + Length; Byte++) {
            WRITE_PORT_UCHAR(Port, *Byte);
            KeStallExecutionProcessor(DATA_PORT_PAUSE_US);
        }
        return;
    }
    PUSHORT Port = (PUSHORT)(PVOID)NIC_PORT(Adapter, NIC_DATA_PORT);
    if (Carry->Held && Length != 0) {
        WRITE_PORT_USHORT(Port, (USHORT)(Carry->Byte | (Data[0] << 8))); // joins two buffers; no pause
        Data++;
        Length--;
        Carry->Held = FALSE;
    }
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

// A carried byte travels alone in the low half of one last word, with no
// pause after it.
static inline VOID CardFlushRemoteCarry(PADAPTER Adapter, PREMOTE_CARRY Carry)
{
    if (Carry->Held) {
        WRITE_PORT_USHORT((PUSHORT)(PVOID)NIC_PORT(Adapter, NIC_DATA_PORT), Carry->Byte);
        Carry->Held = FALSE;
    }
}
