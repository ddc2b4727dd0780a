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
};

const char* rule_name(Rule rule);

struct Violation {
    hal::Nanoseconds time = 0;
    uint32_t offset = 0;
    int page = -1;
    Rule rule = Rule::ReservedOffset;
    std::string description;
};

std::string format_violation(const Violation& v);

// One port access as the rule checker needs to see it, taken before the
// access changes anything.
struct Access {
    hal::Nanoseconds time = 0;
    uint32_t offset = 0;
    bool write = false;
    int width = 8;
    uint16_t value = 0;       // what is written
    int page = 0;             // register page selected
    bool slot_16bit = true;
    bool card_answers = true; // false: missing, or its I/O not yet enabled
    bool word_mode = false;   // DCR.WTS
    RemoteDma dma = RemoteDma::Idle;
    bool dma_ran_out = false;
};

class RuleChecker {
public:
    // Keeps the first kKept violations in detail; counts all of them.
    static constexpr size_t kKept = 1024;

    void check(const Access& a);
    void record(Violation v);

    const std::vector<Violation>& violations() const { return kept_; }
    uint64_t total() const { return total_; }
    uint64_t count(Rule rule) const;
    bool clean() const { return total_ == 0; }
    void clear();
    // One line per kept violation, for test failure messages.
    std::string summary() const;

private:
    void flag(const Access& a, Rule rule, std::string description);
    void check_width(const Access& a);
    void check_register(const Access& a);
    void check_data_port(const Access& a);

    std::vector<Violation> kept_;
    uint64_t total_ = 0;
    std::vector<uint64_t> per_rule_ = std::vector<uint64_t>(16, 0);
};

} // namespace vornix::board
