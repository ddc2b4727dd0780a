/*
 * Turns broken driver rules into timed, counted records. check() judges what holds for any access,
 * while the per-register hooks in the header judge the decoded register; both end in flag(), which
 * stamps the clock and the current page, and then in record(). The checks look at the controller
 * through a pointer and must run before the access acts, or they would judge the state it leaves
 * behind. watch() has to bind that pointer and the clock first.
 */
#include "host/board/rule_checker.h"

#include <cstdio>

namespace vornix::board {

namespace {

constexpr uint32_t kFirstReserved = reg::DATA + 1;
constexpr uint32_t kLastReserved = reg::RESET - 1;
// For example "write 16-bit at +0x05: " followed by what. snprintf cuts text beyond 95 characters
// instead of overrunning the buffer.
std::string describe_access(bool write, int width, uint32_t offset, const char* what)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s %d-bit at +0x%02x: %s", write ? "write" : "read", width, offset, what);
    return text;
}

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Rule that has no name here.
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
    // The clock counts nanoseconds: a time of 1500 prints as 1.500 us.
    std::snprintf(head, sizeof head, "%12.3f us +%02x p%d ", v.time / 1000.0, v.offset, v.page);
    return head + std::string(rule_name(v.rule)) + ": " + v.description;
}

// Inlined into check(): one call a checked access.
[[gnu::always_inline]] inline void RuleChecker::check_width(const Access& a)
{
    // The tests below form one chain, so a word access breaks at most one width rule, and an 8-bit
    // slot takes precedence over the register reached.
    if (a.width != 16) {
        return;
    }
    if (!slot_16bit_) {
        flag_access(a, Rule::WordAccessInByteSlot, "the board sits in an 8-bit slot");
    } else if (a.offset != reg::DATA) {
        flag_access(a, Rule::WordAccessToByteRegister, "only the data port is 16 bits wide");
    } else if (a.card_answers && !nic_->word_mode()) {
        flag_access(a, Rule::DataPortWordInByteMode, "DCR selects byte-wide transfers");
    }
}

[[gnu::always_inline]] inline void RuleChecker::check_data_port(const Access& a)
{
    // With no transfer there is no direction or setup to judge, and returning here leaves
    // dma_serviced_ alone.
    if (nic_->dma == RemoteDma::Idle) {
        flag_access(a, Rule::DataPortWithoutDma,
                    nic_->dma_ran_out ? "the remote DMA count is used up" : "no remote DMA started");
        return;
    }
    bool reading = nic_->dma == RemoteDma::Read;
    // Equal means opposed: a write during a remote read (both true), or a read during a remote
    // write (both false).
    if (reading == a.write) {
        flag_access(a, Rule::DataPortWithoutDma, reading ? "a remote read is in progress" : "a remote write is in progress");
    }
    // Judged at the first data access, not at the remote command, and reported once per transfer
    // because dma_serviced_ is set just below.
    if (!dma_serviced_ && setup_incomplete_) {
        flag_access(a, Rule::RemoteDmaSetupIncomplete, "RSAR0, RSAR1, RBCR0 and RBCR1 were not all written before the remote command");
    }
    // From here data_port_settled() holds and the board may take its fast path, which bypasses
    // check().
    dma_serviced_ = true;
}

void RuleChecker::check(const Access& a)
{
    if (a.offset >= kFirstReserved && a.offset <= kLastReserved) {
        flag_access(a, Rule::ReservedOffset, "offsets 0x11-0x1E are never used");
        // Returning early keeps a word access to a reserved offset at one violation, with no width
        // complaint on top.
        return;
    }
    check_width(a);
    // A board that does not answer decodes nothing, so only the shape of
    // the access can be judged; the registers are the board's decode's.
    if (a.card_answers && a.offset == reg::DATA) {
        check_data_port(a);
    }
}

void RuleChecker::flag(uint32_t offset, Rule rule, std::string description)
{
    // The page is the one selected before the access: a CR write that moves from page 0 to page 2
    // is recorded under page 0.
    record({clock_->now(), offset, nic_->page, rule, std::move(description)});
}

// format may use fewer than three values, since printf ignores surplus arguments, but each
// conversion must suit an unsigned.
void RuleChecker::flag_text(uint32_t offset, Rule rule, const char* format, unsigned a, unsigned b, unsigned c)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c);
    flag(offset, rule, text);
}

void RuleChecker::flag_access(const Access& a, Rule rule, const char* what)
{
    flag(a.offset, rule, describe_access(a.write, a.width, a.offset, what));
}

void RuleChecker::flag_page_select(uint16_t value, int width)
{
    char what[48];
    std::snprintf(what, sizeof what, "CR 0x%02x selects page %d", value, value >> cr::PS_SHIFT);
    flag(reg::CR, Rule::RegisterPage2, describe_access(true, width, reg::CR, what));
}

void RuleChecker::unused_read(uint32_t offset, int width)
{
    flag(offset, Rule::UnusedRegisterRead,
         describe_access(false, width, offset, "the driver reads only CR, TSR, NCR, ISR, CRDA, CNTR and CURR"));
}

void RuleChecker::record(Violation v)
{
    total_++;
    // The index is unchecked. The table is sized from StartWithBadRing, so that must stay the last
    // enumerator or kRuleCount must follow.
    per_rule_[static_cast<size_t>(v.rule)]++;
    // Only the detail is capped, which bounds memory in a long run; the totals above keep
    // counting.
    if (kept_.size() < kKept) {
        kept_.push_back(std::move(v));
    }
}

uint64_t RuleChecker::count(Rule rule) const { return per_rule_[static_cast<size_t>(rule)]; }

// Forgets the results only; the remote DMA setup and any overwrite recovery still owed stay
// tracked.
void RuleChecker::clear()
{
    kept_.clear();
    total_ = 0;
    // Refilled rather than emptied, because record() and count() index it directly.
    per_rule_.assign(per_rule_.size(), 0);
}

// A new overwrite restarts the recovery: progress made on an earlier one is dropped.
void RuleChecker::note_overwrite(bool stopped) { overwrite_ = OverwriteWatch{true, stopped, false, false}; }

// A reset stops the controller and ends any remote DMA.
void RuleChecker::note_reset()
{
    setup_written_ = 0;
    setup_incomplete_ = false;
    dma_serviced_ = false;
    // owed is left alone, so a recovery begun before the reset is still due; the stop counts as
    // done, but the start must come again.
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
    // With 1500 violations, 1024 are listed and the last line says 476 more.
    if (total_ > kept_.size()) {
        text += "... and " + std::to_string(total_ - kept_.size()) + " more\n";
    }
    return text;
}

} // namespace vornix::board
