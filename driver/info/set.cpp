// The set handler: packet filter, lookahead size and multicast list. The
// card may interrupt meanwhile, so every register write runs shut out from
// the ISR, whose IMR write would land on MAR7 while page 1 is selected.
#include "info.h"

// ---- Register routines, run through NdisMSynchronizeWithInterrupt ---------------------

BOOLEAN SyncCardSetReceiveConfig(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_RCR), Adapter->ReceiveConfig);
    return FALSE;
}

BOOLEAN SyncCardSetAllMulticast(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_PAGE1_START_ABORT);
    for (UINT i = 0; i < MAR_COUNT; i++) {
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_MAR0 + i), MAR_ACCEPT_ALL);
    }
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_ABORT);
    return FALSE;
}

BOOLEAN SyncCardCopyMulticastRegs(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_PAGE1_START_ABORT);
    for (UINT i = 0; i < MAR_COUNT; i++) {
        WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_MAR0 + i), Adapter->MulticastHash[i]);
    }
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_ABORT);
    return FALSE;
}

static VOID RunSynchronized(PADAPTER Adapter, W_SYNCHRONIZE_FUNCTION Routine)
{
    (VOID) NdisMSynchronizeWithInterrupt(&Adapter->InterruptObject, (PVOID)Routine, Adapter);
}

// ---- Workers ----------------------------------------------------------------------------

NDIS_STATUS DispatchSetMulticastAddressList(PADAPTER Adapter)
{
    CardFillMulticastRegs(Adapter); // memory only: no need to shut the ISR out
    RunSynchronized(Adapter, SyncCardCopyMulticastRegs);
    return NDIS_STATUS_SUCCESS;
}

static UCHAR ConfigBit(UCHAR Config, UCHAR Bit, BOOLEAN On)
{
    return On ? (UCHAR)(Config | Bit) : (UCHAR)(Config & ~Bit);
}

// MAR before RCR: multicast acceptance is switched on only over a hash
// that is already in place.
NDIS_STATUS DispatchSetPacketFilter(PADAPTER Adapter)
{
    UINT Filter = Adapter->PacketFilter;
    if (Filter & FILTER_ALL_MULTICAST) {
        RunSynchronized(Adapter, SyncCardSetAllMulticast);
    } else {
        DispatchSetMulticastAddressList(Adapter);
    }
    UCHAR Config = Adapter->ReceiveConfig;
    Config = ConfigBit(Config, RCR_AM, (Filter & FILTER_RCR_AM) != 0);
    Config = ConfigBit(Config, RCR_PRO, (Filter & FILTER_RCR_PRO) != 0);
    Config = ConfigBit(Config, RCR_AB, (Filter & FILTER_RCR_AB) != 0);
    Adapter->ReceiveConfig = Config;
    RunSynchronized(Adapter, SyncCardSetReceiveConfig);
    return NDIS_STATUS_SUCCESS;
}

// ---- Requests ---------------------------------------------------------------------------

static ULONG ReadValue(const VOID* Buffer)
{
    ULONG Value;
    VornixMoveMemory(&Value, Buffer, sizeof(Value)); // the caller's buffer may be unaligned
    return Value;
}

// A refused request reports how much of the buffer it read and needs no more.
static NDIS_STATUS Refuse(NDIS_STATUS Status, ULONG Read, PULONG BytesRead, PULONG BytesNeeded)
{
    *BytesRead = Read;
    *BytesNeeded = 0;
    return Status;
}

static NDIS_STATUS SetPacketFilter(PADAPTER Adapter, PVOID Buffer, ULONG Length, PULONG BytesRead,
                                   PULONG BytesNeeded)
{
    if (Length != sizeof(ULONG)) {
        return Refuse(NDIS_STATUS_INVALID_LENGTH, 0, BytesRead, BytesNeeded);
    }
    ULONG Filter = ReadValue(Buffer);
    if (Filter & FILTER_UNSUPPORTED) {
        return Refuse(NDIS_STATUS_NOT_SUPPORTED, sizeof(ULONG), BytesRead, BytesNeeded);
    }
    Adapter->PacketFilter = Filter;
    return DispatchSetPacketFilter(Adapter);
}

// A value above the limit leaves the caller's counters as they were.
static NDIS_STATUS SetLookahead(PADAPTER Adapter, PVOID Buffer, ULONG Length, PULONG BytesRead,
                                PULONG BytesNeeded)
{
    if (Length != sizeof(ULONG)) {
        return Refuse(NDIS_STATUS_INVALID_LENGTH, 0, BytesRead, BytesNeeded);
    }
    ULONG Lookahead = ReadValue(Buffer);
    if (Lookahead > VORNIX_MAX_LOOKAHEAD) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    Adapter->LookaheadLimit = Lookahead;
    return NDIS_STATUS_SUCCESS;
}

// Only eight addresses are stored: a longer list is refused whole rather
// than written past them.
static NDIS_STATUS SetMulticastList(PADAPTER Adapter, PVOID Buffer, ULONG Length, PULONG BytesRead,
                                    PULONG BytesNeeded)
{
    if (Length % VORNIX_ADDRESS_LENGTH != 0 || Length > VORNIX_MULTICAST_LIST_BYTES) {
        return Refuse(NDIS_STATUS_INVALID_LENGTH, 0, BytesRead, BytesNeeded);
    }
    VornixMoveMemory(Adapter->MulticastList, Buffer, Length);
    if (Adapter->PacketFilter & FILTER_ALL_MULTICAST) {
        return NDIS_STATUS_SUCCESS; // MAR holds all ones until the filter changes
    }
    return DispatchSetMulticastAddressList(Adapter);
}

static NDIS_STATUS ApplyRequest(PADAPTER Adapter, NDIS_OID Oid, PVOID Buffer, ULONG Length, PULONG BytesRead,
                                PULONG BytesNeeded)
{
    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        return SetPacketFilter(Adapter, Buffer, Length, BytesRead, BytesNeeded);
    case OID_GEN_CURRENT_LOOKAHEAD:
        return SetLookahead(Adapter, Buffer, Length, BytesRead, BytesNeeded);
    case OID_802_3_MULTICAST_LIST:
        return SetMulticastList(Adapter, Buffer, Length, BytesRead, BytesNeeded);
    default:
        return Refuse(NDIS_STATUS_INVALID_OID, 0, BytesRead, BytesNeeded);
    }
}

NDIS_STATUS VornixSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                 ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded)
{
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    NDIS_STATUS Status = ApplyRequest(Adapter, Oid, InformationBuffer, InformationBufferLength, BytesRead,
                                      BytesNeeded);
    if (Status == NDIS_STATUS_SUCCESS) {
        *BytesRead = InformationBufferLength;
        *BytesNeeded = 0;
    }
    return Status;
}
