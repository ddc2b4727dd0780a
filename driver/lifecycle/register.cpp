// Registration of an adapter's resources, and the halt and reset handlers.
// Registration takes ports, card and interrupt in a fixed order and lets
// the transmitter onto the wire only as its very last step; a failure gives
// back what was taken, through exit A before the adapter joins the list and
// exit B after it.
#include "adapter.h"

#include "../card/card.h"

#define VORNIX_PAGE_SIZE 256
// Smallest useful ring: one maximum-size frame with its receive header and
// CRC (six pages), and one page more so that CURR never catches BNRY.
#define VORNIX_MIN_RING_PAGES 7
#define HALT_DRAIN_PAUSE_US 250000 // lets an interrupt already taken finish

// ---- The driver-wide list -----------------------------------------------------

static VOID VornixListInsert(PADAPTER Adapter)
{
    Adapter->NextAdapter = VornixMiniportBlock.AdapterList;
    VornixMiniportBlock.AdapterList = Adapter;
}

static VOID VornixListRemove(PADAPTER Adapter)
{
    if (VornixMiniportBlock.AdapterList == Adapter) {
        VornixMiniportBlock.AdapterList = Adapter->NextAdapter;
        return;
    }
    for (PADAPTER entry = VornixMiniportBlock.AdapterList; entry != nullptr; entry = entry->NextAdapter) {
        if (entry->NextAdapter == Adapter) {
            entry->NextAdapter = Adapter->NextAdapter;
            return;
        }
    }
}

// ---- Card memory layout -----------------------------------------------------------

// Twelve transmit slots from the start of card memory, the ring after them.
static BOOLEAN VornixMemoryFits(const ADAPTER* Adapter)
{
    UINT needed = (Adapter->TransmitSlotCount + VORNIX_MIN_RING_PAGES) * VORNIX_PAGE_SIZE;
    return Adapter->CardMemorySize >= needed;
}

static VOID VornixLayOutMemory(PADAPTER Adapter)
{
    Adapter->TransmitAreaAddress = Adapter->CardMemoryStart;
    Adapter->TransmitPage = (UCHAR)(Adapter->CardMemoryStart >> 8);
    Adapter->RingStartAddress = Adapter->CardMemoryStart + VORNIX_PAGE_SIZE * Adapter->TransmitSlotCount;
    Adapter->RingFirstPage = (UCHAR)(Adapter->TransmitPage + Adapter->TransmitSlotCount);
    Adapter->ReceiveConfig = 0;
    Adapter->ActiveSlot = -1;
    Adapter->RingEndAddress = Adapter->CardMemoryStart + Adapter->CardMemorySize;
    Adapter->RingStopPage = (UCHAR)(Adapter->TransmitPage + Adapter->CardMemorySize / VORNIX_PAGE_SIZE);
    for (UINT slot = 0; slot < Adapter->TransmitSlotCount; slot++) {
        Adapter->SlotState[slot] = SLOT_EMPTY;
    }
}

// ---- Registration ---------------------------------------------------------------------

// The card is there, brought up, large enough, and its address is known.
static BOOLEAN VornixBringUpCard(PADAPTER Adapter)
{
    if (Adapter->CardType == 0 && !CardCheckParameters(Adapter)) {
        return FALSE;
    }
    if (!CardInitialize(Adapter) || !VornixMemoryFits(Adapter)) {
        return FALSE;
    }
    VornixLayOutMemory(Adapter);
    return CardReadEthernetAddress(Adapter);
}

// Programs and starts the controller in loopback, then connects the
// interrupt; the status names the step that failed, after its log entry.
static NDIS_STATUS VornixStartCard(PADAPTER Adapter)
{
    if (!CardSetup(Adapter)) {
        NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    NDIS_STATUS status = NdisMRegisterInterrupt(&Adapter->InterruptObject, Adapter->AdapterHandle,
                                                Adapter->InterruptLevel, Adapter->InterruptLevel, FALSE, FALSE,
                                                NdisInterruptLatched);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_INTERRUPT_CONNECT, 0);
    }
    return status;
}

NDIS_STATUS VornixRegisterAdapter(PADAPTER Adapter, BOOLEAN ConfigurationError, ULONG ConfigurationErrorValue)
{
    if (Adapter->TransmitSlotCount > VORNIX_MAX_TRANSMIT_SLOTS) {
        return NDIS_STATUS_RESOURCES;
    }
    if (ConfigurationError) {
        NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1,
                               ConfigurationErrorValue);
        return NDIS_STATUS_FAILURE;
    }
    NdisMSetAttributes(Adapter->AdapterHandle, Adapter, FALSE, (NDIS_INTERFACE_TYPE)Adapter->BusType);

    PVOID portBase = nullptr;
    NDIS_STATUS status =
        NdisMRegisterIoPortRange(&portBase, Adapter->AdapterHandle, Adapter->IoPortBase, NIC_PORT_COUNT);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    Adapter->PortBase = (PUCHAR)portBase;

    if (!VornixBringUpCard(Adapter)) {
        goto ExitA;
    }
    Adapter->InterruptMask = IMR_DRIVER_MASK;
    VornixListInsert(Adapter);
    status = VornixStartCard(Adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        goto ExitB;
    }
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_TCR), TCR_NORMAL);
    return NDIS_STATUS_SUCCESS;

ExitA:
    NdisWriteErrorLogEntry(Adapter->AdapterHandle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
    NdisMDeregisterIoPortRange(Adapter->AdapterHandle, Adapter->IoPortBase, NIC_PORT_COUNT, Adapter->PortBase);
    return NDIS_STATUS_ADAPTER_NOT_FOUND;

ExitB:
    VornixListRemove(Adapter);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_STOP_NO_DMA);
    NdisMDeregisterIoPortRange(Adapter->AdapterHandle, Adapter->IoPortBase, NIC_PORT_COUNT, Adapter->PortBase);
    return status;
}

// ---- Halt and reset ---------------------------------------------------------------------

// The controller is off the wire before the interrupt goes, and the ports
// and record go only once an interrupt already under way has drained.
VOID VornixHalt(NDIS_HANDLE MiniportAdapterContext)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
    CardStop(adapter);
    NdisMDeregisterInterrupt(&adapter->InterruptObject);
    KeStallExecutionProcessor(HALT_DRAIN_PAUSE_US);
    NdisMDeregisterIoPortRange(adapter->AdapterHandle, adapter->IoPortBase, NIC_PORT_COUNT, adapter->PortBase);
    VornixListRemove(adapter);
    NdisFreeMemory(adapter, sizeof(ADAPTER), 0);
}

// Queued and slotted packets are dropped without completion; the station
// address, filter and multicast registers come back from the record.
NDIS_STATUS VornixReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext)
{
    (VOID) AddressingReset;
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
    adapter->FillSlot = 0;
    adapter->SendSlot = 0;
    adapter->ActiveSlot = -1;
    adapter->PendingHead = nullptr;
    adapter->PendingTail = nullptr;
    // The transmitter is idle after a reset: a transmission the reset cut is
    // owed to nobody, and an overwrite recovery must not issue it again.
    adapter->TransmitStarted = FALSE;
    adapter->RestartAfterOverflow = FALSE;
    for (UINT slot = 0; slot < adapter->TransmitSlotCount; slot++) {
        adapter->SlotState[slot] = SLOT_EMPTY;
    }
    adapter->InterruptMask = IMR_DRIVER_MASK;
    return CardReset(adapter) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}
