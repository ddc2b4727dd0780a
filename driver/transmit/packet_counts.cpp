// The packet's cached counts, made current the way the wrapper's packet
// query does, so that the send path can trust Private.TotalLength.
#include "transmit.h"

VOID VornixValidatePacketCounts(PNDIS_PACKET Packet)
{
    if (Packet->Private.ValidCounts) {
        return;
    }
    UINT Total = 0;
    UINT Pages = 0;
    UINT Count = 0;
    for (PNDIS_BUFFER Buffer = Packet->Private.Head; Buffer != nullptr; Buffer = Buffer->Next) {
        UINT Length = 0;
        NdisQueryBuffer(Buffer, nullptr, &Length);
        Total += Length;
        Pages += NDIS_BUFFER_TO_SPAN_PAGES(Buffer);
        Count++;
    }
    Packet->Private.Count = Count;
    Packet->Private.TotalLength = Total;
    Packet->Private.PhysicalCount = Pages;
    Packet->Private.ValidCounts = TRUE;
}
