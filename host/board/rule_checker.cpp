#include "host/board/rule_checker.h"

#include <cstdio>

namespace vornix::board {

namespace {

constexpr uint32_t kFirstReserved = reg::DATA + 1;
constexpr uint32_t kLastReserved = reg::RESET - 1;
constexpr int kPage2 = 2;

// Page-0 reads the driver makes: status, remote address and tally counters.
bool page0_read_used(uint32_t offset)
{
    switch (offset) {
    case reg::TSR:
    case reg::ISR:
    case reg::CRDA0:
    case reg::CRDA1:
    case reg::CNTR0:
    case reg::CNTR1:
    case reg::CNTR2:
        return true;
    default:
        return false;
    }
}

std::string describe_access(const Access& a, const char* what)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s %d-bit at +0x%02x: %s", a.write ? "write" : "read", a.width, a.offset, what);
    return text;
}

} // namespace

const char* rule_name(Rule rule)
{
    switch (rule) {
    case Rule::RegisterPage2: return "register page 2 or 3 selected";
    case Rule::ReservedOffset: return "reserved offset";
    case Rule::DataPortWithoutDma: return "data port without remote DMA";
    case Rule::WordAccessInByteSlot: return "word access in an 8-bit slot";
    case Rule::WordAccessToByteRegister: return "word access to a byte register";
    case Rule::DataPortWordInByteMode: return "word access to a byte-wide data port";
    case Rule::UnusedRegisterRead: return "read of a register the driver never uses";
    case Rule::UnmodelledCommand: return "send-packet remote command";
    case Rule::TransmitInLoopback: return "frame transmitted in loopback";
    case Rule::IsrOnPage1: return "ISR ran with register page 1 selected";
    case Rule::StartAndStopTogether: return "STA and STP written together";
    case Rule::RemoteDmaWhileStopped: return "remote DMA started on a stopped controller";
    case Rule::RemoteDmaWithLongAddress: return "remote DMA started with DCR.LAS set";
    case Rule::RemoteDmaOddStartWordMode: return "word-mode remote DMA at an odd address";
    case Rule::RemoteDmaSetupIncomplete: return "remote DMA without RSAR and RBCR loaded";
    case Rule::RemoteSetupDuringDma: return "remote DMA reprogrammed while bytes remain";
    case Rule::RemoteAbortWithBytesLeft: return "remote DMA aborted while bytes remain";
    case Rule::TransmitWhileBusy: return "TXP while transmitting or stopped";
    case Rule::TransmitLength: return "TXP with TBCR outside 60..1514";
    case Rule::TransmitRegistersWhileSending: return "TPSR or TBCR written during a transmission";
    case Rule::WriteIntoActiveTransmit: return "write into the frame being sent";
    case Rule::StartBeforeIdle: return "START before a stopped controller was idle";
    case Rule::OverwriteRecovery: return "overwrite recovery sequence broken";
    case Rule::RingChangedWhileRunning: return "PSTART, PSTOP or DCR written while running";
    case Rule::BoundaryOutsideRing: return "BNRY outside the ring";
    case Rule::StartWithBadRing: return "START with an inconsistent ring";
    }
    return "?";
}

std::string format_violation(const Violation& v)
{
    char head[80];
    std::snprintf(head, sizeof head, "%12.3f us +%02x p%d ", v.time / 1000.0, v.offset, v.page);
    return head + std::string(rule_name(v.rule)) + ": " + v.description;
}

// Inlined into check(): one call a checked access.
[[gnu::always_inline]] inline void RuleChecker::check_width(const Access& a)
{
    if (a.width != 16) {
        return;
    }
    if (!a.slot_16bit) {
        flag_access(a, Rule::WordAccessInByteSlot, "the board sits in an 8-bit slot");
    } else if (a.offset != reg::DATA) {
        flag_access(a, Rule::WordAccessToByteRegister, "only the data port is 16 bits wide");
    } else if (a.card_answers && !a.word_mode) {
        flag_access(a, Rule::DataPortWordInByteMode, "DCR selects byte-wide transfers");
    }
}

