// Block copies between host memory and card memory through the remote DMA.
// The host cannot map the card's packet memory; it loads an address and a
// count, starts a remote read or write, and moves the data through the data
// port, a byte at a time on an 8-bit board and a word at a time otherwise.
#include "remote_write.h"

#define LOW_BYTE(Value) ((UCHAR)((Value) & 0xFF))
#define HIGH_BYTE(Value) ((UCHAR)(((Value) >> 8) & 0xFF))

// ---- Hardware helpers -------------------------------------------------------

// Start address and byte count of the next remote DMA, low byte first.
static VOID CardLoadRemote(PADAPTER Adapter, UINT CardAddress, UINT Count)
{
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RSAR0), LOW_BYTE(CardAddress));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RSAR1), HIGH_BYTE(CardAddress));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RBCR0), LOW_BYTE(Count));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RBCR1), HIGH_BYTE(Count));
}

static PUSHORT CardDataPortWord(PADAPTER Adapter)
{
    return (PUSHORT)(PVOID)NIC_PORT(Adapter, NIC_DATA_PORT);
}

// The controller has begun a remote read once CRDA has left its start;
// a controller that never moves it does not answer.
static BOOLEAN CardWaitAddressMoved(PADAPTER Adapter, UINT Start)
{
    USHORT start = (USHORT)(Start & 0xFFFF);
    for (UINT reads = 0; reads < CRDA_WAIT_READS; reads++) {
        UCHAR low = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CRDA0));
        UCHAR high = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CRDA1));
        if ((USHORT)(low | (high << 8)) != start) {
            return TRUE;
        }
        KeStallExecutionProcessor(CRDA_WAIT_PAUSE_US);
    }
    return FALSE;
}

// RDC is left set for whoever acknowledges ISR next; a wait that runs out
// is not an error, the copy goes on.
VOID CardWaitRemoteDone(PADAPTER Adapter)
{
    for (UINT reads = 0; reads < RDC_WAIT_READS; reads++) {
        if (READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR)) & ISR_RDC) {
            return;
        }
        KeStallExecutionProcessor(RDC_WAIT_PAUSE_US);
    }
}

// A short remote read ahead of every remote write, so that the write does
// not start while the controller is still settling its DMA address.
BOOLEAN CardPrepareWrite(PADAPTER Adapter, UINT Even)
{
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_PAGE0_NO_DMA);
    CardLoadRemote(Adapter, Even, REMOTE_PREPARE_COUNT);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_REMOTE_READ);
    if (Adapter->ByteWide) {
        (VOID) READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_DATA_PORT));
        (VOID) READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_DATA_PORT));
    } else {
        (VOID) READ_PORT_USHORT(CardDataPortWord(Adapter));
    }
    return CardWaitAddressMoved(Adapter, Even);
}

// Word mode, odd target: the byte at CardAddress is written together with
// its even neighbour below, which is read first and written back unchanged.
static BOOLEAN CardWriteOddByte(PADAPTER Adapter, UINT CardAddress, UCHAR Value)
{
    UINT below = CardAddress - 1;
    CardLoadRemote(Adapter, below, REMOTE_PREPARE_COUNT);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_REMOTE_READ);
    UCHAR neighbour = LOW_BYTE(READ_PORT_USHORT(CardDataPortWord(Adapter)));

    if (!CardPrepareWrite(Adapter, CardAddress + 1)) {
        return FALSE;
    }
    CardLoadRemote(Adapter, below, REMOTE_PREPARE_COUNT);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_REMOTE_WRITE);
    WRITE_PORT_USHORT(CardDataPortWord(Adapter), (USHORT)(neighbour | (Value << 8)));
    CardWaitRemoteDone(Adapter);
    return TRUE;
}

VOID CardStartRemoteWrite(PADAPTER Adapter, UINT CardAddress, UINT Count)
{
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_PAGE0_NO_DMA);
    CardLoadRemote(Adapter, CardAddress, Count);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_REMOTE_WRITE);
}

// ---- Copies -------------------------------------------------------------------

BOOLEAN CardCopyDown(PADAPTER Adapter, UINT CardAddress, const UCHAR* Source, UINT Length)
{
    if (Length == 0) {
        return TRUE;
    }
    if (!Adapter->ByteWide && (CardAddress & 1)) {
        if (!CardWriteOddByte(Adapter, CardAddress, Source[0])) {
            return FALSE;
        }
        CardAddress++;
        Source++;
        Length--;
    }
    if (!CardPrepareWrite(Adapter, CardAddress + (CardAddress & 1))) {
        return FALSE;
    }
    CardStartRemoteWrite(Adapter, CardAddress, Length);
    REMOTE_CARRY Carry = {FALSE, 0};
    CardWriteRemote(Adapter, Source, Length, &Carry);
    CardFlushRemoteCarry(Adapter, &Carry);
    CardWaitRemoteDone(Adapter);
    return TRUE;
}

// Word mode: an odd start is read as the upper half of the word below it,
// and an odd end as the lower half of one more word; whole words go straight
// into the destination, whatever its alignment.
static VOID CardReadWords(PADAPTER Adapter, PUCHAR Destination, UINT CardAddress, UINT Length)
{
    if (CardAddress & 1) {
        CardLoadRemote(Adapter, CardAddress - 1, REMOTE_PREPARE_COUNT);
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_REMOTE_READ);
        Destination[0] = HIGH_BYTE(READ_PORT_USHORT(CardDataPortWord(Adapter)));
        CardWaitRemoteDone(Adapter);
        CardAddress++;
        Destination++;
        Length--;
    }
    CardLoadRemote(Adapter, CardAddress, Length + (Length & 1));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_REMOTE_READ);
    READ_PORT_BUFFER_USHORT(CardDataPortWord(Adapter), (PUSHORT)(PVOID)Destination, Length / 2);
    if (Length & 1) {
        Destination[Length - 1] = LOW_BYTE(READ_PORT_USHORT(CardDataPortWord(Adapter)));
    }
}

BOOLEAN CardCopyUp(PADAPTER Adapter, PUCHAR Destination, UINT CardAddress, UINT Length)
{
    if (Length == 0) {
        return TRUE;
    }
    (VOID) READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_PAGE0_NO_DMA);
    if (Adapter->ByteWide) {
        CardLoadRemote(Adapter, CardAddress, Length);
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_REMOTE_READ);
        READ_PORT_BUFFER_UCHAR(NIC_PORT(Adapter, NIC_DATA_PORT), Destination, Length);
    } else {
        CardReadWords(Adapter, Destination, CardAddress, Length);
    }
    CardWaitRemoteDone(Adapter);
    return TRUE;
}
