// The adapter's port window: DP8390 register offsets, command bytes, status
// bits and configuration values, and the routines that work the card.
// Every access is PortBase + offset; offsets 0x11 to 0x1E are never used and
// register page 2 is never selected.
#pragma once

#include "../lifecycle/adapter.h"

// ---- Register offsets, page 0 (read / write) ----------------------------
#define NIC_CR 0x00     // command register, every page
#define NIC_PSTART 0x01 // w: first ring page
#define NIC_PSTOP 0x02  // w: page one past the ring
#define NIC_BNRY 0x03   // w: boundary, one below the next page the host reads
#define NIC_TSR 0x04    // r: transmit status
#define NIC_TPSR 0x04   // w: transmit start page
#define NIC_NCR 0x05    // r: collisions of the last transmission
#define NIC_TBCR0 0x05  // w: transmit byte count, bits 0-7
#define NIC_TBCR1 0x06  // w: transmit byte count, bits 8-15
#define NIC_ISR 0x07    // r: interrupt status; w: clears the bits written as 1
#define NIC_CRDA0 0x08  // r: current remote-DMA address, bits 0-7
#define NIC_CRDA1 0x09  // r: current remote-DMA address, bits 8-15
#define NIC_RSAR0 0x08  // w: remote start address, bits 0-7
#define NIC_RSAR1 0x09  // w: remote start address, bits 8-15
#define NIC_RBCR0 0x0A  // w: remote byte count, bits 0-7
#define NIC_RBCR1 0x0B  // w: remote byte count, bits 8-15
#define NIC_RCR 0x0C    // w: receive configuration
#define NIC_CNTR0 0x0D  // r: frame alignment errors (clears on read)
#define NIC_TCR 0x0D    // w: transmit configuration
#define NIC_CNTR1 0x0E  // r: CRC errors (clears on read)
#define NIC_DCR 0x0E    // w: data configuration
#define NIC_CNTR2 0x0F  // r: missed frames (clears on read)
#define NIC_IMR 0x0F    // w: interrupt mask

// ---- Register offsets, page 1 --------------------------------------------
#define NIC_PAR0 0x01   // station address, bytes 0-5 at 0x01-0x06
#define NIC_CURR 0x07   // current page: where the next frame is stored
#define NIC_MAR0 0x08   // multicast hash, bytes 0-7 at 0x08-0x0F

// ---- Board glue -----------------------------------------------------------
#define NIC_DATA_PORT 0x10  // remote-DMA data port
#define NIC_RESET_PORT 0x1F // read then write resets the card
#define NIC_PORT_COUNT 32   // ports in the window
#define NIC_FLOATING 0xFF   // what every port reads with no card behind the window

// ---- Command register (CR) bits -------------------------------------------
#define CR_STP 0x01      // stop
#define CR_STA 0x02      // start
#define CR_TXP 0x04      // transmit packet
#define CR_RD_NONE 0x00  // remote-DMA field (bits 5-3): no command
#define CR_RD_READ 0x08  // remote read
#define CR_RD_WRITE 0x10 // remote write
#define CR_RD_ABORT 0x20 // abort or complete remote DMA
#define CR_PAGE0 0x00    // page select (bits 7-6): register page 0
#define CR_PAGE1 0x40    // register page 1

