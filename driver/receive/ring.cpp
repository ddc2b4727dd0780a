// The receive pass: walks the ring from ReadPage to the controller's CURR,
// validates (and where it can, repairs) each receive header, indicates the
// frame with its lookahead and hands the ring space back through BNRY.
#include "receive.h"

// The last page holds the 4-byte header's share only while the low length
// byte leaves room for it.
#define LOW_BYTE_FITS_PAGE (VORNIX_PAGE_SIZE - VORNIX_RECEIVE_HEADER)

// ---- Hardware helpers ---------------------------------------------------------------

BOOLEAN SyncCardGetCurrent(PVOID Context)
{
    PADAPTER Adapter = (PADAPTER)Context;
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_PAGE1_START_ABORT);
    Adapter->WritePage = READ_PORT_UCHAR(NIC_PORT(Adapter, NIC_CURR));
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_CR), CR_START_ABORT);
    return FALSE;
}

// BNRY trails ReadPage by one page, with wrap-around.
VOID CardSetBoundary(PADAPTER Adapter)
{
    UCHAR Boundary = (Adapter->ReadPage == Adapter->RingFirstPage) ? (UCHAR)(Adapter->RingStopPage - 1)
                                                                   : (UCHAR)(Adapter->ReadPage - 1);
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, NIC_BNRY), Boundary);
}

// ---- Header validation --------------------------------------------------------------

static UINT HeaderFrameLength(const UCHAR* Header)
{
    return Header[RCV_LENGTH_HIGH] * VORNIX_PAGE_SIZE + Header[RCV_LENGTH_LOW] - VORNIX_CRC_LENGTH;
}

static BOOLEAN LengthInBounds(const UCHAR* Header)
{
    UINT Length = HeaderFrameLength(Header);
    return Length >= VORNIX_MIN_FRAME && Length <= VORNIX_MAX_FRAME;
}

static BOOLEAN NextPageInRing(PADAPTER Adapter, UCHAR NextPage)
{
    return NextPage >= Adapter->RingFirstPage && NextPage <= Adapter->RingStopPage;
}

// Equal length bytes: the high byte is rebuilt from the pages the frame
// took. Header and frame take high + 1 pages, or high + 2 when the low byte
// is above 0xFC and the header pushes the frame's end into one page more;
// that second rule gives the frame's true length, and its next page is then
// ReadPage + high + 2, the "one page more" the indication accepts. The
// pages are counted around the ring: a frame that wraps past its end would
// otherwise get a high byte that is either out of bounds or, taken as read,
// one page short, and go up to the protocols 256 bytes short.
static UCHAR RepairedLengthHigh(PADAPTER Adapter, const UCHAR* Header)
{
    UINT Next = Header[RCV_NEXT_PAGE];
    UINT Read = Adapter->ReadPage;
    UINT Pages = (Next >= Read) ? Next - Read : Next + (UINT)(Adapter->RingStopPage - Adapter->RingFirstPage) - Read;
    UINT HeaderPages = (Header[RCV_LENGTH_LOW] > LOW_BYTE_FITS_PAGE) ? 2 : 1;
    return (UCHAR)(Pages - HeaderPages);
}

// Tests one candidate header in place; a repair that passes the length test
// stays in the local copy whatever follows.
static BOOLEAN CandidateGood(PADAPTER Adapter, PUCHAR Header, BOOLEAN First)
{
    UCHAR Status = Header[RCV_STATUS];
    if (Status & RSR_BAD) {
        return FALSE;
    }
    // The byte after the header is the first destination byte.
    if (First && (Status & RSR_PHY) && !(Header[VORNIX_RECEIVE_HEADER] & ETH_GROUP_BIT)) {
        return FALSE;
    }
    if (Header[RCV_LENGTH_LOW] == Header[RCV_LENGTH_HIGH]) {
        UCHAR Read = Header[RCV_LENGTH_HIGH];
        Header[RCV_LENGTH_HIGH] = RepairedLengthHigh(Adapter, Header);
        if (!LengthInBounds(Header)) {
            Header[RCV_LENGTH_HIGH] = Read;
            return FALSE;
        }
    } else if (!LengthInBounds(Header)) {
        return FALSE;
    }
    return NextPageInRing(Adapter, Header[RCV_NEXT_PAGE]);
}

