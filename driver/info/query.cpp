// The query handler: every answer comes from the Adapter record or a
// constant, at once, without touching the card.
#include "info.h"

#define GENERAL_OID_FIRST OID_GEN_SUPPORTED_LIST
// Both ends of the range count, hence the + 1: 0x00010101 to 0x00010113 gives 0x13, or 19, table
// entries.
#define GENERAL_OID_COUNT (OID_GEN_MAC_OPTIONS - OID_GEN_SUPPORTED_LIST + 1)

// Returned to the caller as it stands and never used for lookup, so the order here is free.
// Listing an identifier does not make it answered: that takes a routine in GeneralAnswers or a
// case in AnswerOther. The count has to match the entries, since too small a count does not
// compile and too large a one would report trailing zero identifiers.
const NDIS_OID VornixSupportedOids[VORNIX_SUPPORTED_OID_COUNT] = {
    OID_GEN_SUPPORTED_LIST,         OID_GEN_HARDWARE_STATUS,       OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,           OID_GEN_MAXIMUM_LOOKAHEAD,     OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE,     OID_GEN_MAC_OPTIONS,           OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_LINK_SPEED,             OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,    OID_GEN_RECEIVE_BLOCK_SIZE,    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_VENDOR_ID,              OID_GEN_DRIVER_VERSION,        OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,      OID_GEN_XMIT_OK,               OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,             OID_GEN_RCV_ERROR,             OID_GEN_RCV_NO_BUFFER,
    OID_802_3_PERMANENT_ADDRESS,    OID_802_3_CURRENT_ADDRESS,     OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,    OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
};

static const CHAR VendorDescription[VORNIX_VENDOR_DESCRIPTION_SIZE] = "Tamrel 7400 Adapter.";

// ---- Answers ----------------------------------------------------------------------

// An answer: the bytes to copy, held locally or pointing at a constant.
typedef struct _QUERY_ANSWER {
    // May point into this same structure, so an answer is passed by pointer: a copy would still
    // refer to the first one's storage.
    const VOID* Data;
    UINT Size;
    ULONG Value;
    USHORT Version;
    UCHAR Address[VORNIX_ADDRESS_LENGTH];
} QUERY_ANSWER;

// One signature for all table entries. Only AnswerConstant reads Constant; the other routines
// leave it unnamed.
typedef VOID (*ANSWER_ROUTINE)(PADAPTER Adapter, ULONG Constant, QUERY_ANSWER* Answer);

// Keeps the number inside the answer, because Data has to outlive this call and a pointer to the
// Value parameter would not.
static VOID AnswerValue(QUERY_ANSWER* Answer, ULONG Value)
{
    Answer->Value = Value;
    Answer->Data = &Answer->Value;
    Answer->Size = sizeof(Answer->Value);
}

static VOID AnswerAddress(QUERY_ANSWER* Answer, const UCHAR* Address)
{
    VornixMoveMemory(Answer->Address, Address, VORNIX_ADDRESS_LENGTH);
    Answer->Data = Answer->Address;
    Answer->Size = VORNIX_ADDRESS_LENGTH;
}

static VOID AnswerConstant(PADAPTER, ULONG Constant, QUERY_ANSWER* Answer)
{
    AnswerValue(Answer, Constant);
}

static VOID AnswerSupportedList(PADAPTER, ULONG, QUERY_ANSWER* Answer)
{
    Answer->Data = VornixSupportedOids;
    Answer->Size = sizeof(VornixSupportedOids);
}

// Counts one block per slot: with the 12 slots stored at initialization, the answer is 12 *
// VORNIX_BLOCK_SIZE.
static VOID AnswerTransmitSpace(PADAPTER Adapter, ULONG, QUERY_ANSWER* Answer)
{
    AnswerValue(Answer, Adapter->TransmitSlotCount * VORNIX_BLOCK_SIZE);
}

// The receive ring's real size, whatever memory the card was found with.
static VOID AnswerReceiveSpace(PADAPTER Adapter, ULONG, QUERY_ANSWER* Answer)
{
    // The stop page is not counted: a ring from page 0x4C to stop page 0x80 holds 0x34, or 52,
    // blocks.
    AnswerValue(Answer, (ULONG)(Adapter->RingStopPage - Adapter->RingFirstPage) * VORNIX_BLOCK_SIZE);
}

