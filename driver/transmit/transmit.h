// The transmit path: the send queue threaded through the packets, twelve
// 256-byte transmit slots in card memory, completion and error recovery.
#pragma once

#include "../card/card.h"

#define VORNIX_SLOT_SIZE 256
#define VORNIX_MIN_FRAME 60     // shortest frame on the wire, CRC excluded
#define VORNIX_MAX_FRAME 1514   // longest frame, CRC excluded

// Link to the next queued packet: the first pointer-sized word of the
// packet's MiniportReserved area.
#define VORNIX_QUEUE_LINK(Packet) (*(PNDIS_PACKET*)(PVOID)(Packet)->MiniportReserved)

NDIS_STATUS VornixSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
VOID VornixDoNextSend(PADAPTER Adapter);
VOID VornixXmitDpc(PADAPTER Adapter);
VOID CardStartXmit(PADAPTER Adapter);
BOOLEAN SyncCardGetXmitStatus(PVOID Adapter);
VOID OctogmetusceratorRevisited(PADAPTER Adapter);

// Makes Private.Count, TotalLength and PhysicalCount current, as the
// wrapper's packet query does.
VOID VornixValidatePacketCounts(PNDIS_PACKET Packet);
BOOLEAN CardCopyDownPacket(PADAPTER Adapter, PNDIS_PACKET Packet, PUINT Length);
