// Board glue: the port window's decode, the reset port, the station PROM,
// PC Card I/O gating, power-up and controller reset, and test inspection.
#include "host/board/board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vornix::board {

namespace {

constexpr uint8_t kFloating = 0xFF;
constexpr uint16_t kFloatingHigh = 0xFF00;
constexpr uint8_t kSignature16 = 'W';
constexpr uint8_t kSignature8 = 'B';
constexpr uint32_t kSignatureStart = 16;
constexpr uint32_t kPromFillerStart = 2 * kAddressBytes;
constexpr uint8_t kResetPortValue = 0x00;

constexpr uint32_t kFirstOptionBase = 0x300;
constexpr uint32_t kOptionBaseStep = 0x20;
constexpr uint32_t kOptionBases = 4;
constexpr uint8_t kFirstOptionValue = 0x20;
constexpr uint16_t kNoOptionValue = 0x100;

std::vector<uint8_t> prom_image(const BoardConfig& config)
{
    std::vector<uint8_t> prom =
        config.prom.empty() ? default_prom(config.station_address, config.slot_16bit) : config.prom;
    prom.resize(kPromBytes, kFloating);
    return prom;
}

size_t attribute_bytes(const BoardConfig& config)
{
    if (config.form != BoardForm::PcCard) {
        return 0;
    }
    // The option register exists on the card whatever window the host maps.
    return std::max<size_t>(config.attribute_size, kPcCardOptionRegister + 1);
}

} // namespace

std::vector<uint8_t> default_prom(const MacAddress& station, bool slot_16bit)
{
    std::vector<uint8_t> prom(kPromBytes, 0x00);
    for (uint32_t i = 0; i < kAddressBytes; i++) {
        prom[2 * i] = station[i];
        prom[2 * i + 1] = station[i];
    }
    std::fill(prom.begin() + kPromFillerStart, prom.begin() + kSignatureStart, 0x00);
    std::fill(prom.begin() + kSignatureStart, prom.end(), slot_16bit ? kSignature16 : kSignature8);
    return prom;
}

std::optional<uint8_t> pccard_option_value(uint32_t io_base)
{
    if (io_base < kFirstOptionBase || (io_base - kFirstOptionBase) % kOptionBaseStep != 0) {
        return std::nullopt;
    }
    uint32_t index = (io_base - kFirstOptionBase) / kOptionBaseStep;
    if (index >= kOptionBases) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(kFirstOptionValue + index);
}

Board::Board(hal::VirtualClock& clock, BoardConfig config)
    : config_(std::move(config)),
      clock_(clock),
      memory_(prom_image(config_), config_.ram),
      attribute_(attribute_bytes(config_), 0x00)
{
    if (config_.form == BoardForm::PcCard) {
        option_byte_ = &attribute_[kPcCardOptionRegister];
        option_wanted_ = pccard_option_value(config_.io_base).value_or(kNoOptionValue);
    }
    rules_.watch(nic_, clock_, config_.slot_16bit);
    faults_.bind_tally_overflow([this](Tally t) {
        Entry entry(*this);
        overflow_tally(t);
    });
    // The card going or coming back changes its answering.
    faults_.bind_presence_change([this] {
        Entry entry(*this);
        mark(kMovedAnswers);
    });
    Entry entry(*this);
    power_up();
}

Board::~Board()
{
    for (hal::VirtualClock::EventId id : {tx_event_, idle_event_}) {
        if (id != 0) {
            clock_.cancel(id);
        }
    }
}

// ---- Port window -----------------------------------------------------------

