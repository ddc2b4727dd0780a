// The NDIS 3.0 miniport interface as this driver uses it: types, status
// values, object identifiers and the wrapper's calls. Written from what the
// driver needs; the wrapper that stands behind it lives in host/ndis.
#pragma once

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

// All handles share one untyped pointer, so the compiler accepts an adapter handle where a
// miniport context belongs. The handlers cast the context straight to PADAPTER, while wrapper
// calls such as NdisMDeregisterIoPortRange take the record's AdapterHandle; keep the two apart by
// hand.
typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
// Signed 32-bit: the 0xC... codes become negative through their casts, while PENDING stays
// positive. The casts also keep a comparison with a returned status signed on both sides.
typedef LONG NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef ULONG NDIS_OID;
typedef ULONG NDIS_ERROR_CODE;
typedef LARGE_INTEGER NDIS_PHYSICAL_ADDRESS;
// Lengths count bytes. NDIS_STRING_CONST(u"CardType") gives Length 16 for eight characters and
// MaximumLength 18, which adds the terminator. The macro relies on sizeof seeing an array; given a
// pointer it would measure the pointer instead.
typedef UNICODE_STRING NDIS_STRING;
typedef NDIS_STRING* PNDIS_STRING;

// A counted UTF-16 string constant: NDIS_STRING_CONST(u"CardType").
#define NDIS_STRING_CONST(s) \
    { (USHORT)(sizeof(s) - sizeof(WCHAR)), (USHORT)sizeof(s), (PWSTR)(s) }

// ---- Status values -------------------------------------------------------
#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000L)
// Neither success nor failure: the operation finishes later. A plain test against
// NDIS_STATUS_SUCCESS lumps it with the errors, so a caller that can receive it has to test for it
// separately.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103L)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
// VornixRegisterAdapter returns this for too many transmit slots, before it has logged anything or
// taken any resource.
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009AL)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_REQUEST_ABORTED ((NDIS_STATUS)0xC0000240L)
// Returned to the caller, and distinct from NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, which goes to the
// error log. Registration uses both for one failure: 0xC0010006 as the result and 0xC000138B in
// the log.
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006L)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019L)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#define NDIS_STATUS_RESOURCE_CONFLICT ((NDIS_STATUS)0xC001001EL)

// ---- Error-log codes -----------------------------------------------------
#define NDIS_ERROR_CODE_HARDWARE_FAILURE ((NDIS_ERROR_CODE)0xC000138AL)
#define NDIS_ERROR_CODE_ADAPTER_NOT_FOUND ((NDIS_ERROR_CODE)0xC000138BL)
// VornixStartCard logs this code but returns the status NdisMRegisterInterrupt gave, so the log
// entry and the result differ in value.
#define NDIS_ERROR_CODE_INTERRUPT_CONNECT ((NDIS_ERROR_CODE)0xC000138CL)
#define NDIS_ERROR_CODE_DRIVER_FAILURE ((NDIS_ERROR_CODE)0xC000138DL)
// Logged with one extra value, the offending configuration value, so its entry passes a count of
// 1.
#define NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION ((NDIS_ERROR_CODE)0xC0001391L)

// ---- Media, buses, interrupts, configuration ----------------------------
// The enumerations are 32-bit values: a configured number outside the
// names listed (a bus type read from the registry) is still a valid value.
typedef enum _NDIS_MEDIUM : LONG {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
} NDIS_MEDIUM, *PNDIS_MEDIUM;

// The values are not contiguous (5 is followed by 8), so they cannot index a table sized by the
// number of names.
typedef enum _NDIS_INTERFACE_TYPE : LONG {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    NdisInterfaceEisa = 2,
    NdisInterfaceMca = 3,
    NdisInterfaceTurboChannel = 4,
    NdisInterfacePci = 5,
    NdisInterfacePcMcia = 8,
} NDIS_INTERFACE_TYPE;

typedef enum _NDIS_INTERRUPT_MODE : LONG {
    NdisInterruptLevelSensitive = 0,
    NdisInterruptLatched = 1,
} NDIS_INTERRUPT_MODE;

