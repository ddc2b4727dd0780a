// Interrupt service, the deferred handler's priority loop, the receive ring
// and the transfer of received data into protocols' packets.
#pragma once

#include "../transmit/transmit.h"

#define VORNIX_RECEIVE_BURST_LIMIT 10 // a pass stops once its count exceeds this
#define VORNIX_HEADER_COPY 6          // receive header plus two frame bytes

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

NDIS_STATUS VornixTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                               NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE MiniportReceiveContext,
                               UINT ByteOffset, UINT BytesToTransfer);