// Inlined into the full-path accesses, which are its only callers. A
// data-port access judged here may move the transfer (a unit, the checker
// settling on it): its fast flags and store run are worked out again.
[[gnu::always_inline]] inline void Board::check(uint32_t offset, bool write, int width, uint16_t value, bool answers)
{
    if (offset == reg::DATA) {
        mark_transfer();
    }
    // Nearly all traffic is the data port moving a block in the direction of
    // the remote DMA under way, at a width the board takes, after its first
    // unit: no rule has anything to say about those (the checker says when
    // it has seen the first). Every other access is judged in full.
    if (offset == reg::DATA && nic_.dma != RemoteDma::Idle && (nic_.dma == RemoteDma::Write) == write &&
        (width == 8 || (config_.slot_16bit && nic_.word_mode())) && rules_.data_port_settled() && answers) {
        return;
    }
    Access a;
    a.offset = offset;
    a.write = write;
    a.width = width;
    a.value = value;
    a.card_answers = answers;
    rules_.check(a);
}

// Each access is a data-port unit on the fast path (board.h) or a full-path
// body inside an Entry, whose settle brings the IRQ line and the fast path
// up to date with whatever the access moved: a read of ISR, an
// acknowledgement, an IMR write, a command, a remote DMA running out.
uint8_t Board::read8(uint32_t offset)
{
    if (data_fast(offset, kFastRead8)) {
        check_data_fast();
        return static_cast<uint8_t>(data_read(false));
    }
    return offset <= reg::LAST_NIC ? full<&Board::read_register8>(offset) : full<&Board::read_glue8>(offset);
}

void Board::write8(uint32_t offset, uint8_t value)
{
    if (data_fast(offset, kFastWrite8)) {
        check_data_fast();
        data_write(value, false);
        return;
    }
    if (offset == reg::CR) {
        full<&Board::write_command8>(value);
    } else if (offset <= reg::LAST_NIC) {
        full<&Board::write_register8>(offset, value);
    } else {
        full<&Board::write_glue8>(offset, value);
    }
}

// Only the data port of a board in a 16-bit slot takes a word; any other
// word access reaches the board as a byte access of its low half, and the
// high half floats.
uint16_t Board::read16(uint32_t offset)
{
    if (data_fast(offset, kFastRead16)) {
        check_data_fast();
        return data_read(true);
    }
    return full<&Board::read16_full>(offset);
}

// Nearly every word written is one of the planned store run.
void Board::write16(uint32_t offset, uint16_t value)
{
    if (offset == reg::DATA && nic_.rbcr > store_floor_) [[likely]] {
        store_planned_word(value);
        return;
    }
    if (data_fast(offset, kFastWrite16)) {
        check_data_fast();
        data_write_word(value);
        return;
    }
    full<&Board::write16_full>(offset, value);
}

// The glue's 8-bit ports; a register access goes straight to the decode
// (registers.cpp).
[[gnu::always_inline]] inline uint8_t Board::read_glue8(uint32_t offset)
{
    bool answers = card_answers();
    check(offset, false, 8, 0, answers);
    return answers ? read_byte(offset) : kFloating;
}

[[gnu::always_inline]] inline void Board::write_glue8(uint32_t offset, uint8_t value)
{
    bool answers = card_answers();
    check(offset, true, 8, value, answers);
    if (answers) {
        write_byte(offset, value);
    }
}

[[gnu::always_inline]] inline uint16_t Board::read16_full(uint32_t offset)
{
    bool answers = card_answers();
    check(offset, false, 16, 0, answers);
    if (!answers) {
        return 0xFFFF;
    }
    if (offset <= reg::LAST_NIC) {
        return static_cast<uint16_t>(kFloatingHigh | read_register16(offset));
    }
    if (offset == reg::DATA && config_.slot_16bit) {
        return data_read(true);
    }
    return static_cast<uint16_t>(kFloatingHigh | read_byte(offset));
}

[[gnu::always_inline]] inline void Board::write16_full(uint32_t offset, uint16_t value)
{
    bool answers = card_answers();
    check(offset, true, 16, value, answers);
    if (!answers) {
        return;
    }
    if (offset <= reg::LAST_NIC) {
        write_register16(offset, value);
    } else if (offset == reg::DATA && config_.slot_16bit) {
        data_write(value, true);
    } else {
        write_byte(offset, static_cast<uint8_t>(value));
    }
}

