// The DP8390 as the board model sees it: register offsets per page, the bits
// of each register (named after it), and the controller's state record.
// The model keeps its own copy of the map so that it checks the driver's
// rather than sharing it.
#pragma once

#include <array>
#include <cstdint>

namespace vornix::board {

// ---- Port window offsets ---------------------------------------------------
namespace reg {
constexpr uint32_t CR = 0x00;      // command, every page
// page 0, read side
constexpr uint32_t CLDA0 = 0x01;   // current local DMA address
constexpr uint32_t CLDA1 = 0x02;
constexpr uint32_t BNRY = 0x03;    // also written
constexpr uint32_t TSR = 0x04;     // transmit status
constexpr uint32_t NCR = 0x05;     // collision count
constexpr uint32_t FIFO = 0x06;
constexpr uint32_t ISR = 0x07;     // also written (clear bits written as 1)
constexpr uint32_t CRDA0 = 0x08;   // current remote DMA address
constexpr uint32_t CRDA1 = 0x09;
constexpr uint32_t RSR = 0x0C;     // receive status of the last frame
constexpr uint32_t CNTR0 = 0x0D;   // frame alignment errors
constexpr uint32_t CNTR1 = 0x0E;   // CRC errors
constexpr uint32_t CNTR2 = 0x0F;   // missed frames
// page 0, write side
constexpr uint32_t PSTART = 0x01;
constexpr uint32_t PSTOP = 0x02;
constexpr uint32_t TPSR = 0x04;
constexpr uint32_t TBCR0 = 0x05;
constexpr uint32_t TBCR1 = 0x06;
constexpr uint32_t RSAR0 = 0x08;
constexpr uint32_t RSAR1 = 0x09;
constexpr uint32_t RBCR0 = 0x0A;
constexpr uint32_t RBCR1 = 0x0B;
constexpr uint32_t RCR = 0x0C;
constexpr uint32_t TCR = 0x0D;
constexpr uint32_t DCR = 0x0E;
constexpr uint32_t IMR = 0x0F;
// page 1
constexpr uint32_t PAR0 = 0x01;    // PAR0-PAR5 at 0x01-0x06
constexpr uint32_t CURR = 0x07;
constexpr uint32_t MAR0 = 0x08;    // MAR0-MAR7 at 0x08-0x0F
// board glue
constexpr uint32_t LAST_NIC = 0x0F;
constexpr uint32_t DATA = 0x10;    // remote DMA data port
constexpr uint32_t RESET = 0x1F;   // a read, then a write, resets the controller
constexpr uint32_t PORT_COUNT = 32;
} // namespace reg

namespace cr {
constexpr uint8_t STP = 0x01;
constexpr uint8_t STA = 0x02;
constexpr uint8_t TXP = 0x04;
constexpr uint8_t RD_SHIFT = 3;    // RD2-RD0, bits 5-3
constexpr uint8_t RD_MASK = 0x07;
constexpr uint8_t RD_NONE = 0;
constexpr uint8_t RD_READ = 1;
constexpr uint8_t RD_WRITE = 2;
constexpr uint8_t RD_SEND = 3;     // send packet: not modelled
constexpr uint8_t RD_ABORT = 4;    // 1xx: abort or complete
constexpr uint8_t PS_SHIFT = 6;    // PS1-PS0, bits 7-6
} // namespace cr

namespace isr {
constexpr uint8_t PRX = 0x01;
constexpr uint8_t PTX = 0x02;
constexpr uint8_t RXE = 0x04;
constexpr uint8_t TXE = 0x08;
constexpr uint8_t OVW = 0x10;
constexpr uint8_t CNT = 0x20;
constexpr uint8_t RDC = 0x40;
constexpr uint8_t RST = 0x80;
constexpr uint8_t EVENTS = 0x7F;   // the bits that can raise the line
} // namespace isr

namespace tsr {
constexpr uint8_t PTX = 0x01;
constexpr uint8_t DFR = 0x02;      // deferred: the line was busy
constexpr uint8_t COL = 0x04;      // collided at least once
constexpr uint8_t ABT = 0x08;      // aborted: excessive collisions
constexpr uint8_t CRS = 0x10;      // carrier sense lost
constexpr uint8_t CDH = 0x40;      // no collision-detect heartbeat from the transceiver
constexpr uint8_t OWC = 0x80;      // out-of-window (late) collision
} // namespace tsr

constexpr uint8_t kNcrMask = 0x0F;  // NCR counts collisions in four bits

namespace rsr {
constexpr uint8_t PRX = 0x01;
constexpr uint8_t CRC = 0x02;
constexpr uint8_t FAE = 0x04;
constexpr uint8_t MPA = 0x10;
constexpr uint8_t PHY = 0x20;      // destination was a group address
constexpr uint8_t BAD = 0x5E;      // CRC, FAE, FO, MPA, DIS
} // namespace rsr

namespace rcr {
constexpr uint8_t SEP = 0x01;
constexpr uint8_t AR = 0x02;       // accept runts
constexpr uint8_t AB = 0x04;       // accept broadcast
constexpr uint8_t AM = 0x08;       // accept multicast through the hash
constexpr uint8_t PRO = 0x10;      // accept every physical address
constexpr uint8_t MON = 0x20;      // check and count, store nothing
} // namespace rcr

namespace tcr {
constexpr uint8_t LB_MASK = 0x06;  // LB1-LB0: any loopback cuts the wire
constexpr uint8_t LB_INTERNAL = 0x02;
} // namespace tcr

namespace dcr {
constexpr uint8_t WTS = 0x01;      // word-wide remote DMA
constexpr uint8_t LAS = 0x04;      // long address: 32-bit DMA, not for remote DMA
} // namespace dcr

constexpr uint32_t kPageBytes = 256;
constexpr uint32_t kCardSpace = 0x10000;  // 16-bit card addresses
constexpr uint32_t kPromBytes = 32;
constexpr uint32_t kFcsBytes = 4;
constexpr uint32_t kRxHeaderBytes = 4;
constexpr uint32_t kMinFrame = 60;        // without FCS; shorter is a runt
constexpr uint32_t kAddressBytes = 6;
constexpr uint32_t kMaxFrame = 1514;      // without FCS
constexpr uint8_t kTallyTopBit = 0x80;    // CNT rises when it becomes set
constexpr uint8_t kTallyLimit = 0xC0;     // the counters stop at 192

enum class RemoteDma : uint8_t { Idle, Read, Write };

// The controller's registers and internal state. Plain data: the board's
// routines give it its behaviour; tests read it through Board::registers().
struct Dp8390State {
    // Command register, held as its parts.
    bool stopped = true;
    uint8_t page = 0;
    uint8_t remote_command = cr::RD_ABORT;
    bool transmitting = false;
    // A stop was given while a frame was in progress; RST follows once
    // the controller is idle.
    bool finishing = false;

