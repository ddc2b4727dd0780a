// The initialize handler: picks the medium, allocates the Adapter record,
// reads the configuration store (and on Micro Channel the POS data) and
// hands a configured record to registration. A bad configuration is not
// refused here: it travels into registration, which logs it and fails.
#include "adapter.h"

#define DEFAULT_IO_BASE 0x300
#define DEFAULT_INTERRUPT 3
#define DEFAULT_MULTICAST_LIMIT VORNIX_MAX_MULTICAST
#define LOWEST_INTERRUPT 2
#define HIGHEST_INTERRUPT 15
#define PCCARD_WINDOW_ADDRESS 0xD4000
#define PCCARD_WINDOW_SIZE 0x1000
#define CARD_TYPE_PCCARD 1
#define IO_BASE_DECODED_BITS 0xFFFF // the card decodes only the low 16 address bits

// POS byte 1: I/O base in bits 1-3, interrupt in bits 5-6.
#define POS_IO_MASK 0x0E
#define POS_IO_SHIFT 1
#define POS_IRQ_MASK 0x60
#define POS_IRQ_SHIFT 5
#define POS_ID_VORNIX_A 0x67B0
#define POS_ID_VORNIX_B 0x7154

// Logged for a refusal that has no configured value of its own.
#define CONFIG_ERROR_GENERIC ((ULONG)NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION)

#define ISA_IO_BASE_COUNT 4
#define POS_IO_BASE_COUNT 8
#define POS_IRQ_COUNT 4

static const USHORT IsaIoBases[ISA_IO_BASE_COUNT] = {0x300, 0x320, 0x340, 0x360};
static const UCHAR IsaConfigOptions[ISA_IO_BASE_COUNT] = {0x20, 0x21, 0x22, 0x23};
static const ULONG PosIoBasesA[POS_IO_BASE_COUNT] = {0x300, 0x1000, 0x2020, 0x8020, 0x300, 0x320, 0x340, 0x360};
static const ULONG PosIoBasesB[POS_IO_BASE_COUNT] = {0x300,  0x1000, 0x2020, 0x8020,
                                                     0xA0A0, 0xB0B0, 0xC0C0, 0xC3D0};
static const UCHAR PosInterrupts[POS_IRQ_COUNT] = {3, 4, 5, 9};

// What one call has gathered before it is stored in the record.
typedef struct _VORNIX_CONFIGURATION {
    NDIS_HANDLE Handle;
    NDIS_HANDLE WrapperContext;
    ULONG IoBase;
    UCHAR Interrupt;
    ULONG MulticastLimit;
    BOOLEAN Error;
    ULONG ErrorValue;
} VORNIX_CONFIGURATION;

// ---- Configuration store --------------------------------------------------------

// TRUE with the value when the keyword is present; the value is taken from
// IntegerData whatever type the store reports back.
static BOOLEAN VornixReadValue(VORNIX_CONFIGURATION* Config, NDIS_STRING Keyword, NDIS_PARAMETER_TYPE Type,
                               PULONG Value)
{
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
    NdisReadConfiguration(&status, &parameter, Config->Handle, &Keyword, Type);
    if (status != NDIS_STATUS_SUCCESS || parameter == nullptr) {
        return FALSE;
    }
    *Value = parameter->ParameterData.IntegerData;
    return TRUE;
}

static VOID VornixRefuse(VORNIX_CONFIGURATION* Config, ULONG Value)
{
    Config->Error = TRUE;
    Config->ErrorValue = Value;
}

// Exactly six bytes replace the PROM address; any other length is ignored.
static VOID VornixReadNetworkAddress(PADAPTER Adapter, VORNIX_CONFIGURATION* Config)
{
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PVOID address = nullptr;
    UINT length = 0;
    NdisReadNetworkAddress(&status, &address, &length, Config->Handle);
    if (status == NDIS_STATUS_SUCCESS && length == VORNIX_ADDRESS_LENGTH && address != nullptr) {
        VornixMoveMemory(Adapter->StationAddress, address, VORNIX_ADDRESS_LENGTH);
    }
}

