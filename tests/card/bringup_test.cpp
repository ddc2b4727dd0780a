// Card detection and bring-up over the board variants: presence, slot
// width, packet memory, station address, the PC Card option register.
#include <string>
#include <vector>

#include "tests/card/card_machine.h"
#include "tests/card/expected_access.h"

namespace vornix::test {
namespace {

// Runs the card detection and bring-up routines against a simulated board and compares the adapter
// record, the controller registers and the port accesses with expected values. A row of the first
// table shapes the board, fills the record and then sets a fault, in that order around place(),
// which builds the board, puts the counting probe in front of it and clears the record. Two single
// tests fix the station address rule and the exact port sequence, and a last table drives
// CardSlotTest alone with different PROM contents.
constexpr int kNotCalled = -1;
// Real counts and register bytes are never negative, so -1 cannot be mistaken for an expected
// value. Zero could not serve, because some rows do expect zero data-port accesses or an option
// register of 0x00.
constexpr int kUnchecked = -1;

// Rows are positional initializers, so a field added or moved here shifts the values in the table.
// byte_wide, memory_start and memory_size are compared only when brought_up is true.
struct BringUpCase {
    const char* name;
    void (*board)(machine::AdapterSpec&);
    void (*record)(ADAPTER&);     // configuration as initialization leaves it
    void (*fault)(board::Board&);
    int present;                  // CardCheckParameters, made only for CardType 0
    bool brought_up;              // CardInitialize
    UCHAR byte_wide;
    UINT memory_start;
    UINT memory_size;
    size_t reset_port_accesses;
    int last_command;             // last CR byte written, -1 for no access at all
    size_t rst_wait_reads;        // longest run of ISR reads; 0: unchecked
    int data_port_accesses;       // during CardInitialize
    int option_register;          // PC Card attribute memory at 0x3F8
};

void PrintTo(const BringUpCase& c, std::ostream* os) { *os << c.name; }

void Isa(machine::AdapterSpec&) {}
void Isa8(machine::AdapterSpec& s) { s.board.slot_16bit = false; }
// The pair is start and length: 0x0400 + 0xFC00 = 0x10000, the very top of the 16-bit address
// space. Its row expects 0x10000 - 0x100 - 0x0400 = 0xFB00 bytes to be reported.
void RamFrom0400ToTop(machine::AdapterSpec& s) { s.board.ram = {{0x0400, 0xFC00}}; }
// The first block ends at 0x5100 and the second starts at 0x5104, so just four bytes, 0x5100 to
// 0x5103, have no memory behind them.
void RamWithHole(machine::AdapterSpec& s) { s.board.ram = {{0x4000, 0x1100}, {0x5104, 0x8000 - 0x5104}}; }
void PcCard(machine::AdapterSpec& s) { s.board.form = board::BoardForm::PcCard; }
void Mca67B0(machine::AdapterSpec& s)
{
    s.board.form = board::BoardForm::MicroChannel;
    s.board.io_base = 0x320;  // PosData1 0x4B
    s.board.pos_adapter_id = 0x67B0;
    s.board.pos_data = {0x4B, 0, 0, 0};
}
void Mca7154(machine::AdapterSpec& s)
{
    s.board.form = board::BoardForm::MicroChannel;
    s.board.io_base = 0xA0A0;  // PosData1 0xE9
    s.board.pos_adapter_id = 0x7154;
    s.board.pos_data = {0xE9, 0, 0, 0};
}

void Plain(ADAPTER&) {}
void PcCardWindow(ADAPTER& a)
{
    a.CardType = 1;
    a.AttributeWindowAddress = 0xD4000;
    a.AttributeWindowSize = 0x1000;
    a.ConfigOptionValue = 0x20;
}
void PcCardNoWindow(ADAPTER& a) { a.CardType = 1; }
void PcCardSmallWindow(ADAPTER& a)
{
    PcCardWindow(a);
    // 0x3F8 bytes cover offsets 0 to 0x3F7, so the window stops one byte short of the option
    // register. Only the size differs from the row that succeeds.
    a.AttributeWindowSize = 0x3F8;
}
void McaRecord(ADAPTER& a) { a.BusType = NdisInterfaceMca; }

void NoFault(board::Board&) {}
void Missing(board::Board& b) { b.faults().remove_card(); }
void CrReads23(board::Board& b) { b.faults().force_cr(0x23); }
// Bit 0, STP, is clear in 0x22 and set in 0x23, and that one bit decides the presence check:
// CardCheckParameters is expected to return 1 for 0x23 and 0 for 0x22.
void CrReads22(board::Board& b) { b.faults().force_cr(0x22); }
void RstNeverSet(board::Board& b) { b.faults().suppress_rst(); }

class BringUp : public CardMachine, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(BringUp, FindsTheCardAsRegistrationDoes)
{
    const BringUpCase& c = GetParam();
    machine::AdapterSpec fitted;
    c.board(fitted);
    // place() creates the board and assigns a fresh ADAPTER, so record settings made before it
    // would be wiped and a fault would have no board to act on.
    place(fitted);
    c.record(record_);
    c.fault(board());

