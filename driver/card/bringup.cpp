// Card detection and bring-up: is a controller there, how wide is its data
// port, where is its packet memory, what is its station address. Used only
// while an adapter is initialized, so all of it lives in the INIT section.
#include "card.h"

#define PCCARD_OPTION_WINDOW_MIN (PCCARD_OPTION_REGISTER + 1)

static const UCHAR RamTestPattern[RAM_PATTERN_LENGTH] = {0xAA, 0x55, 0xFF, 0x00};

// ---- Hardware helpers -------------------------------------------------------

static VORNIX_INIT_CODE VOID CardWriteRegister(PADAPTER Adapter, UINT Offset, UCHAR Value)
{
    WRITE_PORT_UCHAR(NIC_PORT(Adapter, Offset), Value);
}

static VORNIX_INIT_CODE UCHAR CardReadRegister(PADAPTER Adapter, UINT Offset)
{
    return READ_PORT_UCHAR(NIC_PORT(Adapter, Offset));
}

// A read of the reset port followed by a write to it resets the card.
static VORNIX_INIT_CODE VOID CardPulseReset(PADAPTER Adapter)
{
    (VOID) CardReadRegister(Adapter, NIC_RESET_PORT);
    CardWriteRegister(Adapter, NIC_RESET_PORT, RESET_PORT_STROBE);
}

// Bring-up goes on whether or not RST shows within the bound.
static VORNIX_INIT_CODE VOID CardWaitResetState(PADAPTER Adapter)
{
    for (UINT reads = 0; reads < INIT_RST_WAIT_READS; reads++) {
        if (CardReadRegister(Adapter, NIC_ISR) & ISR_RST) {
            return;
        }
        KeStallExecutionProcessor(INIT_RST_WAIT_PAUSE_US);
    }
}