// The manufacturer's prefix of the burnt-in address, then a zero byte.
static VOID AnswerVendorId(PADAPTER Adapter, ULONG, QUERY_ANSWER* Answer)
{
    const UINT PrefixBytes = 3;
    UCHAR Id[sizeof(ULONG)] = {0, 0, 0, 0};
    VornixMoveMemory(Id, Adapter->PermanentAddress, PrefixBytes);
    // Copied as bytes rather than assembled by shifts, so the buffer keeps the address order on
    // any machine: 02 11 22 gives 02 11 22 00.
    VornixMoveMemory(&Answer->Value, Id, sizeof(Id));
    Answer->Data = &Answer->Value;
    Answer->Size = sizeof(Answer->Value);
}

static VOID AnswerVendorDescription(PADAPTER, ULONG, QUERY_ANSWER* Answer)
{
    Answer->Data = VendorDescription;
    // The size of the whole array, so the terminating zero and any padding behind the text are
    // sent too.
    Answer->Size = sizeof(VendorDescription);
}

static VOID AnswerLookahead(PADAPTER Adapter, ULONG, QUERY_ANSWER* Answer)
{
    // The limit now in force, which the set handler can lower from its initial 238; the maximum is
    // a separate, constant answer.
    AnswerValue(Answer, Adapter->LookaheadLimit);
}

static VOID AnswerDriverVersion(PADAPTER, ULONG, QUERY_ANSWER* Answer)
{
    // The version is a two-byte answer, unlike the four-byte numbers, so it has its own field and
    // does not go through AnswerValue.
    Answer->Version = VORNIX_DRIVER_VERSION;
    Answer->Data = &Answer->Version;
    Answer->Size = sizeof(Answer->Version);
}

typedef struct _GENERAL_ANSWER {
    ANSWER_ROUTINE Routine; // null: announced but not answered
    ULONG Constant;
} GENERAL_ANSWER;

// Indexed by Oid - OID_GEN_SUPPORTED_LIST.
static const GENERAL_ANSWER GeneralAnswers[GENERAL_OID_COUNT] = {
    {AnswerSupportedList, 0},                          // OID_GEN_SUPPORTED_LIST
    {AnswerConstant, NdisHardwareStatusReady},         // OID_GEN_HARDWARE_STATUS
    {AnswerConstant, NdisMedium802_3},                 // OID_GEN_MEDIA_SUPPORTED
    {AnswerConstant, NdisMedium802_3},                 // OID_GEN_MEDIA_IN_USE
    {AnswerConstant, VORNIX_MAX_LOOKAHEAD},            // OID_GEN_MAXIMUM_LOOKAHEAD
    {AnswerConstant, VORNIX_MAXIMUM_FRAME_SIZE},       // OID_GEN_MAXIMUM_FRAME_SIZE
    {AnswerConstant, VORNIX_LINK_SPEED},               // OID_GEN_LINK_SPEED
    {AnswerTransmitSpace, 0},                          // OID_GEN_TRANSMIT_BUFFER_SPACE
    {AnswerReceiveSpace, 0},                           // OID_GEN_RECEIVE_BUFFER_SPACE
    {AnswerConstant, VORNIX_BLOCK_SIZE},               // OID_GEN_TRANSMIT_BLOCK_SIZE
    {AnswerConstant, VORNIX_BLOCK_SIZE},               // OID_GEN_RECEIVE_BLOCK_SIZE
    {AnswerVendorId, 0},                               // OID_GEN_VENDOR_ID
    {AnswerVendorDescription, 0},                      // OID_GEN_VENDOR_DESCRIPTION
    {nullptr, 0},                                      // OID_GEN_CURRENT_PACKET_FILTER
    {AnswerLookahead, 0},                              // OID_GEN_CURRENT_LOOKAHEAD
    {AnswerDriverVersion, 0},                          // OID_GEN_DRIVER_VERSION
    {AnswerConstant, VORNIX_MAXIMUM_TOTAL_SIZE},       // OID_GEN_MAXIMUM_TOTAL_SIZE
    {nullptr, 0},                                      // OID_GEN_PROTOCOL_OPTIONS
    {AnswerConstant, VORNIX_MAC_OPTIONS},              // OID_GEN_MAC_OPTIONS
};