    // Page 0, written.
    uint8_t pstart = 0;
    uint8_t pstop = 0;
    uint8_t bnry = 0;
    uint8_t tpsr = 0;
    uint16_t tbcr = 0;
    uint16_t rsar = 0;
    uint16_t rbcr = 0;     // counts down as the remote DMA moves bytes
    uint8_t rcr = 0;
    uint8_t tcr = 0;
    uint8_t dcr = 0;
    uint8_t imr = 0;

    // Page 0, read.
    uint8_t tsr = 0;
    uint8_t ncr = 0;
    uint8_t isr = 0;
    uint8_t rsr = 0;
    uint16_t clda = 0;
    std::array<uint8_t, 3> cntr{};  // CNTR0-CNTR2

    // Page 1.
    std::array<uint8_t, 6> par{};
    uint8_t curr = 0;
    std::array<uint8_t, 8> mar{};

    // Remote DMA engine.
    RemoteDma dma = RemoteDma::Idle;
    bool dma_ran_out = false;   // the last remote DMA ended by its count
    uint16_t crda = 0;        // the next card address the engine fetches or stores
    uint16_t dma_start = 0;
    // A remote read fetches a unit (a byte, or a word in word mode) ahead of
    // the data port: from the command on, CRDA is past it.
    std::array<uint8_t, 2> prefetch{};

    // Ring overwrite: nothing is stored until a stop and a start.
    bool ring_overflow = false;

    uint8_t command() const
    {
        return static_cast<uint8_t>((page << cr::PS_SHIFT) | (remote_command << cr::RD_SHIFT) |
                                    (transmitting ? cr::TXP : 0) | (stopped ? cr::STP : cr::STA));
    }
    bool word_mode() const { return (dcr & dcr::WTS) != 0; }
    bool loopback() const { return (tcr & tcr::LB_MASK) != 0; }
};

} // namespace vornix::board
