// Information requests: queries answered from the Adapter record, and the
// packet filter, lookahead size and multicast list applied to the card.
#pragma once

#include "../card/card.h"

#define VORNIX_SUPPORTED_OID_COUNT 31

// Answers of the general identifiers.
#define VORNIX_MAXIMUM_FRAME_SIZE 1500     // payload, Ethernet header excluded
#define VORNIX_MAXIMUM_TOTAL_SIZE 1514     // Ethernet header included
#define VORNIX_LINK_SPEED 100000           // units of 100 bit/s: 10 Mbit/s
#define VORNIX_BLOCK_SIZE 256              // one transmit slot, one ring page
#define VORNIX_DRIVER_VERSION 0x0300       // NDIS 3.0
#define VORNIX_VENDOR_DESCRIPTION_SIZE 21  // the text and its NUL
#define VORNIX_MAC_OPTIONS                                                             \
    (NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_RECEIVE_SERIALIZED |         \
     NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK)

// Packet filter bits as they reach the card.
#define FILTER_UNSUPPORTED                                                             \
    (NDIS_PACKET_TYPE_SOURCE_ROUTING | NDIS_PACKET_TYPE_SMT | NDIS_PACKET_TYPE_GROUP |  \
     NDIS_PACKET_TYPE_ALL_FUNCTIONAL | NDIS_PACKET_TYPE_FUNCTIONAL | NDIS_PACKET_TYPE_MAC_FRAME)
#define FILTER_ALL_MULTICAST (NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS)
#define FILTER_RCR_AM (NDIS_PACKET_TYPE_MULTICAST | FILTER_ALL_MULTICAST)
#define FILTER_RCR_PRO NDIS_PACKET_TYPE_PROMISCUOUS
#define FILTER_RCR_AB (NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS)

#define VORNIX_MULTICAST_LIST_BYTES (VORNIX_MAX_MULTICAST * VORNIX_ADDRESS_LENGTH)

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