// ---- Micro Channel ----------------------------------------------------------------

// TRUE when the POS data named a Vornix adapter and gave base and interrupt.
static BOOLEAN VornixDecodePos(VORNIX_CONFIGURATION* Config)
{
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    UINT channel = 0;
    NDIS_MCA_POS_DATA pos;
    VornixZeroMemory(&pos, sizeof(pos));
    NdisReadMcaPosInformation(&status, Config->WrapperContext, &channel, &pos);
    if (status != NDIS_STATUS_SUCCESS) {
        VornixRefuse(Config, CONFIG_ERROR_GENERIC);
        return FALSE;
    }
    const ULONG* bases;
    if (pos.AdapterId == POS_ID_VORNIX_A) {
        bases = PosIoBasesA;
    } else if (pos.AdapterId == POS_ID_VORNIX_B) {
        bases = PosIoBasesB;
    } else {
        return FALSE;
    }
    Config->IoBase = bases[(pos.PosData1 & POS_IO_MASK) >> POS_IO_SHIFT];
    Config->Interrupt = PosInterrupts[(pos.PosData1 & POS_IRQ_MASK) >> POS_IRQ_SHIFT];
    return TRUE;
}

// ---- ISA keywords -------------------------------------------------------------------

// Only the low 16 bits decide; the whole value is kept as the base.
static BOOLEAN VornixReadIoBase(PADAPTER Adapter, VORNIX_CONFIGURATION* Config)
{
    ULONG value;
    if (VornixReadValue(Config, NDIS_STRING_CONST(u"IoBaseAddress"), NdisParameterHexInteger, &value)) {
        Config->IoBase = value;
    }
    for (UINT i = 0; i < ISA_IO_BASE_COUNT; i++) {
        if ((Config->IoBase & IO_BASE_DECODED_BITS) == IsaIoBases[i]) {
            Adapter->ConfigOptionValue = IsaConfigOptions[i];
            return TRUE;
        }
    }
    VornixRefuse(Config, Config->IoBase);
    return FALSE;
}

// The low byte is the interrupt, judged as a signed number.
static BOOLEAN VornixReadInterrupt(VORNIX_CONFIGURATION* Config)
{
    ULONG value;
    if (VornixReadValue(Config, NDIS_STRING_CONST(u"InterruptNumber"), NdisParameterHexInteger, &value)) {
        Config->Interrupt = (UCHAR)value;
    }
    CCHAR level = (CCHAR)Config->Interrupt;
    if (level < LOWEST_INTERRUPT || level > HIGHEST_INTERRUPT) {
        VornixRefuse(Config, (ULONG)(LONG)level);
        return FALSE;
    }
    return TRUE;
}

static VOID VornixReadAttributeWindow(PADAPTER Adapter, VORNIX_CONFIGURATION* Config)
{
    ULONG value;
    Adapter->AttributeWindowAddress = PCCARD_WINDOW_ADDRESS;
    if (VornixReadValue(Config, NDIS_STRING_CONST(u"PCCARDAttributeMemoryAddress"), NdisParameterHexInteger,
                        &value)) {
        Adapter->AttributeWindowAddress = value;
    }
    Adapter->AttributeWindowSize = PCCARD_WINDOW_SIZE;
    if (VornixReadValue(Config, NDIS_STRING_CONST(u"PCCARDAttributeMemorySize"), NdisParameterHexInteger,
                        &value)) {
        Adapter->AttributeWindowSize = value;
    }
}

// ---- The keywords in their order --------------------------------------------------------