// The type selects the union member below: both integer forms use IntegerData and both string
// forms use StringData. Integer and hex integer differ in how the configured text is read, not in
// how the result is stored.
typedef enum _NDIS_PARAMETER_TYPE : LONG {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
} NDIS_PARAMETER_TYPE;

// ParameterType tells which union member is valid; reading StringData from an integer parameter
// would treat the number as lengths and a pointer.
typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// Micro Channel POS registers of the adapter's slot.
typedef struct _NDIS_MCA_POS_DATA {
    USHORT AdapterId;
    UCHAR PosData1;
    UCHAR PosData2;
    UCHAR PosData3;
    UCHAR PosData4;
} NDIS_MCA_POS_DATA, *PNDIS_MCA_POS_DATA;

typedef enum _NDIS_HARDWARE_STATUS : LONG {
    NdisHardwareStatusReady = 0,
    NdisHardwareStatusInitializing = 1,
    NdisHardwareStatusReset = 2,
    NdisHardwareStatusClosing = 3,
    NdisHardwareStatusNotReady = 4,
} NDIS_HARDWARE_STATUS;

// ---- Buffers and packets -------------------------------------------------
// A buffer descriptor: one virtually contiguous piece of a packet.
typedef struct _NDIS_BUFFER {
    // Links the pieces in frame order; null ends the chain. A packet's data need not be
    // contiguous, so a copy has to walk the chain from Head.
    struct _NDIS_BUFFER* Next;
    PVOID VirtualAddress;
    UINT Length;
} NDIS_BUFFER, *PNDIS_BUFFER;

typedef struct _NDIS_PACKET_POOL NDIS_PACKET_POOL, *PNDIS_PACKET_POOL;

typedef struct _NDIS_PACKET_PRIVATE {
    // This can exceed Count: with 4 KB pages, a single 100-byte buffer starting at page offset
    // 4046 touches two pages.
    UINT PhysicalCount;  // pages spanned by all buffers
    UINT TotalLength;    // bytes in all buffers
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    PNDIS_PACKET_POOL Pool;
    UINT Count;          // number of buffers
    ULONG Flags;
    // While this is FALSE the counts may be stale. NdisQueryPacket is the way to obtain them,
    // rather than reading the fields directly.
    BOOLEAN ValidCounts; // the three counts above are current
} NDIS_PACKET_PRIVATE;

typedef struct _NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    // Scratch space for the miniport while it holds the packet: two pointers, so 8 bytes on i386
    // and 16 on x86-64. The alignment lets pointers be stored in what is declared as a byte array.
    alignas(PVOID) UCHAR MiniportReserved[2 * sizeof(PVOID)];
    alignas(PVOID) UCHAR WrapperReserved[2 * sizeof(PVOID)];
    alignas(PVOID) UCHAR ProtocolReserved[4 * sizeof(PVOID)];
} NDIS_PACKET, *PNDIS_PACKET;

// ---- Wrapper objects the miniport holds ---------------------------------
typedef struct _ETH_FILTER ETH_FILTER, *PETH_FILTER;

// The wrapper's per-adapter block that a MiniportAdapterHandle designates.
// Only the member the miniport reads is part of the interface.
typedef struct _NDIS_MINIPORT_BLOCK {
    // The filter to pass to the EthFilterDpr calls. Its type is incomplete here, so the miniport
    // can hand the pointer on but not look inside.
    PETH_FILTER EthDB;
} NDIS_MINIPORT_BLOCK, *PNDIS_MINIPORT_BLOCK;

// Storage for the wrapper's interrupt object, embedded in the miniport's
// record; its contents belong to the wrapper.
typedef struct _NDIS_MINIPORT_INTERRUPT {
    // The same object goes to NdisMRegisterInterrupt and later to NdisMDeregisterInterrupt, so the
    // record holding it must stay allocated between the two. VornixHalt frees the record only
    // after deregistering.
    PVOID WrapperObject;
    PVOID Reserved[3];
} NDIS_MINIPORT_INTERRUPT, *PNDIS_MINIPORT_INTERRUPT;

