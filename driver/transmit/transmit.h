// The transmit path: the send queue threaded through the packets, twelve
// 256-byte transmit slots in card memory, completion and error recovery.
#pragma once

#include "../card/card.h"

#define VORNIX_SLOT_SIZE 256
#define VORNIX_SLOT_SHIFT 8     // bytes to slots: (length + 255) >> 8
#define VORNIX_MIN_FRAME 60     // shortest frame on the wire, CRC excluded
#define VORNIX_MAX_FRAME 1514   // longest frame, CRC excluded
#define VORNIX_NO_ACTIVE_SLOT (-1)

// The single value of the error-log entry for a completion with no packet
// on the wire.
#define VORNIX_XMIT_NO_ACTIVE_VALUE 4
// First value of the error-log entry for a packet copy whose remote DMA
// never started; the slot's card address follows it.
#define VORNIX_COPY_DOWN_FAILED_VALUE 1

// Link to the next queued packet: the first pointer-sized word of the
// packet's MiniportReserved area.
#define VORNIX_QUEUE_LINK(Packet) (*(PNDIS_PACKET*)(PVOID)(Packet)->MiniportReserved)

// Slots taken by a packet of Length bytes.
static inline UINT VornixSlotsFor(UINT Length)
{
    return (Length + VORNIX_SLOT_SIZE - 1) >> VORNIX_SLOT_SHIFT;
}

NDIS_STATUS VornixSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
VOID VornixDoNextSend(PADAPTER Adapter);
VOID VornixXmitDpc(PADAPTER Adapter);
VOID CardStartXmit(PADAPTER Adapter);
BOOLEAN SyncCardGetXmitStatus(PVOID Adapter);
VOID OctogmetusceratorRevisited(PADAPTER Adapter);

// Where the next transmission begins once the active packet, Slots long,
// has gone: past it, or slot 0 when placement wrapped early.
UINT VornixFollowingSlot(PADAPTER Adapter, UINT Slots);
// Reads TSR and counts the finished transmission as sent or failed, and a
// sent one that collided as sent after one collision or after several.
VOID VornixCountTransmitResult(PADAPTER Adapter);
VOID VornixSetSlotStates(PADAPTER Adapter, UINT FirstSlot, UINT Slots, UINT State);

// Makes Private.Count, TotalLength and PhysicalCount current, as the
// wrapper's packet query does.
VOID VornixValidatePacketCounts(PNDIS_PACKET Packet);
BOOLEAN CardCopyDownPacket(PADAPTER Adapter, PNDIS_PACKET Packet, PUINT Length);
