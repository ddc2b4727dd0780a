// Information requests: queries answered from the Adapter record, and the
// packet filter, lookahead size and multicast list applied to the card.
#pragma once

#include "../card/card.h"

#define VORNIX_SUPPORTED_OID_COUNT 31

extern const NDIS_OID VornixSupportedOids[VORNIX_SUPPORTED_OID_COUNT];

NDIS_STATUS VornixQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                   ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded);
NDIS_STATUS VornixSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                 ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded);

NDIS_STATUS DispatchSetPacketFilter(PADAPTER Adapter);
NDIS_STATUS DispatchSetMulticastAddressList(PADAPTER Adapter);
VOID CardFillMulticastRegs(PADAPTER Adapter);
VOID CardGetMulticastBit(const UCHAR Address[VORNIX_ADDRESS_LENGTH], PUCHAR RegisterIndex, PUCHAR Mask);
ULONG CardComputeCrc(const UCHAR* Buffer, UINT Length);

BOOLEAN SyncCardSetReceiveConfig(PVOID Adapter);
BOOLEAN SyncCardSetAllMulticast(PVOID Adapter);
BOOLEAN SyncCardCopyMulticastRegs(PVOID Adapter);