// ---- Command bytes written to CR ------------------------------------------
#define CR_PAGE0_NO_DMA (CR_PAGE0 | CR_RD_NONE)                  // no command, before RSAR/RBCR
#define CR_STOP_NO_DMA (CR_PAGE0 | CR_RD_NONE | CR_STP)          // stop
#define CR_START_REMOTE_READ (CR_PAGE0 | CR_RD_READ | CR_STA)    // start a remote read
#define CR_START_REMOTE_WRITE (CR_PAGE0 | CR_RD_WRITE | CR_STA)  // start a remote write
#define CR_STOP_ABORT (CR_PAGE0 | CR_RD_ABORT | CR_STP)          // stop, remote DMA aborted
#define CR_START_ABORT (CR_PAGE0 | CR_RD_ABORT | CR_STA)         // start, or back to page 0 while running
#define CR_TRANSMIT (CR_PAGE0 | CR_RD_ABORT | CR_TXP | CR_STA)   // transmit
#define CR_PAGE1_STOP_NO_DMA (CR_PAGE1 | CR_RD_NONE | CR_STP)    // page 1 while stopped (bring-up)
#define CR_PAGE1_STOP_ABORT (CR_PAGE1 | CR_RD_ABORT | CR_STP)    // page 1 while stopped (setup)
#define CR_PAGE1_START_ABORT (CR_PAGE1 | CR_RD_ABORT | CR_STA)   // page 1 while running

// ---- Interrupt status and mask bits (ISR, IMR) ---------------------------
#define ISR_PRX 0x01 // frame received
#define ISR_PTX 0x02 // transmission done
#define ISR_RXE 0x04 // receive error
#define ISR_TXE 0x08 // transmission aborted
#define ISR_OVW 0x10 // receive ring overwrite
#define ISR_CNT 0x20 // tally counter overflow
#define ISR_RDC 0x40 // remote DMA complete
#define ISR_RST 0x80 // controller in reset state
#define ISR_ALL 0xFF

#define IMR_NONE 0x00
#define IMR_DRIVER_MASK (ISR_PRX | ISR_PTX | ISR_TXE | ISR_OVW)

// ---- Multicast hash (MAR0-MAR7) --------------------------------------------
#define MAR_COUNT 8
#define MAR_ACCEPT_ALL 0xFF // every hash bucket open

// ---- Transmit status (TSR) ------------------------------------------------
#define TSR_PTX 0x01 // transmitted without error
#define TSR_COL 0x04 // collided at least once on the way
#define NCR_COUNT 0x0F // the collision count, four bits

// ---- Data configuration (DCR) --------------------------------------------
#define DCR_WTS 0x01 // 16-bit remote DMA
#define DCR_LS 0x08  // normal operation (clear: loopback)
#define DCR_AR 0x10  // auto-initialise remote
#define DCR_FT1 0x40 // FIFO threshold field (bits 6-5) at 10: 8 bytes

#define DCR_BYTE_WIDE (DCR_FT1 | DCR_LS)            // byte-wide, normal operation
#define DCR_WORD_WIDE (DCR_FT1 | DCR_LS | DCR_WTS)  // 16-bit, normal operation
#define DCR_FIRST_CONFIG (DCR_FT1 | DCR_AR)         // byte-wide, LS clear
#define DCR_PROM_READ DCR_WTS                       // 16-bit only, LS clear

// ---- Transmit configuration (TCR) ----------------------------------------
#define TCR_NORMAL 0x00
#define TCR_LOOPBACK 0x02 // internal loopback: nothing reaches the wire

// ---- Receive configuration (RCR) -----------------------------------------
#define RCR_OWN_ADDRESS 0x00 // the station's own address only
#define RCR_AB 0x04  // accept broadcast
#define RCR_AM 0x08  // accept multicast through the hash
#define RCR_PRO 0x10 // accept all physical addresses
#define RCR_MON 0x20 // monitor: count, do not store

// ---- Receive header status bits -------------------------------------------
#define RSR_CRC 0x02
#define RSR_FAE 0x04
#define RSR_FO 0x08
#define RSR_MPA 0x10
#define RSR_PHY 0x20 // destination was a group address
#define RSR_DIS 0x40
#define RSR_BAD (RSR_CRC | RSR_FAE | RSR_FO | RSR_MPA | RSR_DIS)

// ---- PC Card attribute memory ---------------------------------------------
#define PCCARD_OPTION_REGISTER 0x3F8
#define PCCARD_MEMORY_START 0x4000 // fixed packet memory of a card with non-zero CardType
#define PCCARD_MEMORY_SIZE 0x4000