// ---- Miniport handlers and characteristics (version 3.0) ----------------
typedef BOOLEAN (*W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID (*W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// There is no status to return, so a halt cannot refuse. VornixHalt frees the record, and the
// context is invalid afterwards.
typedef VOID (*W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// May return with events still set on the card. VornixHandleInterrupt relies on this to share the
// processor: unmasking afterwards makes the card interrupt again.
typedef VOID (*W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// SelectedMediumIndex receives a position in MediumArray, not an NDIS_MEDIUM value. If the array
// holds 802_5 and then 802_3, choosing Ethernet means storing 1, although NdisMedium802_3 is 0.
typedef NDIS_STATUS (*W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                            NDIS_HANDLE MiniportAdapterHandle,
                                            NDIS_HANDLE WrapperConfigurationContext);
typedef VOID (*W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                              NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (*W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                   PVOID InformationBuffer, ULONG InformationBufferLength,
                                                   PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS (*W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus, NDIS_HANDLE MiniportAdapterContext,
                                             NDIS_HANDLE WrapperConfigurationContext);
typedef NDIS_STATUS (*W_RESET_HANDLER)(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
// NDIS_STATUS_PENDING means the miniport keeps the packet and must give it back through
// NdisMSendComplete; any other result ends its ownership at return.
typedef NDIS_STATUS (*W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
typedef NDIS_STATUS (*W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                 PVOID InformationBuffer, ULONG InformationBufferLength,
                                                 PULONG BytesRead, PULONG BytesNeeded);
// MiniportReceiveContext is the value the miniport supplied as MacReceiveContext when it indicated
// the frame. ByteOffset counts from the end of the media header, so offset 0 is byte 14 of an
// Ethernet frame.
typedef NDIS_STATUS (*W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                               NDIS_HANDLE MiniportAdapterContext,
                                               NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                               UINT BytesToTransfer);

// The wrapper finds each handler by its position, so members must not be reordered. The version
// bytes, two bytes of padding and Reserved fill eight bytes, so the handlers start at offset 8
// with either pointer size.
typedef struct _NDIS_MINIPORT_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    W_RECONFIGURE_HANDLER ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    W_SEND_HANDLER SendHandler;
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    W_TRANSFER_DATA_HANDLER TransferDataHandler;
} NDIS_MINIPORT_CHARACTERISTICS, *PNDIS_MINIPORT_CHARACTERISTICS;

// A routine run through NdisMSynchronizeWithInterrupt.
typedef BOOLEAN (*W_SYNCHRONIZE_FUNCTION)(PVOID SynchronizeContext);

// ---- Object identifiers --------------------------------------------------
#define OID_GEN_SUPPORTED_LIST 0x00010101
#define OID_GEN_HARDWARE_STATUS 0x00010102
#define OID_GEN_MEDIA_SUPPORTED 0x00010103
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105
// Excludes the media header, unlike OID_GEN_MAXIMUM_TOTAL_SIZE: for Ethernet, 1500 here and 1514
// there.
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106
// Reported in units of 100 bits per second, so 10 Mbit/s is 100000.
#define OID_GEN_LINK_SPEED 0x00010107
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010B
#define OID_GEN_VENDOR_ID 0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010D
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
#define OID_GEN_DRIVER_VERSION 0x00010110
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112
#define OID_GEN_MAC_OPTIONS 0x00010113

#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105

#define OID_802_3_PERMANENT_ADDRESS 0x01010101
#define OID_802_3_CURRENT_ADDRESS 0x01010102
#define OID_802_3_MULTICAST_LIST 0x01010103
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104
#define OID_802_3_RCV_ERROR_ALIGNMENT 0x01020101
#define OID_802_3_XMIT_ONE_COLLISION 0x01020102
#define OID_802_3_XMIT_MORE_COLLISIONS 0x01020103

// ---- Packet filter bits --------------------------------------------------
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
// Filter bits combine by OR: directed plus broadcast is 0x09. This one accepts only addresses on
// the multicast list, while ALL_MULTICAST ignores the list.
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_SOURCE_ROUTING 0x00000010
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020
#define NDIS_PACKET_TYPE_SMT 0x00000040
#define NDIS_PACKET_TYPE_ALL_LOCAL 0x00000080
#define NDIS_PACKET_TYPE_GROUP 0x00001000
#define NDIS_PACKET_TYPE_ALL_FUNCTIONAL 0x00002000
#define NDIS_PACKET_TYPE_FUNCTIONAL 0x00004000
#define NDIS_PACKET_TYPE_MAC_FRAME 0x00008000

// ---- MAC options ---------------------------------------------------------
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002
// A promise to the wrapper that the transfer handler finishes before it returns; a miniport
// reporting it must not answer NDIS_STATUS_PENDING there.
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008

// ---- Wrapper calls -------------------------------------------------------
// Registration.
VOID NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,
                           PVOID SystemSpecific3);
VOID NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength);
// Must come before the resource registrations, as it ties the adapter handle to the context later
// given to the handlers. VornixRegisterAdapter calls it ahead of the port claim.
VOID NdisMSetAttributes(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                        BOOLEAN BusMaster, NDIS_INTERFACE_TYPE AdapterType);
// InitialPort is the bus port number, and PortOffset receives the base to use for port access.
// Release needs both, which is why the record keeps IoPortBase and PortBase. On failure there is
// nothing to release.
NDIS_STATUS NdisMRegisterIoPortRange(PVOID* PortOffset, NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                     UINT NumberOfPorts);
VOID NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort, UINT NumberOfPorts,
                                PVOID PortOffset);
// An interrupt can arrive before this returns, so the record and card must be ready first:
// InterruptMask is set and CardSetup has succeeded by then.
NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, NDIS_HANDLE MiniportAdapterHandle,
                                   UINT InterruptVector, UINT InterruptLevel, BOOLEAN RequestIsr,
                                   BOOLEAN SharedInterrupt, NDIS_INTERRUPT_MODE InterruptMode);
// Only for a successful registration. Exit B of VornixRegisterAdapter omits it, because both
// failures that lead there leave no interrupt connected.
VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt);
NDIS_STATUS NdisMMapIoSpace(PVOID* VirtualAddress, NDIS_HANDLE MiniportAdapterHandle,
                            NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length);
VOID NdisMUnmapIoSpace(NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length);

// Configuration.
VOID NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext);
// The result arrives through Status, not a return value; check it before following ParameterValue.
// The parameter belongs to the configuration handle, so copy what is needed before closing it.
VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType);
VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);
VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);
VOID NdisReadMcaPosInformation(PNDIS_STATUS Status, NDIS_HANDLE WrapperConfigurationContext,
                               PUINT ChannelNumber, PNDIS_MCA_POS_DATA McaData);