BOOLEAN VornixPacketOK(PADAPTER Adapter)
{
    UINT HeaderAddress = Adapter->RingStartAddress + (Adapter->ReadPage - Adapter->RingFirstPage) * VORNIX_PAGE_SIZE;
    UCHAR Copy[VORNIX_HEADER_COPY];
    if (!CardCopyUp(Adapter, Copy, HeaderAddress, VORNIX_HEADER_COPY)) {
        return FALSE;
    }
    // A header the controller wrote one transfer unit late.
    UINT Shift = Adapter->ByteWide ? 1 : 2;
    UINT Taken = 0;
    if (!CandidateGood(Adapter, Copy, TRUE) && CandidateGood(Adapter, Copy + Shift, FALSE)) {
        Taken = Shift;
    }
    VornixMoveMemory(Adapter->RcvHeader, Copy + Taken, VORNIX_RECEIVE_HEADER);
    Adapter->RcvFrameAddress = HeaderAddress + VORNIX_RECEIVE_HEADER + Taken;
    // The status plays no part here: only length and next page decide.
    return LengthInBounds(Adapter->RcvHeader) && NextPageInRing(Adapter, Adapter->RcvHeader[RCV_NEXT_PAGE]);
}

// ---- Indication ---------------------------------------------------------------------

// The next page must be where the frame's length says it ends, or one page
// further, counted around the ring. The sum is taken in full width: on a
// ring that ends near page 0xFF it passes 0xFF, and cut to eight bits it
// would land below the ring and never be brought back into it.
static BOOLEAN NextPageConsistent(PADAPTER Adapter)
{
    UINT Next = Adapter->RcvHeader[RCV_NEXT_PAGE];
    UINT Expected = (UINT)Adapter->ReadPage + Adapter->RcvHeader[RCV_LENGTH_HIGH] + 1;
    if (Expected >= Adapter->RingStopPage) {
        Expected = Expected - Adapter->RingStopPage + Adapter->RingFirstPage;
    }
    if (Next == Expected) {
        return TRUE;
    }
    Expected = Expected + 1;
    if (Expected == Adapter->RingStopPage) {
        Expected = Adapter->RingFirstPage;
    }
    return Next == Expected;
}

// Pages from ReadPage forward to Page, around the ring.
static UINT RingDistance(PADAPTER Adapter, UINT Page)
{
    UINT Read = Adapter->ReadPage;
    UINT Size = (UINT)(Adapter->RingStopPage - Adapter->RingFirstPage);
    return (Page >= Read) ? Page - Read : Page + Size - Read;
}

// Every frame between ReadPage and the CURR last read was stored whole
// before that read, so a true frame ends at or before it. A header that
// reaches past it describes stale pages: taking it would walk the ring past
// the controller's write position, lap after lap.
static BOOLEAN FrameEndsBeforeCurrent(PADAPTER Adapter)
{
    return RingDistance(Adapter, Adapter->RcvHeader[RCV_NEXT_PAGE]) <= RingDistance(Adapter, Adapter->WritePage);
}