// Writes the test pattern at CardAddress and reads it back.
static VORNIX_INIT_CODE BOOLEAN CardProbeMemory(PADAPTER Adapter, UINT CardAddress)
{
    UCHAR readBack[RAM_PATTERN_LENGTH];
    if (!CardCopyDown(Adapter, CardAddress, RamTestPattern, RAM_PATTERN_LENGTH)) {
        return FALSE;
    }
    if (!CardCopyUp(Adapter, readBack, CardAddress, RAM_PATTERN_LENGTH)) {
        return FALSE;
    }
    for (UINT i = 0; i < RAM_PATTERN_LENGTH; i++) {
        if (readBack[i] != RamTestPattern[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// ---- Presence -----------------------------------------------------------------

VORNIX_INIT_CODE BOOLEAN CardCheckParameters(PADAPTER Adapter)
{
    CardWriteRegister(Adapter, NIC_IMR, IMR_NONE);
    SyncCardStop(Adapter);
    KeStallExecutionProcessor(CONTROLLER_SETTLE_US);
    UCHAR command = CardReadRegister(Adapter, NIC_CR);
    // A controller may still show STA beside STP right after the stop.
    return command == CR_STOP_ABORT || command == (CR_STOP_ABORT | CR_STA);
}

// ---- PC Card option register ------------------------------------------------

// Boards without an attribute window (address and size 0) need no option
// byte. A window too small to hold the option register is refused rather
// than written past; the mapping is held only for the one write.
VORNIX_INIT_CODE BOOLEAN CardSetIOMapping(PADAPTER Adapter)
{
    if (Adapter->AttributeWindowAddress == 0 && Adapter->AttributeWindowSize == 0) {
        return TRUE;
    }
    if (Adapter->AttributeWindowSize < PCCARD_OPTION_WINDOW_MIN) {
        return FALSE;
    }
    NDIS_PHYSICAL_ADDRESS physical;
    physical.u.LowPart = Adapter->AttributeWindowAddress;
    physical.u.HighPart = 0;
    PVOID window = nullptr;
    if (NdisMMapIoSpace(&window, Adapter->AdapterHandle, physical, Adapter->AttributeWindowSize) !=
        NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    ((volatile UCHAR*)window)[PCCARD_OPTION_REGISTER] = Adapter->ConfigOptionValue;
    NdisMUnmapIoSpace(Adapter->AdapterHandle, window, Adapter->AttributeWindowSize);
    return TRUE;
}

// ---- Data-port width ------------------------------------------------------------

// Two adjacent "W" bytes in the PROM's upper half make a 16-bit board, and
// win over any "B" pair; a "B" pair alone makes an 8-bit board.
static VORNIX_INIT_CODE BOOLEAN CardScanSignature(PADAPTER Adapter, const UCHAR* Prom)
{
    BOOLEAN found = FALSE;
    for (UINT i = PROM_SIGNATURE_FIRST; i + 1 < PROM_SIZE; i++) {
        if (Prom[i] == PROM_SIGNATURE_WORD && Prom[i + 1] == PROM_SIGNATURE_WORD) {
            Adapter->ByteWide = FALSE;
            return TRUE;
        }
        if (Prom[i] == PROM_SIGNATURE_BYTE && Prom[i + 1] == PROM_SIGNATURE_BYTE) {
            Adapter->ByteWide = TRUE;
            found = TRUE;
        }
    }
    return found;
}

VORNIX_INIT_CODE BOOLEAN CardSlotTest(PADAPTER Adapter)
{
    UCHAR prom[PROM_SIZE];

    CardPulseReset(Adapter);
    CardWriteRegister(Adapter, NIC_CR, CR_STOP_ABORT);
    KeStallExecutionProcessor(CONTROLLER_SETTLE_US);
    if (CardReadRegister(Adapter, NIC_CR) != CR_STOP_ABORT) {
        return FALSE;
    }

    CardWriteRegister(Adapter, NIC_DCR, DCR_BYTE_WIDE);
    CardWriteRegister(Adapter, NIC_IMR, IMR_NONE);
    CardWriteRegister(Adapter, NIC_ISR, ISR_ALL);
    CardWriteRegister(Adapter, NIC_RSAR0, 0x00);
    CardWriteRegister(Adapter, NIC_RSAR1, 0x00);
    CardWriteRegister(Adapter, NIC_RBCR0, PROM_SIZE);
    CardWriteRegister(Adapter, NIC_RBCR1, 0x00);
    CardWriteRegister(Adapter, NIC_CR, CR_START_REMOTE_READ);
    if (Adapter->CardType == 0) {
        for (UINT i = 0; i < PROM_SIZE; i++) {
            prom[i] = CardReadRegister(Adapter, NIC_DATA_PORT);
        }
    }
    CardPulseReset(Adapter);

    if (Adapter->CardType != 0) {
        Adapter->ByteWide = FALSE;
        return TRUE;
    }
    return CardScanSignature(Adapter, prom);
}

// ---- Packet memory ----------------------------------------------------------------

// The first 1 KB boundary from 0x0400 up whose probe succeeds; 0 when none.
static VORNIX_INIT_CODE UINT CardFindMemoryStart(PADAPTER Adapter)
{
    for (UINT address = RAM_PROBE_STEP; address < CARD_ADDRESS_SPACE; address += RAM_PROBE_STEP) {
        if (CardProbeMemory(Adapter, address)) {
            return address;
        }
    }
    return 0;
}

// One past the last 1 KB block that answers, probing the start again first.
static VORNIX_INIT_CODE UINT CardFindMemoryEnd(PADAPTER Adapter, UINT Start)
{
    UINT end = Start;
    while (end < CARD_ADDRESS_SPACE && CardProbeMemory(Adapter, end)) {
        end += RAM_PROBE_STEP;
    }
    return end;
}

// Every 4-byte cell must hold the pattern: a hole between the 1 KB probes
// fails the test.
static VORNIX_INIT_CODE BOOLEAN CardVerifyMemory(PADAPTER Adapter, UINT Start, UINT End)
{
    for (UINT cell = Start; cell < End; cell += RAM_PATTERN_LENGTH) {
        if (!CardProbeMemory(Adapter, cell)) {
            return FALSE;
        }
    }
    return TRUE;
}

VORNIX_INIT_CODE BOOLEAN CardRamTest(PADAPTER Adapter)
{
    UINT start = CardFindMemoryStart(Adapter);
    if (start == 0) {
        return FALSE;
    }
    UINT end = CardFindMemoryEnd(Adapter, start);
    if (end == start) {
        return FALSE;
    }
    // Memory reaching the top of the space keeps its last page free, so that
    // the ring's stop page still fits in eight bits.
    if (end == CARD_ADDRESS_SPACE) {
        end = CARD_ADDRESS_SPACE - RAM_TOP_RESERVE;
    }
    if (!CardVerifyMemory(Adapter, start, end)) {
        return FALSE;
    }
    Adapter->CardMemoryStart = start;
    Adapter->CardMemorySize = end - start;
    return TRUE;
}

// ---- Bring-up ----------------------------------------------------------------------

// Stopped, monitor mode, a ring over nearly the whole space: nothing is
// stored or sent while the card is examined.
static VORNIX_INIT_CODE VOID CardFirstConfiguration(PADAPTER Adapter)
{
    CardWriteRegister(Adapter, NIC_DCR, DCR_FIRST_CONFIG);
    CardWriteRegister(Adapter, NIC_TPSR, INIT_TRANSMIT_PAGE);
    CardWriteRegister(Adapter, NIC_TCR, TCR_NORMAL);
    CardWriteRegister(Adapter, NIC_RCR, RCR_MON);
    CardWriteRegister(Adapter, NIC_PSTART, INIT_RING_FIRST_PAGE);
    CardWriteRegister(Adapter, NIC_PSTOP, INIT_RING_STOP_PAGE);
    CardWriteRegister(Adapter, NIC_BNRY, INIT_RING_FIRST_PAGE);
    CardWriteRegister(Adapter, NIC_TBCR0, INIT_TRANSMIT_COUNT);
    CardWriteRegister(Adapter, NIC_TBCR1, 0x00);
    KeStallExecutionProcessor(CONTROLLER_SETTLE_US);
    CardWriteRegister(Adapter, NIC_ISR, ISR_ALL);
    CardWriteRegister(Adapter, NIC_CR, CR_PAGE1_STOP_NO_DMA);
    CardWriteRegister(Adapter, NIC_CURR, INIT_RING_FIRST_PAGE);
    CardWriteRegister(Adapter, NIC_CR, CR_STOP_NO_DMA);
    KeStallExecutionProcessor(CONTROLLER_SETTLE_US);
}

// Programs the width found, stops the controller and restarts it in
// internal loopback so that the memory test's remote DMA works while
// nothing reaches the wire.
static VORNIX_INIT_CODE VOID CardStartForMemoryTest(PADAPTER Adapter)
{
    CardWriteRegister(Adapter, NIC_IMR, IMR_NONE);
    CardWriteRegister(Adapter, NIC_CR, CR_PAGE0_NO_DMA);
    CardWriteRegister(Adapter, NIC_DCR, Adapter->ByteWide ? DCR_BYTE_WIDE : DCR_WORD_WIDE);
    CardWriteRegister(Adapter, NIC_TCR, TCR_NORMAL);
    CardWriteRegister(Adapter, NIC_RCR, RCR_OWN_ADDRESS);
    CardWriteRegister(Adapter, NIC_ISR, ISR_ALL);
    CardWriteRegister(Adapter, NIC_CR, CR_STOP_ABORT);
    CardWriteRegister(Adapter, NIC_RBCR0, 0x00);
    CardWriteRegister(Adapter, NIC_RBCR1, 0x00);
    CardWaitResetState(Adapter);
    CardWriteRegister(Adapter, NIC_TCR, TCR_LOOPBACK);
    CardWriteRegister(Adapter, NIC_CR, CR_START_ABORT);
}

VORNIX_INIT_CODE BOOLEAN CardInitialize(PADAPTER Adapter)
{
    if (!CardSetIOMapping(Adapter)) {
        return FALSE;
    }
    SyncCardStop(Adapter);
    CardFirstConfiguration(Adapter);
    if (!(CardReadRegister(Adapter, NIC_CR) & CR_STP)) {
        return FALSE;
    }
    CardWriteRegister(Adapter, NIC_RBCR0, INIT_REMOTE_COUNT);
    CardWriteRegister(Adapter, NIC_CR, CR_START_REMOTE_READ);

    // Micro Channel boards are always 16-bit and are not reset here.
    if (Adapter->BusType == NdisInterfaceMca) {
        Adapter->ByteWide = FALSE;
    } else if (!CardSlotTest(Adapter)) {
        SyncCardStop(Adapter);
        return FALSE;
    }

    CardStartForMemoryTest(Adapter);
    if (Adapter->CardType == 0) {
        if (!CardRamTest(Adapter)) {
            SyncCardStop(Adapter);
            return FALSE;
        }
    } else {
        Adapter->CardMemoryStart = PCCARD_MEMORY_START;
        Adapter->CardMemorySize = PCCARD_MEMORY_SIZE;
    }
    SyncCardStop(Adapter);
    return TRUE;
}

// ---- Station address ----------------------------------------------------------------

// The PROM holds each address byte twice; in word mode a byte read returns
// the lower byte of each word, so six reads give the six address bytes.
VORNIX_INIT_CODE BOOLEAN CardReadEthernetAddress(PADAPTER Adapter)
{
    CardWriteRegister(Adapter, NIC_RSAR0, 0x00);
    CardWriteRegister(Adapter, NIC_RSAR1, 0x00);
    CardWriteRegister(Adapter, NIC_RBCR0, PROM_ADDRESS_READ_COUNT);
    CardWriteRegister(Adapter, NIC_RBCR1, 0x00);
    CardWriteRegister(Adapter, NIC_DCR, DCR_PROM_READ);
    CardWriteRegister(Adapter, NIC_CR, CR_START_REMOTE_READ);

    BOOLEAN configured = FALSE;
    for (UINT i = 0; i < VORNIX_ADDRESS_LENGTH; i++) {
        Adapter->PermanentAddress[i] = CardReadRegister(Adapter, NIC_DATA_PORT);
        configured = configured || Adapter->StationAddress[i] != 0;
    }
    if (!configured) {
        VornixMoveMemory(Adapter->StationAddress, Adapter->PermanentAddress, VORNIX_ADDRESS_LENGTH);
    }
    return TRUE;
}