// Reads everything after the network address; a recorded error ends the
// reading, so no keyword after it is looked at.
static VOID VornixReadKeywords(PADAPTER Adapter, VORNIX_CONFIGURATION* Config)
{
    ULONG value;
    // One adapter at a time on a multiprocessor machine.
    if (NdisSystemProcessorCount() > 1 && VornixMiniportBlock.AdapterList != nullptr) {
        VornixRefuse(Config, CONFIG_ERROR_GENERIC);
        return;
    }
    if (VornixReadValue(Config, NDIS_STRING_CONST(u"BusType"), NdisParameterHexInteger, &value)) {
        Adapter->BusType = (UCHAR)value;
    }
    BOOLEAN fromPos = FALSE;
    if (Adapter->BusType == NdisInterfaceMca) {
        fromPos = VornixDecodePos(Config);
        if (Config->Error) {
            return;
        }
    }
    if (!fromPos) {
        if (!VornixReadIoBase(Adapter, Config) || !VornixReadInterrupt(Config)) {
            return;
        }
        if (Adapter->CardType == CARD_TYPE_PCCARD) {
            VornixReadAttributeWindow(Adapter, Config);
        }
    }
    if (VornixReadValue(Config, NDIS_STRING_CONST(u"MaximumMulticastList"), NdisParameterInteger, &value)) {
        Config->MulticastLimit = value;
    }
}

// With an error recorded these are whatever the reading left.
static VOID VornixStoreConfiguration(PADAPTER Adapter, const VORNIX_CONFIGURATION* Config,
                                     NDIS_HANDLE MiniportAdapterHandle)
{
    Adapter->TransmitSlotCount = VORNIX_MAX_TRANSMIT_SLOTS;
    Adapter->IoPortBase = Config->IoBase;
    Adapter->InterruptLevel = Config->Interrupt;
    // The record holds eight addresses; never report room for more.
    Adapter->MulticastListLimit =
        Config->MulticastLimit > VORNIX_MAX_MULTICAST ? VORNIX_MAX_MULTICAST : Config->MulticastLimit;
    Adapter->AdapterHandle = MiniportAdapterHandle;
    Adapter->LookaheadLimit = VORNIX_MAX_LOOKAHEAD;
}

// ---- The handler ----------------------------------------------------------------------------

static BOOLEAN VornixSelectMedium(PUINT SelectedMediumIndex, const NDIS_MEDIUM* MediumArray, UINT MediumArraySize)
{
    for (UINT i = 0; i < MediumArraySize; i++) {
        if (MediumArray[i] == NdisMedium802_3) {
            *SelectedMediumIndex = i;
            return TRUE;
        }
    }
    return FALSE;
}

NDIS_STATUS VornixInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray,
                             UINT MediumArraySize, NDIS_HANDLE MiniportAdapterHandle,
                             NDIS_HANDLE WrapperConfigurationContext)
{
    (VOID) OpenErrorStatus;
    if (!VornixSelectMedium(SelectedMediumIndex, MediumArray, MediumArraySize)) {
        return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }

    VORNIX_CONFIGURATION config;
    VornixZeroMemory(&config, sizeof(config));
    config.WrapperContext = WrapperConfigurationContext;
    config.IoBase = DEFAULT_IO_BASE;
    config.Interrupt = DEFAULT_INTERRUPT;
    config.MulticastLimit = DEFAULT_MULTICAST_LIMIT;

    PVOID memory = nullptr;
    NDIS_STATUS status = NdisAllocateMemory(&memory, sizeof(ADAPTER), 0, HighestAcceptableMax);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    PADAPTER adapter = (PADAPTER)memory;
    VornixZeroMemory(adapter, sizeof(ADAPTER));

    NdisOpenConfiguration(&status, &config.Handle, WrapperConfigurationContext);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(adapter, sizeof(ADAPTER), 0);
        return status;
    }
    ULONG value;
    if (VornixReadValue(&config, NDIS_STRING_CONST(u"CardType"), NdisParameterHexInteger, &value)) {
        adapter->CardType = value;
    }
    VornixReadNetworkAddress(adapter, &config);
    VornixReadKeywords(adapter, &config);
    NdisCloseConfiguration(config.Handle);

    VornixStoreConfiguration(adapter, &config, MiniportAdapterHandle);
    if (VornixRegisterAdapter(adapter, config.Error, config.ErrorValue) == NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_SUCCESS;
    }
    NdisFreeMemory(adapter, sizeof(ADAPTER), 0);
    return NDIS_STATUS_FAILURE;
}