// The statistics and 802.3 identifiers. FALSE: not answered.
static BOOLEAN AnswerOther(PADAPTER Adapter, NDIS_OID Oid, QUERY_ANSWER* Answer)
{
    switch (Oid) {
    case OID_GEN_XMIT_OK: AnswerValue(Answer, Adapter->XmitOk); break;
    case OID_GEN_RCV_OK: AnswerValue(Answer, Adapter->RcvOk); break;
    case OID_GEN_XMIT_ERROR: AnswerValue(Answer, Adapter->XmitErrors); break;
    // CRC errors alone; alignment errors are reported under their own 802.3 identifier below.
    case OID_GEN_RCV_ERROR: AnswerValue(Answer, Adapter->CrcErrors); break;
    case OID_GEN_RCV_NO_BUFFER: AnswerValue(Answer, Adapter->MissedFrames); break;
    case OID_802_3_PERMANENT_ADDRESS: AnswerAddress(Answer, Adapter->PermanentAddress); break;
    // Differs from the permanent address when the configuration store supplied a six-byte
    // replacement.
    case OID_802_3_CURRENT_ADDRESS: AnswerAddress(Answer, Adapter->StationAddress); break;
    case OID_802_3_MAXIMUM_LIST_SIZE: AnswerValue(Answer, Adapter->MulticastListLimit); break;
    case OID_802_3_RCV_ERROR_ALIGNMENT: AnswerValue(Answer, Adapter->AlignmentErrors); break;
    case OID_802_3_XMIT_ONE_COLLISION: AnswerValue(Answer, Adapter->OneCollision); break;
    case OID_802_3_XMIT_MORE_COLLISIONS: AnswerValue(Answer, Adapter->MultipleCollisions); break;
    default: return FALSE;
    }
    return TRUE;
}

// Tries the dense general range by table index first and leaves the scattered identifiers to the
// switch. Answer is filled only when TRUE is returned.
static BOOLEAN FindAnswer(PADAPTER Adapter, NDIS_OID Oid, QUERY_ANSWER* Answer)
{
    NDIS_OID Index = Oid - GENERAL_OID_FIRST;
    // The subtraction is unsigned, so this one test covers both ends: an identifier below the
    // range wraps to a huge index, and OID_GEN_XMIT_OK (0x00020101) gives 0x10000. Both go on to
    // AnswerOther.
    if (Index < GENERAL_OID_COUNT) {
        const GENERAL_ANSWER* General = &GeneralAnswers[Index];
        // Must be tested before the call: the packet filter and protocol options entries hold no
        // routine, and the handler turns this FALSE into NDIS_STATUS_INVALID_OID.
        if (General->Routine == nullptr) {
            return FALSE;
        }
        General->Routine(Adapter, General->Constant, Answer);
        return TRUE;
    }
    return AnswerOther(Adapter, Oid, Answer);
}

// ---- Handler ----------------------------------------------------------------------

NDIS_STATUS VornixQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                   ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded)
{
    PADAPTER Adapter = (PADAPTER)MiniportAdapterContext;
    // Left uninitialized, so it may be read only after FindAnswer succeeds. It also holds the
    // bytes of most answers, which must be copied out before this function returns.
    QUERY_ANSWER Answer;
    if (!FindAnswer(Adapter, Oid, &Answer)) {
        return NDIS_STATUS_INVALID_OID;
    }
    // Checked before anything is copied, so a short buffer is never partly filled: a four-byte
    // answer for a two-byte buffer writes nothing and reports 4 in BytesNeeded. A longer buffer is
    // accepted.
    if (Answer.Size > InformationBufferLength) {
        *BytesNeeded = Answer.Size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The copy runs byte by byte, so the caller's buffer needs no particular alignment.
    VornixMoveMemory(InformationBuffer, Answer.Data, Answer.Size);
    *BytesWritten += Answer.Size; // added to: the caller sums several answers
    return NDIS_STATUS_SUCCESS;
}