[[gnu::always_inline]] inline void RuleChecker::check_register(const Access& a)
{
    if (a.offset == reg::CR) {
        if (a.write && (a.value >> cr::PS_SHIFT) >= kPage2) {
            flag_page_select(a);
        }
        if (a.write && a.nic != nullptr) {
            check_command(a);
        }
        return;
    }
    if (a.write) {
        if (a.page == 0 && a.nic != nullptr) {
            check_page0_write(a);
        }
        return;
    }
    if (a.page == 0 && a.offset == reg::ISR && a.nic != nullptr) {
        last_isr_read_ = a.nic->isr;
    }
    bool used = (a.page == 0 && page0_read_used(a.offset)) || (a.page == 1 && a.offset == reg::CURR);
    if (!used) {
        flag_access(a, Rule::UnusedRegisterRead, "the driver reads only CR, TSR, ISR, CRDA, CNTR and CURR");
    }
}

[[gnu::always_inline]] inline void RuleChecker::check_data_port(const Access& a)
{
    if (a.dma == RemoteDma::Idle) {
        flag_access(a, Rule::DataPortWithoutDma, a.dma_ran_out ? "the remote DMA count is used up" : "no remote DMA started");
        return;
    }
    bool reading = a.dma == RemoteDma::Read;
    if (reading == a.write) {
        flag_access(a, Rule::DataPortWithoutDma, reading ? "a remote read is in progress" : "a remote write is in progress");
    }
    if (!dma_serviced_ && setup_incomplete_) {
        flag_access(a, Rule::RemoteDmaSetupIncomplete, "RSAR0, RSAR1, RBCR0 and RBCR1 were not all written before the remote command");
    }
    dma_serviced_ = true;
}

void RuleChecker::check(const Access& a)
{
    if (a.offset >= kFirstReserved && a.offset <= kLastReserved) {
        flag_access(a, Rule::ReservedOffset, "offsets 0x11-0x1E are never used");
        return;
    }
    check_width(a);
    // A board that does not answer decodes nothing, so only the shape of
    // the access can be judged.
    if (!a.card_answers) {
        return;
    }
    if (a.offset <= reg::LAST_NIC) {
        check_register(a);
    } else if (a.offset == reg::DATA) {
        check_data_port(a);
    }
}

void RuleChecker::flag(const Access& a, Rule rule, std::string description)
{
    record({a.time, a.offset, a.page, rule, std::move(description)});
}

void RuleChecker::flag_access(const Access& a, Rule rule, const char* what) { flag(a, rule, describe_access(a, what)); }

void RuleChecker::flag_page_select(const Access& a)
{
    char what[48];
    std::snprintf(what, sizeof what, "CR 0x%02x selects page %d", a.value, a.value >> cr::PS_SHIFT);
    flag_access(a, Rule::RegisterPage2, what);
}

void RuleChecker::record(Violation v)
{
    total_++;
    per_rule_[static_cast<size_t>(v.rule)]++;
    if (kept_.size() < kKept) {
        kept_.push_back(std::move(v));
    }
}

uint64_t RuleChecker::count(Rule rule) const { return per_rule_[static_cast<size_t>(rule)]; }

void RuleChecker::clear()
{
    kept_.clear();
    total_ = 0;
    per_rule_.assign(per_rule_.size(), 0);
}

void RuleChecker::note_overwrite(bool stopped) { overwrite_ = OverwriteWatch{true, stopped, false, false}; }

// A reset stops the controller and ends any remote DMA.
void RuleChecker::note_reset()
{
    setup_written_ = 0;
    setup_incomplete_ = false;
    dma_serviced_ = false;
    overwrite_.stopped = true;
    overwrite_.started = false;
}

std::string RuleChecker::summary() const
{
    std::string text;
    for (const Violation& v : kept_) {
        text += format_violation(v);
        text += '\n';
    }
    if (total_ > kept_.size()) {
        text += "... and " + std::to_string(total_ - kept_.size()) + " more\n";
    }
    return text;
}

} // namespace vornix::board
