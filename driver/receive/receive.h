// Interrupt service, the deferred handler's priority loop, the receive ring
// and the transfer of received data into protocols' packets.
#pragma once

#include "../transmit/transmit.h"

#define VORNIX_RECEIVE_BURST_LIMIT 10 // a pass stops once its count exceeds this
#define VORNIX_HEADER_COPY 6          // receive header plus two frame bytes
#define VORNIX_RECEIVE_HEADER 4       // status, next page, length low, length high
#define VORNIX_CRC_LENGTH 4           // counted in the header's length
#define VORNIX_PAGE_SIZE 256

// Receive header layout.
#define RCV_STATUS 0
#define RCV_NEXT_PAGE 1
#define RCV_LENGTH_LOW 2
#define RCV_LENGTH_HIGH 3

// The multicast bit of the first destination byte.
#define ETH_GROUP_BIT 0x01

// The single value of the error-log entry for a failed transfer copy.
#define VORNIX_TRANSFER_FAILED_VALUE 2

VOID VornixIsr(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
               NDIS_HANDLE MiniportAdapterContext);
VOID VornixHandleInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID VornixEnableInterrupt(NDIS_HANDLE MiniportAdapterContext);
VOID VornixDisableInterrupt(NDIS_HANDLE MiniportAdapterContext);

BOOLEAN VornixRcvDpc(PADAPTER Adapter);
BOOLEAN VornixPacketOK(PADAPTER Adapter);
UINT VornixIndicatePacket(PADAPTER Adapter);
BOOLEAN SyncCardGetCurrent(PVOID Adapter);
VOID CardSetBoundary(PADAPTER Adapter);
BOOLEAN SyncCardHandleOverflow(PVOID Adapter);
BOOLEAN SyncCardAcknowledgeOverflow(PVOID Adapter);
BOOLEAN SyncCardUpdateCounters(PVOID Adapter);
// The end of an overwrite recovery, at the close of the receive pass.
VOID VornixFinishOverflow(PADAPTER Adapter);

NDIS_STATUS VornixTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                               NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE MiniportReceiveContext,
                               UINT ByteOffset, UINT BytesToTransfer);
