// The Adapter record, the driver-wide record and the handlers of the table
// given to the wrapper. One record per adapter, allocated whole and zeroed
// by the initialize handler, freed by halt or by a failed initialization.
#pragma once

#include "../platform/hal.h"
#include "../platform/ndis.h"

#define VORNIX_MAX_TRANSMIT_SLOTS 12
#define VORNIX_MAX_MULTICAST 8
#define VORNIX_ETHERNET_HEADER 14
#define VORNIX_MAX_LOOKAHEAD 238
#define VORNIX_LOOKAHEAD_BUFFER (VORNIX_ETHERNET_HEADER + VORNIX_MAX_LOOKAHEAD)
#define VORNIX_ADDRESS_LENGTH 6

// Slot states.
#define SLOT_EMPTY 0
#define SLOT_FULL 2

typedef struct _ADAPTER {
    // Platform handles and list.
    NDIS_HANDLE AdapterHandle;
    NDIS_MINIPORT_INTERRUPT InterruptObject;
    struct _ADAPTER* NextAdapter;
    UINT ReceiveBurstCount;

    // Configuration.
    UINT TransmitSlotCount;
    UINT IoPortBase;
    UCHAR InterruptLevel;
    UINT MulticastListLimit;
    UCHAR BusType;
    UINT CardType;
    UINT AttributeWindowAddress;
    UINT AttributeWindowSize;

    // Transmit slots and send queue.
    UINT FillSlot;
    UINT SendSlot;
    LONG ActiveSlot;
    BOOLEAN TransmitStarted;
    BOOLEAN RestartAfterOverflow;
    UINT SlotState[VORNIX_MAX_TRANSMIT_SLOTS];
    PNDIS_PACKET SlotPacket[VORNIX_MAX_TRANSMIT_SLOTS];
    UINT SlotLength[VORNIX_MAX_TRANSMIT_SLOTS];
    PNDIS_PACKET PendingHead;
    PNDIS_PACKET PendingTail;

    // Card memory layout.
    UINT TransmitAreaAddress;
    UINT RingStartAddress;
    UINT RingEndAddress;
    UCHAR LastTransmitStatus;
    UCHAR TransmitPage;
    UCHAR RingFirstPage;
    UCHAR RingStopPage;
    UCHAR ReadPage;
    UCHAR WritePage;
    UINT ReceiveFrameLength;

    // Controller access and identity.
    PUCHAR PortBase;
    UCHAR ConfigOptionValue;
    UCHAR PendingInterrupts;
    UCHAR StationAddress[VORNIX_ADDRESS_LENGTH];
    UCHAR PermanentAddress[VORNIX_ADDRESS_LENGTH];
    UINT CardMemoryStart;
    UINT CardMemorySize;

    // Receive filter and recovery flags.
    UINT PacketFilter;
    BOOLEAN OverflowInProgress;
    BOOLEAN ReceiveIndicated;
    BOOLEAN ByteWide;

    // Statistics: running totals, never reset, wrapping at 2^32.
    UINT XmitOk;
    UINT RcvOk;
    UINT XmitErrors;
    UINT OneCollision;
    UINT MultipleCollisions;
    UINT AlignmentErrors;
    UINT CrcErrors;
    UINT MissedFrames;

    // Register images and the current frame.
    UCHAR MulticastHash[8];
    UCHAR ReceiveConfig;
    UCHAR InterruptMask;
    UINT LookaheadLimit;
    UCHAR RcvHeader[4];
    UINT RcvFrameAddress;
    UCHAR LookaheadBuffer[VORNIX_LOOKAHEAD_BUFFER];
    UCHAR MulticastList[VORNIX_MAX_MULTICAST][VORNIX_ADDRESS_LENGTH];
} ADAPTER, *PADAPTER;

// The driver-wide record: the wrapper handle and the list of adapters,
// newest first, linked through NextAdapter.
typedef struct _VORNIX_MINIPORT_BLOCK {
    NDIS_HANDLE WrapperHandle;
    PADAPTER AdapterList;
} VORNIX_MINIPORT_BLOCK;

extern VORNIX_MINIPORT_BLOCK VornixMiniportBlock;
extern const UCHAR BlankBuffer[60];
extern const NDIS_PHYSICAL_ADDRESS HighestAcceptableMax;

// Routines placed in the discardable initialization section.
#if defined(__GNUC__)
#define VORNIX_INIT_CODE __attribute__((section("INIT")))
#else
#define VORNIX_INIT_CODE
#endif

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

NDIS_STATUS VornixInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                             PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                             NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE WrapperConfigurationContext);
NDIS_STATUS VornixRegisterAdapter(PADAPTER Adapter, BOOLEAN ConfigurationError,
                                  ULONG ConfigurationErrorValue);
VOID VornixHalt(NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS VornixReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);

// Small memory helpers: the driver links against no runtime library.
VOID VornixZeroMemory(PVOID Destination, UINT Length);
VOID VornixMoveMemory(PVOID Destination, const VOID* Source, UINT Length);