    if (record_.CardType == 0) {
        EXPECT_EQ(CardCheckParameters(&record_), c.present);
    } else {
        ASSERT_EQ(c.present, kNotCalled);
    }
    // Taken after the presence check, so the difference covers CardInitialize alone. The
    // reset-port count, last command and longest ISR run have no such baseline and include
    // CardCheckParameters where it ran.
    size_t before = probe_->accesses(NIC_DATA_PORT);
    ASSERT_EQ(CardInitialize(&record_), c.brought_up);

    EXPECT_EQ(probe_->accesses(NIC_RESET_PORT), c.reset_port_accesses);
    EXPECT_EQ(probe_->last_command(), c.last_command);
    if (c.rst_wait_reads != 0) {
        EXPECT_EQ(probe_->longest_run(), c.rst_wait_reads);
    }
    if (c.data_port_accesses != kUnchecked) {
        EXPECT_EQ(probe_->accesses(NIC_DATA_PORT) - before, static_cast<size_t>(c.data_port_accesses));
    }
    if (c.option_register != kUnchecked) {
        EXPECT_EQ(board().attribute_read(PCCARD_OPTION_REGISTER), c.option_register);
        // This is checked for refused rows too, so the attribute window must be unmapped again
        // whether bring-up succeeds or fails.
        EXPECT_TRUE(m_.wrapper().mappings().held_by(&m_.adapter(index_)).empty()) << "mapping kept";
    }
    if (c.brought_up) {
        EXPECT_EQ(record_.ByteWide, c.byte_wide);
        EXPECT_EQ(record_.CardMemoryStart, c.memory_start);
        EXPECT_EQ(record_.CardMemorySize, c.memory_size);
        // Left stopped, in loopback, with the width found and nothing enabled.
        const board::Dp8390State& r = board().registers();
        EXPECT_TRUE(r.stopped);
        EXPECT_EQ(r.dcr, c.byte_wide ? DCR_BYTE_WIDE : DCR_WORD_WIDE);
        EXPECT_EQ(r.tcr, TCR_LOOPBACK);
        EXPECT_EQ(r.rcr, 0x00);
        EXPECT_EQ(r.imr, 0x00);

        // Called after the register checks, so that those see the state CardInitialize left. Both
        // addresses must equal the PROM's because place() left StationAddress all zero; a
        // configured one is kept, as the next test shows.
        EXPECT_EQ(CardReadEthernetAddress(&record_), TRUE);
        const board::MacAddress& mac = board().config().station_address;
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), record_.PermanentAddress));
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), record_.StationAddress));
    }
    EXPECT_EQ(m_.problems(), "");
}

