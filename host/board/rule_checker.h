// Records every access to the board that the driver must never make. The
// board classifies each port access here before acting on it; the machine
// adds what only it can see (the ISR running with register page 1 selected).
// Scenario tests assert that violations() stays empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/board/dp8390.h"
#include "host/hal/clock.h"

namespace vornix::board {

enum class Rule {
    RegisterPage2,          // CR written with page 2 or 3 selected
    ReservedOffset,         // offsets 0x11-0x1E
    DataPortWithoutDma,     // no remote DMA started, its count used up, or the wrong direction
    WordAccessInByteSlot,   // a 16-bit access on a board in an 8-bit slot
    WordAccessToByteRegister,
    DataPortWordInByteMode, // a 16-bit data-port access while DCR is byte-wide
    UnusedRegisterRead,     // a read the driver has no use for
    UnmodelledCommand,      // the send-packet remote command
    TransmitInLoopback,
    IsrOnPage1,             // recorded by the machine
    // The command register and the remote DMA.
    StartAndStopTogether,       // CR written with both STA and STP
    RemoteDmaWhileStopped,      // a remote read or write started on a stopped controller
    RemoteDmaWithLongAddress,   // ... with DCR.LAS set
    RemoteDmaOddStartWordMode,  // ... at an odd address with DCR.WTS set
    RemoteDmaSetupIncomplete,   // data moved by a remote DMA started without RSAR0/1 and RBCR0/1 all written
    RemoteSetupDuringDma,       // RSAR/RBCR written, or a remote command given, while bytes remain
    RemoteAbortWithBytesLeft,   // abort (RD2) of a transfer under way
    // The transmitter.
    TransmitWhileBusy,          // TXP while a transmission runs or while stopped
    TransmitLength,             // TXP with TBCR outside 60..1514
    TransmitRegistersWhileSending,  // TPSR or TBCR written while a frame is sent
    WriteIntoActiveTransmit,    // card memory of the frame being sent written (recorded by the board)
    // Stop, start and the receive ring.
    StartBeforeIdle,            // START while a frame that a stop let finish is in progress
    OverwriteRecovery,          // OVW cleared or loopback left before stop, loopback, start, drain
    RingChangedWhileRunning,    // PSTART, PSTOP or DCR written while the controller runs
    BoundaryOutsideRing,        // BNRY written outside [PSTART, PSTOP) while the controller runs
    StartWithBadRing,           // START with PSTART >= PSTOP, or CURR or BNRY outside the ring
};
constexpr size_t kRuleCount = static_cast<size_t>(Rule::StartWithBadRing) + 1;

const char* rule_name(Rule rule);

struct Violation {
    hal::Nanoseconds time = 0;
    uint32_t offset = 0;
    int page = -1;
    Rule rule = Rule::ReservedOffset;
    std::string description;
};

std::string format_violation(const Violation& v);

// What the rule checker needs of one port access beside the controller's
// state (which it reads from the board as the access finds it).
struct Access {
    uint32_t offset = 0;
    bool write = false;
    int width = 8;
    uint16_t value = 0;       // what is written
    bool card_answers = true; // false: missing, or its I/O not yet enabled
};

class RuleChecker {
public:
    // Keeps the first kKept violations in detail; counts all of them.
    static constexpr size_t kKept = 1024;

    // The board this checker judges: its controller, read as each access
    // finds it (before the access acts), the clock that dates a violation,
    // and the slot it sits in. Bound once, before the first access.
    void watch(const Dp8390State& nic, const hal::VirtualClock& clock, bool slot_16bit)
    {
        nic_ = &nic;
        clock_ = &clock;
        slot_16bit_ = slot_16bit;
    }

    // The checks any access gets whatever register it reaches: reserved
    // offsets, the access width and the data port. An 8-bit access to a
    // register passes none of them and the board skips this call.
    void check(const Access& a);