// ---- Reset port -------------------------------------------------------------
#define RESET_PORT_STROBE 0xFF // written after a read of the reset port

// ---- First configuration of bring-up (monitor mode, no transmit area) -----
#define INIT_TRANSMIT_PAGE 0xA0
#define INIT_TRANSMIT_COUNT 0x3C
#define INIT_RING_FIRST_PAGE 0x04
#define INIT_RING_STOP_PAGE 0xFF
#define INIT_REMOTE_COUNT 0x37 // RBCR0 before the dummy remote read

// ---- Station PROM (card address 0, each byte doubled) ----------------------
#define PROM_SIZE 32              // bytes read for the slot-width signature
#define PROM_SIGNATURE_FIRST 16   // the signature lies in bytes 16 to 31
#define PROM_SIGNATURE_WORD 0x57  // "W": 16-bit board
#define PROM_SIGNATURE_BYTE 0x42  // "B": 8-bit board
#define PROM_ADDRESS_READ_COUNT 0x0C // six address bytes, one per word

// ---- Packet memory test -----------------------------------------------------
#define CARD_ADDRESS_SPACE 0x10000 // 16-bit card addresses
#define RAM_PROBE_STEP 0x400       // probes on 1 KB boundaries
#define RAM_TOP_RESERVE 256        // last page of the space is never used
#define RAM_PATTERN_LENGTH 4

// ---- Remote DMA -------------------------------------------------------------
#define REMOTE_PREPARE_COUNT 2 // bytes of the preparatory read / odd-edge word

// ---- Bounded waits: read counts and pauses --------------------------------
#define CRDA_WAIT_READS 65535   // remote read visibly moved CRDA
#define CRDA_WAIT_PAUSE_US 1
#define RDC_WAIT_READS 65535    // remote DMA complete
#define RDC_WAIT_PAUSE_US 4
#define STOP_RST_WAIT_READS 4   // RST after a stop (card stop)
#define STOP_RST_WAIT_PAUSE_US 500
#define INIT_RST_WAIT_READS 16382 // RST during bring-up
#define INIT_RST_WAIT_PAUSE_US 4
#define DATA_PORT_PAUSE_US 1    // pacing after each data-port write
#define CONTROLLER_SETTLE_US 2000

// Register access at PortBase + offset.
#define NIC_PORT(Adapter, Offset) ((Adapter)->PortBase + (Offset))

// ---- Card routines ---------------------------------------------------------
BOOLEAN SyncCardStop(PVOID Adapter);

// Bring-up (initialization section).
BOOLEAN CardCheckParameters(PADAPTER Adapter);
BOOLEAN CardInitialize(PADAPTER Adapter);
BOOLEAN CardSetIOMapping(PADAPTER Adapter);
BOOLEAN CardSlotTest(PADAPTER Adapter);
BOOLEAN CardRamTest(PADAPTER Adapter);
BOOLEAN CardReadEthernetAddress(PADAPTER Adapter);

// Start, stop, reset.
BOOLEAN CardSetup(PADAPTER Adapter);
VOID CardStop(PADAPTER Adapter);
BOOLEAN CardReset(PADAPTER Adapter);

// Remote-DMA block copies.
BOOLEAN CardCopyDown(PADAPTER Adapter, UINT CardAddress, const UCHAR* Source, UINT Length);
BOOLEAN CardCopyUp(PADAPTER Adapter, PUCHAR Destination, UINT CardAddress, UINT Length);
// The two steps every remote write shares: a 2-byte remote read at an even
// address and the wait for CRDA to leave it (FALSE: the DMA never moved);
// and the bounded wait for RDC, which goes on silently when it runs out.
BOOLEAN CardPrepareWrite(PADAPTER Adapter, UINT Even);
VOID CardWaitRemoteDone(PADAPTER Adapter);

// The remote write itself, shared by the block copy and the packet copy:
// page 0 with no command, start address and byte count, then the command.
VOID CardStartRemoteWrite(PADAPTER Adapter, UINT CardAddress, UINT Count);

