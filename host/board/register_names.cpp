// Register mnemonics for the bus trace, by page and direction.
#include "host/board/board.h"

namespace vornix::board {

namespace {

using Names = const char* const[16];

// Indexed directly by register offset, 0 to 15, so an entry's position is its meaning. Reads and
// writes need separate tables because one offset can reach two registers: offset 1 is CLDA0 when
// read and PSTART when written.
constexpr Names kPage0Read = {"CR",  "CLDA0", "CLDA1", "BNRY",   "TSR",    "NCR", "FIFO",  "ISR",
                              "CRDA0", "CRDA1", "RSVD0A", "RSVD0B", "RSR", "CNTR0", "CNTR1", "CNTR2"};
constexpr Names kPage0Write = {"CR",    "PSTART", "PSTOP", "BNRY",  "TPSR", "TBCR0", "TBCR1", "ISR",
                               "RSAR0", "RSAR1",  "RBCR0", "RBCR1", "RCR",  "TCR",   "DCR",   "IMR"};
// Page 1 needs a single table, since its registers read and write at the same offsets.
constexpr Names kPage1 = {"CR",   "PAR0", "PAR1", "PAR2", "PAR3", "PAR4", "PAR5", "CURR",
                          "MAR0", "MAR1", "MAR2", "MAR3", "MAR4", "MAR5", "MAR6", "MAR7"};
constexpr Names kPage2Read = {"CR",   "PSTART", "PSTOP", "RNPP", "TPSR", "LNPP", "ACU", "ACL",
                              "RSVD", "RSVD",   "RSVD",  "RSVD", "RCR",  "TCR",  "DCR", "IMR"};
constexpr Names kPage2Write = {"CR",   "CLDA0", "CLDA1", "RNPP", "RSVD", "LNPP", "ACU",  "ACL",
                               "RSVD", "RSVD",  "RSVD",  "RSVD", "RSVD", "RSVD", "RSVD", "RSVD"};

// The table lookup is unchecked, so the offset must stay below 16; describe() calls this only up
// to reg::LAST_NIC.
const char* register_name(int page, uint32_t offset, bool write)
{
    if (offset == reg::CR) {
        return "CR";
    }
    switch (page) {
    case 0: return write ? kPage0Write[offset] : kPage0Read[offset];
    case 1: return kPage1[offset];
    case 2: return write ? kPage2Write[offset] : kPage2Read[offset];
    default: return "TEST";
    }
}

} // namespace

// Names the register from the page selected at the time of the call, so a call after a CR write
// reports the new page. Page -1 marks ports that no register page affects.
hal::PortInfo Board::describe(uint32_t offset, bool write) const
{
    if (offset <= reg::LAST_NIC) {
        return {nic_.page, register_name(nic_.page, offset, write)};
    }
    if (offset == reg::DATA) {
        return {-1, "DATA"};
    }
    if (offset == reg::RESET) {
        return {-1, "RESET"};
    }
    return {-1, "RSVD"};
}

} // namespace vornix::board