// The board glue beside the registers: the data port and the reset port.
uint8_t Board::read_byte(uint32_t offset)
{
    if (offset == reg::DATA) {
        return static_cast<uint8_t>(data_read(false));
    }
    if (offset == reg::RESET) {
        reset_armed_ = true;
        return kResetPortValue;
    }
    return kFloating;
}

void Board::write_byte(uint32_t offset, uint8_t value)
{
    if (offset == reg::DATA) {
        data_write(value, false);
    } else if (offset == reg::RESET && reset_armed_) {
        reset_armed_ = false;
        reset_controller();
    }
}

void Board::violation(Rule rule, uint32_t offset, std::string description)
{
    rules_.record({clock_.now(), offset, nic_.page, rule, std::move(description)});
}

// The line shows the board's level from now on: the entry's settle drives
// it from what it shows now.
void Board::drive_irq(hal::InterruptLines* lines, unsigned line)
{
    Entry entry(*this);
    irq_lines_ = lines;
    irq_line_ = line;
    irq_level_ = lines != nullptr && lines->raised(line);
    mark(kMovedLine);
}

// ---- Power-up and reset -----------------------------------------------------

void Board::power_up()
{
    nic_ = Dp8390State{};
    mark(kMovedLine | kMovedTransfer);
    reset_controller();
}

void Board::lose_power()
{
    Entry entry(*this);
    cut_transmit();
    if (config_.form == BoardForm::PcCard) {
        attribute_[kPcCardOptionRegister] = 0x00;
    }
    power_up();
}

// What the reset port and power-up do to the controller; the PC Card's
// option register lives in attribute memory and keeps its value.
void Board::reset_controller()
{
    cut_transmit();
    if (idle_event_ != 0) {
        clock_.cancel(idle_event_);
        idle_event_ = 0;
    }
    rx_busy_until_ = 0;
    rx_finishing_ = false;
    nic_.finishing = false;
    rules_.note_reset();
    nic_.stopped = true;
    nic_.page = 0;
    nic_.remote_command = cr::RD_ABORT;
    set_dma(RemoteDma::Idle);
    nic_.dma_ran_out = false;
    set_isr(faults_.rst_suppressed() ? uint8_t{0} : isr::RST);
    set_imr(0);
    set_planned(nic_.dcr, dcr::LAS);
    // The reset selects internal loopback: nothing reaches the wire until TCR says so.
    nic_.tcr = static_cast<uint8_t>((nic_.tcr & ~tcr::LB_MASK) | tcr::LB_INTERNAL);
    nic_.ring_overflow = false;
}

// ---- PC Card attribute memory -------------------------------------------------

uint8_t Board::attribute_read(uint32_t offset) const
{
    return offset < attribute_.size() ? attribute_[offset] : kFloating;
}

void Board::attribute_write(uint32_t offset, uint8_t value)
{
    if (offset < attribute_.size()) {
        attribute_[offset] = value;
    }
}

bool Board::io_enabled() const { return option_enables_io(); }

// ---- Inspection -------------------------------------------------------------

uint8_t Board::peek_memory(uint32_t card_address) const
{
    return memory_.read(static_cast<uint16_t>(card_address));
}

std::vector<uint8_t> Board::peek_memory(uint32_t card_address, size_t length) const
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = memory_.read(static_cast<uint16_t>(card_address + i));
    }
    return bytes;
}

void Board::poke_memory(uint32_t card_address, uint8_t value)
{
    memory_.write(static_cast<uint16_t>(card_address), value);
}

void Board::poke_memory(uint32_t card_address, std::span<const uint8_t> bytes)
{
    for (size_t i = 0; i < bytes.size(); i++) {
        memory_.write(static_cast<uint16_t>(card_address + i), bytes[i]);
    }
}

} // namespace vornix::board