// One reset is a read and a write of the reset port. A completed slot test resets twice that way,
// giving 4, and a board refused at the CR check has had only the first reset, giving 2. Case names
// become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Boards, BringUp,
    ::testing::Values(
        BringUpCase{"Isa16BitMemoryAt4000", Isa, Plain, NoFault, 1, true, 0, 0x4000, 0x4000, 4, 0x21, 1, kUnchecked,
                    kUnchecked},
        BringUpCase{"Isa8BitByteSignature", Isa8, Plain, NoFault, 1, true, 1, 0x4000, 0x4000, 4, 0x21, 1, kUnchecked,
                    kUnchecked},
        // Memory reaching the top keeps its last page out.
        BringUpCase{"MemoryFrom0400ToTheTop", RamFrom0400ToTop, Plain, NoFault, 1, true, 0, 0x0400,
                    0x10000 - 256 - 0x0400, 4, 0x21, 1, kUnchecked, kUnchecked},
        // Every 1 KB probe succeeds; only the cell-by-cell check sees the hole.
        BringUpCase{"RamHoleInsideTheMeasuredRange", RamWithHole, Plain, NoFault, 1, false, 0, 0, 0, 4, 0x21, 0,
                    kUnchecked, kUnchecked},
        // No PROM read and no memory test: no data-port access at all.
        BringUpCase{"PcCardWithItsOptionRegisterWritten", PcCard, PcCardWindow, NoFault, kNotCalled, true, 0, 0x4000,
                    0x4000, 4, 0x21, 1, 0, 0x20},
        // Its I/O stays off: CR floats and the slot test refuses it.
        BringUpCase{"PcCardWithoutItsOptionRegister", PcCard, PcCardNoWindow, NoFault, kNotCalled, false, 0, 0, 0, 2,
                    0x21, 0, kUnchecked, 0x00},
        // A window that cannot hold the option register: refused before any access.
        BringUpCase{"PcCardWindowTooSmall", PcCard, PcCardSmallWindow, NoFault, kNotCalled, false, 0, 0, 0, 0, -1, 0,
                    0, 0x00},
        // Micro Channel: 16-bit, never reset through the reset port.
        BringUpCase{"MicroChannel67B0", Mca67B0, McaRecord, NoFault, 1, true, 0, 0x4000, 0x4000, 0, 0x21, 1,
                    kUnchecked, kUnchecked},
        BringUpCase{"MicroChannel7154", Mca7154, McaRecord, NoFault, 1, true, 0, 0x4000, 0x4000, 0, 0x21, 1,
                    kUnchecked, kUnchecked},
        BringUpCase{"MissingCard", Isa, Plain, Missing, 0, false, 0, 0, 0, 2, 0x21, 0, kUnchecked, kUnchecked},
        // Accepted as stopped by the presence check, refused by the slot test.
        BringUpCase{"CrReadsBack23", Isa, Plain, CrReads23, 1, false, 0, 0, 0, 2, 0x21, 0, kUnchecked, kUnchecked},
        // STP clear after the first configuration: no stop command follows.
        BringUpCase{"CrReadsBackWithoutStp", Isa, Plain, CrReads22, 0, false, 0, 0, 0, 0, 0x01, 0, 0, kUnchecked},
        BringUpCase{"RstNeverSet", Isa, Plain, RstNeverSet, 1, true, 0, 0x4000, 0x4000, 4, 0x21, INIT_RST_WAIT_READS,
                    kUnchecked, kUnchecked}),
    [](const ::testing::TestParamInfo<BringUpCase>& info) { return std::string(info.param.name); });

TEST_F(CardMachine, ConfiguredStationAddressSurvivesThePromRead)
{
    place();
    const UCHAR configured[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::copy(configured, configured + 6, record_.StationAddress);
    ASSERT_EQ(CardCheckParameters(&record_), TRUE);
    ASSERT_EQ(CardInitialize(&record_), TRUE);

    EXPECT_EQ(CardReadEthernetAddress(&record_), TRUE);

    EXPECT_TRUE(std::equal(configured, configured + 6, record_.StationAddress));
    const board::MacAddress& mac = board().config().station_address;
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), record_.PermanentAddress));
    EXPECT_EQ(m_.problems(), "");
}