UINT VornixIndicatePacket(PADAPTER Adapter)
{
    if (!NextPageConsistent(Adapter) || !NextPageInRing(Adapter, Adapter->RcvHeader[RCV_NEXT_PAGE]) ||
        !FrameEndsBeforeCurrent(Adapter)) {
        return 1;
    }
    UINT FrameLength = HeaderFrameLength(Adapter->RcvHeader);
    if (FrameLength > VORNIX_MAX_FRAME) {
        return 1;
    }
    UINT Indicated = Adapter->LookaheadLimit + VORNIX_ETHERNET_HEADER;
    if (FrameLength < Indicated) {
        Indicated = FrameLength;
    }
    Adapter->ReceiveFrameLength = FrameLength;
    PETH_FILTER Filter = ((PNDIS_MINIPORT_BLOCK)Adapter->AdapterHandle)->EthDB;
    EthFilterDprIndicateReceive(Filter, Adapter, (PCHAR)Adapter->LookaheadBuffer, Adapter->LookaheadBuffer,
                                VORNIX_ETHERNET_HEADER, Adapter->LookaheadBuffer + VORNIX_ETHERNET_HEADER,
                                Indicated - VORNIX_ETHERNET_HEADER, FrameLength - VORNIX_ETHERNET_HEADER);
    Adapter->ReceiveIndicated = TRUE;
    return 0;
}

// ---- Receive pass -------------------------------------------------------------------

// Validates, copies the lookahead and indicates the frame at ReadPage.
// 0: indicated; 1: rejected.
static UINT TakeFrame(PADAPTER Adapter)
{
    if (!VornixPacketOK(Adapter)) {
        return 1;
    }
    UINT Lookahead = HeaderFrameLength(Adapter->RcvHeader);
    if (Lookahead > Adapter->LookaheadLimit) {
        Lookahead = Adapter->LookaheadLimit;
    }
    if (!CardCopyUp(Adapter, Adapter->LookaheadBuffer, Adapter->RcvFrameAddress,
                    Lookahead + VORNIX_ETHERNET_HEADER)) {
        return 1;
    }
    UINT Result = VornixIndicatePacket(Adapter);
    if (Result == 0) {
        Adapter->RcvOk++; // only frames that reached the protocols
    }
    return Result;
}

// Drops everything in the ring by moving ReadPage to CURR.
static VOID Resynchronise(PADAPTER Adapter)
{
    SyncCardGetCurrent(Adapter);
    Adapter->ReadPage = Adapter->WritePage;
}

// A receive error outside recovery discards the ring's contents. One that
// came with an overwrite not served yet (a transfer's status read can bring
// both in the middle of a pass) is that overwrite's: its missed frames are
// answered by the recovery, which follows this pass.
static BOOLEAN ReceiveErrorDiscards(PADAPTER Adapter)
{
    UCHAR Pending = Adapter->PendingInterrupts;
    return (Pending & ISR_RXE) && !(Pending & ISR_OVW) && !Adapter->OverflowInProgress;
}

BOOLEAN VornixRcvDpc(PADAPTER Adapter)
{
    BOOLEAN Finished = TRUE;
    Adapter->ReceiveIndicated = FALSE;
    SyncCardGetCurrent(Adapter);
    if (Adapter->OverflowInProgress) {
        SyncCardHandleOverflow(Adapter);
    }
    for (;;) {
        if (ReceiveErrorDiscards(Adapter)) {
            Resynchronise(Adapter);
            CardSetBoundary(Adapter);
            break;
        }
        if (Adapter->ReadPage == Adapter->WritePage) {
            SyncCardGetCurrent(Adapter);
            if (Adapter->ReadPage == Adapter->WritePage) {
                break;
            }
        }
        Adapter->ReceiveBurstCount++;
        if (TakeFrame(Adapter) == 0) {
            Adapter->ReadPage = Adapter->RcvHeader[RCV_NEXT_PAGE];
        } else {
            Resynchronise(Adapter);
        }
        CardSetBoundary(Adapter);
        if (Adapter->ReceiveBurstCount > VORNIX_RECEIVE_BURST_LIMIT) {
            Adapter->ReceiveBurstCount = 0;
            Finished = FALSE;
            break;
        }
    }
    if (Adapter->OverflowInProgress) {
        VornixFinishOverflow(Adapter);
    }
    if (Adapter->ReceiveIndicated) {
        EthFilterDprIndicateReceiveComplete(((PNDIS_MINIPORT_BLOCK)Adapter->AdapterHandle)->EthDB);
        Adapter->ReceiveIndicated = FALSE;
    }
    return Finished;
}
