// The driver's entry point and its static data: the driver-wide record,
// the padding bytes for short frames and the physical-address limit for
// the Adapter record. Hands the wrapper the table of handlers.
#include "adapter.h"

#include "../info/info.h"
#include "../receive/receive.h"
#include "../transmit/transmit.h"

#define VORNIX_NDIS_MAJOR_VERSION 3
#define VORNIX_NDIS_MINOR_VERSION 0

VORNIX_MINIPORT_BLOCK VornixMiniportBlock;

// ASCII spaces behind a frame shorter than the 60-byte minimum.
const UCHAR BlankBuffer[60] = {
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
};

// The record may lie anywhere in physical memory.
const NDIS_PHYSICAL_ADDRESS HighestAcceptableMax = {{0xFFFFFFFFu, -1}};

// Version 3.0; no hang check and no reconfiguration are offered.
static VOID VornixFillCharacteristics(PNDIS_MINIPORT_CHARACTERISTICS Table)
{
    VornixZeroMemory(Table, sizeof(*Table));
    Table->MajorNdisVersion = VORNIX_NDIS_MAJOR_VERSION;
    Table->MinorNdisVersion = VORNIX_NDIS_MINOR_VERSION;
    Table->CheckForHangHandler = nullptr;
    Table->DisableInterruptHandler = VornixDisableInterrupt;
    Table->EnableInterruptHandler = VornixEnableInterrupt;
    Table->HaltHandler = VornixHalt;
    Table->HandleInterruptHandler = VornixHandleInterrupt;
    Table->InitializeHandler = VornixInitialize;
    Table->ISRHandler = VornixIsr;
    Table->QueryInformationHandler = VornixQueryInformation;
    Table->ReconfigureHandler = nullptr;
    Table->ResetHandler = VornixReset;
    Table->SendHandler = VornixSend;
    Table->SetInformationHandler = VornixSetInformation;
    Table->TransferDataHandler = VornixTransferData;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    NDIS_HANDLE wrapper = nullptr;
    NdisInitializeWrapper(&wrapper, DriverObject, RegistryPath, nullptr);
    VornixMiniportBlock.WrapperHandle = wrapper;
    VornixMiniportBlock.AdapterList = nullptr;

    NDIS_MINIPORT_CHARACTERISTICS characteristics;
    VornixFillCharacteristics(&characteristics);
    if (NdisMRegisterMiniport(wrapper, &characteristics, sizeof(characteristics)) == NDIS_STATUS_SUCCESS) {
        return STATUS_SUCCESS;
    }
    // Nothing of the driver stays behind in the wrapper when it is refused.
    NdisTerminateWrapper(wrapper, nullptr);
    return STATUS_UNSUCCESSFUL;
}