TEST_F(CardMachine, PcCardBringUpMakesExactlyTheListedAccessesInOrder)
{
    machine::AdapterSpec fitted;
    fitted.board.form = board::BoardForm::PcCard;
    place(fitted);
    PcCardWindow(record_);
    begin_trace();
    uint64_t start = now_us();

    ASSERT_EQ(CardInitialize(&record_), TRUE);

    // The comparison is strict in number and order, so an added, dropped or swapped access fails.
    // Reads match any value, writes only the one given. DCR ends at 0x49 and TCR at 0x02, the
    // final state that BringUp checks through named constants.
    const std::vector<Expected> expected{
        W8(NIC_CR, 0x21),
        // first configuration
        W8(NIC_DCR, 0x50), W8(NIC_TPSR, 0xA0), W8(NIC_TCR, 0x00), W8(NIC_RCR, 0x20), W8(NIC_PSTART, 0x04),
        W8(NIC_PSTOP, 0xFF), W8(NIC_BNRY, 0x04), W8(NIC_TBCR0, 0x3C), W8(NIC_TBCR1, 0x00), W8(NIC_ISR, 0xFF),
        W8(NIC_CR, 0x41), W8(NIC_CURR, 0x04), W8(NIC_CR, 0x01), R8(NIC_CR), W8(NIC_RBCR0, 0x37), W8(NIC_CR, 0x0A),
        // slot test: reset, CR check, PROM read started but not read, reset
        R8(NIC_RESET_PORT), W8(NIC_RESET_PORT, 0xFF), W8(NIC_CR, 0x21), R8(NIC_CR), W8(NIC_DCR, 0x48),
        W8(NIC_IMR, 0x00), W8(NIC_ISR, 0xFF), W8(NIC_RSAR0, 0x00), W8(NIC_RSAR1, 0x00), W8(NIC_RBCR0, 0x20),
        W8(NIC_RBCR1, 0x00), W8(NIC_CR, 0x0A), R8(NIC_RESET_PORT), W8(NIC_RESET_PORT, 0xFF),
        // the width found, the reset state, loopback
        W8(NIC_IMR, 0x00), W8(NIC_CR, 0x00), W8(NIC_DCR, 0x49), W8(NIC_TCR, 0x00), W8(NIC_RCR, 0x00),
        W8(NIC_ISR, 0xFF), W8(NIC_CR, 0x21), W8(NIC_RBCR0, 0x00), W8(NIC_RBCR1, 0x00), R8(NIC_ISR),
        W8(NIC_TCR, 0x02), W8(NIC_CR, 0x22),
        // no memory test for a PC Card; stopped at the end
        W8(NIC_CR, 0x21)};
    expect_trace(trace(), expected);
    EXPECT_EQ(now_us() - start, 3u * CONTROLLER_SETTLE_US);
    EXPECT_EQ(m_.problems(), "");
}

// ---- The PROM signature ---------------------------------------------------------------

struct SignatureCase {
    const char* name;
    std::vector<std::pair<size_t, char>> bytes;  // PROM bytes set, all others 0
    BOOLEAN found;
    UCHAR byte_wide;  // 0xA5: left as it was
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class Signature : public CardMachine, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(Signature, DecidesTheDataPortWidth)
{
    const SignatureCase& c = GetParam();
    machine::AdapterSpec fitted;
    fitted.board.prom.assign(32, 0x00);
    for (auto [index, value] : c.bytes) {
        fitted.board.prom[index] = static_cast<uint8_t>(value);
    }
    place(fitted);
    // 0xA5 is neither of the two width values, so finding it afterwards shows that CardSlotTest
    // did not set the field.
    record_.ByteWide = 0xA5;

    EXPECT_EQ(CardSlotTest(&record_), c.found);

    EXPECT_EQ(record_.ByteWide, c.byte_wide);
    // All 32 bytes are expected even when a pair turns up at byte 16, so the scan may not stop at
    // its first match.
    EXPECT_EQ(probe_->reads(NIC_DATA_PORT), 32u) << "the PROM is read one byte per card address";
    EXPECT_EQ(probe_->accesses(NIC_RESET_PORT), 4u) << "reset before and after the read";
    EXPECT_EQ(m_.problems(), "");
}

// A word pair outranks a byte pair in either order. The search begins at byte 16: the pair at 15
// and 16 straddles that limit and is not accepted, while the one at 30 and 31 still counts.
INSTANTIATE_TEST_SUITE_P(
    Proms, Signature,
    ::testing::Values(SignatureCase{"WordPair", {{20, 'W'}, {21, 'W'}}, TRUE, 0},
                      SignatureCase{"BytePair", {{20, 'B'}, {21, 'B'}}, TRUE, 1},
                      SignatureCase{"BytePairThenWordPair", {{16, 'B'}, {17, 'B'}, {24, 'W'}, {25, 'W'}}, TRUE, 0},
                      SignatureCase{"WordPairThenBytePair", {{16, 'W'}, {17, 'W'}, {24, 'B'}, {25, 'B'}}, TRUE, 0},
                      SignatureCase{"WordPairInTheLastTwoBytes", {{30, 'W'}, {31, 'W'}}, TRUE, 0},
                      SignatureCase{"MixedLettersAreNoPair", {{20, 'B'}, {21, 'W'}, {22, 'B'}, {23, 'W'}}, FALSE, 0xA5},
                      SignatureCase{"PairBelowByte16IsNotSeen", {{8, 'W'}, {9, 'W'}, {15, 'B'}, {16, 'B'}}, FALSE,
                                    0xA5}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vornix::test