    // ---- The register an access reaches ----
    // The board decodes each register access on a card that answers once,
    // and says here what it is before acting on it. value is what the bus
    // carried (a word access reaches a register with its low half).
    void command_written(uint16_t value, int width)
    {
        if ((value >> cr::PS_SHIFT) >= kFirstUnusedPage) {
            flag_page_select(value, width);
        }
        // A command that only selects a page (no start, stop, remote DMA
        // or transmission) has nothing more to be judged on.
        if ((value & kCommandActions) != 0) {
            check_command(value);
        }
    }
    void remote_setup_written(uint32_t offset)  // RSAR0, RSAR1, RBCR0, RBCR1
    {
        if (bytes_left()) {
            flag_text(offset, Rule::RemoteSetupDuringDma, "write to +0x%02x while %u bytes remain", offset, nic_->rbcr);
        }
        setup_written_ |= static_cast<uint8_t>(1u << (offset - reg::RSAR0));
    }
    void transmit_setup_written(uint32_t offset, uint16_t value)  // TPSR, TBCR0, TBCR1
    {
        if (nic_->transmitting) {
            flag_text(offset, Rule::TransmitRegistersWhileSending, "write of 0x%02x to +0x%02x", value & 0xFF, offset);
        }
    }
    void ring_written(uint32_t offset, uint16_t value);  // PSTART, PSTOP, DCR
    void boundary_written(uint16_t value);
    void isr_written(uint16_t value)
    {
        if (overwrite_.owed) {
            check_overwrite_acknowledged(value);
        }
    }
    void tcr_written(uint16_t value)
    {
        if (overwrite_.owed && !(value & tcr::LB_MASK)) {
            check_leaving_loopback(value);
        }
    }
    void isr_read() { last_isr_read_ = nic_->isr; }
    // A register the driver has no reason to read (it reads only CR, TSR,
    // ISR, CRDA, CNTR and CURR).
    [[gnu::cold, gnu::noinline]] void unused_read(uint32_t offset, int width);

    void record(Violation v);
    // What the board tells the checker beside the accesses: the receiver
    // overwrote the ring (the recovery sequence is owed from now on; a
    // frame that a stop let finish may overwrite it with the controller
    // already stopped), and the reset port reset the controller.
    void note_overwrite(bool stopped);
    void note_reset();
    // True once the transfer under way has moved data through the data
    // port: a further data-port access in its direction and width breaks no
    // rule, and the board passes it without building its record (a new
    // data-port rule must be weighed there too).
    bool data_port_settled() const { return dma_serviced_; }

    const std::vector<Violation>& violations() const { return kept_; }
    uint64_t total() const { return total_; }
    uint64_t count(Rule rule) const;
    bool clean() const { return total_ == 0; }
    void clear();
    // One line per kept violation, for test failure messages.
    std::string summary() const;

private:
    static constexpr unsigned kFirstUnusedPage = 2;
    static constexpr uint16_t kCommandActions =
        cr::STP | cr::STA | cr::TXP | (cr::RD_MASK << cr::RD_SHIFT);

    bool bytes_left() const { return nic_->dma != RemoteDma::Idle && nic_->rbcr > 0; }
    // Records a violation at the access under way. Out of line and cold:
    // the checks that pass build no text.
    void flag(uint32_t offset, Rule rule, std::string description);
    [[gnu::cold, gnu::noinline]] void flag_text(uint32_t offset, Rule rule, const char* format, unsigned a = 0,
                                                unsigned b = 0, unsigned c = 0);
    // The access described, then what is wrong with it.
    [[gnu::cold, gnu::noinline]] void flag_access(const Access& a, Rule rule, const char* what);
    [[gnu::cold, gnu::noinline]] void flag_page_select(uint16_t value, int width);
    void check_width(const Access& a);
    void check_data_port(const Access& a);
    // The controller's protocol (command_rules.cpp).
    void check_command(uint16_t value);
    void watch_overwrite_command(uint16_t value);
    [[gnu::noinline]] void check_overwrite_acknowledged(uint16_t value);
    [[gnu::noinline]] void check_leaving_loopback(uint16_t value);
    bool overwrite_recovered(const Dp8390State& n) const;

    const Dp8390State* nic_ = nullptr;
    const hal::VirtualClock* clock_ = nullptr;
    bool slot_16bit_ = true;
    std::vector<Violation> kept_;
    uint64_t total_ = 0;
    std::vector<uint64_t> per_rule_ = std::vector<uint64_t>(kRuleCount, 0);

    // The remote DMA as the driver set it up: which of RSAR0, RSAR1, RBCR0
    // and RBCR1 were written since the last remote command, and whether the
    // transfer under way started without them or has moved data yet.
    uint8_t setup_written_ = 0;
    bool setup_incomplete_ = false;
    bool dma_serviced_ = false;
    uint8_t last_isr_read_ = 0;
    // The overwrite recovery owed since the last OVW.
    struct OverwriteWatch {
        bool owed = false;
        bool stopped = false;
        bool started = false;  // started again with loopback selected
        bool drained = false;  // BNRY moved after the stop
    };
    OverwriteWatch overwrite_;
};

} // namespace vornix::board
