// Programming the controller for operation from the Adapter record, taking
// it off the wire, and putting it back. Everything is loaded from the
// record, so a reset restores the address, filter and ring as they were.
#include "card.h"

static VOID CardWriteRegister(PADAPTER Adapter, UINT Offset, UCHAR Value)
{
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, Offset), Value);
}

// Page-1 part of the setup: station address, multicast filter, current
// page. Entered only while the controller is stopped with every ISR bit
// acknowledged, and left through a page-0 command.
static VOID CardLoadPageOne(PADAPTER Adapter)
{
    // Promiscuous mode takes every physical address, but group addresses
    // still pass through the hash: it needs all ones in MAR, as the
    // packet-filter path loads them, or a reset would cut the adapter off
    // from every group outside its list.
    BOOLEAN allMulticast =
        (Adapter->PacketFilter & (NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS)) != 0;

    CardWriteRegister(Adapter, NIC_CR, CR_PAGE1_STOP_ABORT);
    for (UINT i = 0; i < VORNIX_ADDRESS_LENGTH; i++) {
        CardWriteRegister(Adapter, NIC_PAR0 + i, Adapter->StationAddress[i]);
    }
    for (UINT i = 0; i < MAR_COUNT; i++) {
        CardWriteRegister(Adapter, NIC_MAR0 + i, allMulticast ? MAR_ACCEPT_ALL : Adapter->MulticastHash[i]);
    }
    CardWriteRegister(Adapter, NIC_CURR, Adapter->WritePage);
    CardWriteRegister(Adapter, NIC_CR, CR_STOP_ABORT);
}

BOOLEAN CardSetup(PADAPTER Adapter)
{
    CardWriteRegister(Adapter, NIC_CR, CR_STOP_ABORT);
    UCHAR command = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR));
    // A window with no card behind it reads all ones, both bits included;
    // a controller just told to stop on page 0 never reports page 3.
    if ((command & CR_STOP_ABORT) != CR_STOP_ABORT || command == NIC_FLOATING) {
        return FALSE;
    }

    CardWriteRegister(Adapter, NIC_DCR, Adapter->ByteWide ? DCR_BYTE_WIDE : DCR_WORD_WIDE);
    CardWriteRegister(Adapter, NIC_RBCR1, 0x00);
    CardWriteRegister(Adapter, NIC_RBCR0, 0x00);
    CardWriteRegister(Adapter, NIC_RCR, Adapter->ReceiveConfig);
    CardWriteRegister(Adapter, NIC_TCR, TCR_LOOPBACK);
    CardWriteRegister(Adapter, NIC_BNRY, Adapter->RingFirstPage);
    CardWriteRegister(Adapter, NIC_PSTART, Adapter->RingFirstPage);
    CardWriteRegister(Adapter, NIC_PSTOP, Adapter->RingStopPage);

    // The ring starts empty: the first frame goes one page past BNRY.
    Adapter->OverflowInProgress = FALSE;
    Adapter->WritePage = (UCHAR)(Adapter->RingFirstPage + 1);
    Adapter->ReadPage = Adapter->WritePage;

    CardWriteRegister(Adapter, NIC_ISR, ISR_ALL);
    CardWriteRegister(Adapter, NIC_IMR, Adapter->InterruptMask);
    CardLoadPageOne(Adapter);
    CardWriteRegister(Adapter, NIC_CR, CR_START_ABORT);
    return TRUE;
}

// Leaves the controller started in internal loopback with no remote DMA
// pending, so nothing more reaches the wire; IMR is left as it was.
VOID CardStop(PADAPTER Adapter)
{
    SyncCardStop(Adapter);
    CardWriteRegister(Adapter, NIC_RBCR1, 0x00);
    CardWriteRegister(Adapter, NIC_RBCR0, 0x00);
    for (UINT reads = 0; reads < STOP_RST_WAIT_READS; reads++) {
        if (READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_ISR)) & ISR_RST) {
            break;
        }
        KeStallExecutionProcessor(STOP_RST_WAIT_PAUSE_US);
    }
    CardWriteRegister(Adapter, NIC_TCR, TCR_LOOPBACK);
    CardWriteRegister(Adapter, NIC_CR, CR_START_ABORT);
}

BOOLEAN CardReset(PADAPTER Adapter)
{
    CardStop(Adapter);
    KeStallExecutionProcessor(CONTROLLER_SETTLE_US);
    if (!CardSetup(Adapter)) {
        NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 2, (ULONG)0, (ULONG)1);
        return FALSE;
    }
    CardWriteRegister(Adapter, NIC_TCR, TCR_NORMAL);
    return TRUE;
}