CCHAR NdisSystemProcessorCount(VOID);

// Memory.
NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
// Length and flags must match the allocation; VornixHalt passes sizeof(ADAPTER) and 0.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// Data path.
VOID NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status);
VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length);
ULONG NDIS_BUFFER_TO_SPAN_PAGES(PNDIS_BUFFER Buffer);
VOID NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                     PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength);
VOID NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer);
// Sizes leave out the header: a 1514-byte Ethernet frame has HeaderBufferSize 14 and PacketSize
// 1500. A lookahead shorter than PacketSize makes the protocol fetch the rest through the transfer
// handler.
VOID EthFilterDprIndicateReceive(PETH_FILTER Filter, NDIS_HANDLE MacReceiveContext, PCHAR Address,
                                 PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                 UINT LookaheadBufferSize, UINT PacketSize);
// Closes a batch of indications, so one call can follow several frames.
VOID EthFilterDprIndicateReceiveComplete(PETH_FILTER Filter);

// Synchronisation and logging.
BOOLEAN NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, PVOID SynchronizeFunction,
                                      PVOID SynchronizeContext);
// NumberOfErrorValues must equal the number of trailing arguments, each a ULONG; the compiler
// cannot check this. Registration passes 1 with the configuration value and 0 with nothing after
// it.
VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                            ULONG NumberOfErrorValues, ...);

#ifdef __cplusplus
}
#endif
