// The Vornix adapter model: a DP8390 core behind a 32-port window, with the
// board's glue (data port, reset port, station PROM, packet RAM, PC Card
// attribute memory, Micro Channel POS identity), a rule checker and a fault
// plan. Time comes only from the machine's clock; the board never calls the
// bus, the bus calls it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "host/board/card_memory.h"
#include "host/board/dp8390.h"
#include "host/board/fault_plan.h"
#include "host/board/frame_history.h"
#include "host/board/rule_checker.h"
#include "host/hal/clock.h"
#include "host/hal/interrupt_lines.h"
#include "host/hal/port_bus.h"
#include "host/wire/mac_address.h"
#include "host/wire/wire.h"

namespace vornix::board {

using wire::MacAddress;

enum class BoardForm { Isa, MicroChannel, PcCard };

struct BoardConfig {
    BoardForm form = BoardForm::Isa;
    uint32_t io_base = 0x300;
    bool slot_16bit = true;  // false: an 8-bit slot; a word access is a violation
    MacAddress station_address{0x00, 0x00, 0xC0, 0x12, 0x34, 0x56};
    // The 32-byte PROM image; when empty it is built from station_address
    // (each byte doubled) with a "WW" or "BB" signature in bytes 16-31.
    std::vector<uint8_t> prom;
    std::vector<MemoryRegion> ram{{0x4000, 0x4000}};
    // Micro Channel identity.
    uint16_t pos_adapter_id = 0x67B0;
    std::array<uint8_t, 4> pos_data{0, 0, 0, 0};
    // PC Card attribute memory window (physical address, bytes).
    uint32_t attribute_window = 0xD4000;
    uint32_t attribute_size = 0x1000;
};

// The PROM image a board with this configuration carries.
std::vector<uint8_t> default_prom(const MacAddress& station, bool slot_16bit);

// The option byte that enables a PC Card's I/O at a base (0x300 -> 0x20 ...
// 0x360 -> 0x23); nothing for a base the card cannot decode.
std::optional<uint8_t> pccard_option_value(uint32_t io_base);

constexpr uint32_t kPcCardOptionRegister = 0x3F8;
constexpr size_t kTransmitHistory = 1024;
constexpr size_t kMaxStoredFrame = 1514;  // a place in the history holds this without growing

// The clock must outlive the board: the board cancels its pending
// transmission event when it goes.
class Board : public hal::PortDevice, private wire::Frame {
public:
    Board(hal::VirtualClock& clock, BoardConfig config);
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardConfig& config() const { return config_; }

    // ---- Port window (offsets 0x00-0x1F from io_base) ----
    uint8_t read8(uint32_t offset) override;
    void write8(uint32_t offset, uint8_t value) override;
    uint16_t read16(uint32_t offset) override;
    void write16(uint32_t offset, uint16_t value) override;
    hal::PortInfo describe(uint32_t offset, bool write) const override;
    // Data-port reads on the fast path, many units at once (remote_dma.cpp).
    uint32_t read_run(uint32_t offset, uint8_t* bytes, uint32_t count, int width) override;

    // ---- IRQ line: ISR & IMR over PRX..RDC ----
    bool irq() const { return card_answers() && (nic_.isr & nic_.imr & isr::EVENTS) != 0; }
    // From now on the board drives this line: it says whenever its level changes.
    void drive_irq(hal::InterruptLines* lines, unsigned line);
    // The register page CR selects now (the machine checks it when the ISR runs).
    int current_page() const { return nic_.page; }

    // ---- Wire ----
    // Without a wire the board times its frames on a line of its own.
    void attach_wire(wire::Port* wire) { wire_ = wire; }
    // A frame has begun to arrive and would end at the given time: a stop
    // lets its reception finish.
    void carrier_from_wire(hal::Nanoseconds ends_at);
    // A frame (destination first, no FCS) has fully arrived from the wire.
    void receive_from_wire(std::span<const uint8_t> frame);
    // Frames that left the board for the wire, oldest first; the last
    // kTransmitHistory of them are kept.
    const FrameHistory& transmitted() const { return transmitted_; }
    void clear_transmitted() { transmitted_.clear(); }

    // ---- PC Card attribute memory (offsets within the window) ----
    // Raw storage: the wrapper maps it for the driver, the board reads its
    // option register from it. Empty for the other forms.
    std::span<uint8_t> attribute_memory() { return attribute_; }
    uint8_t attribute_read(uint32_t offset) const;
    void attribute_write(uint32_t offset, uint8_t value);
    // The board's I/O answers only once the option register holds the value
    // for its base (PC Card form); always true for the other forms.
    bool io_enabled() const;
    // The card loses power, as a PC Card pulled from its slot does: a
    // transmission in progress is cut, the controller comes back as at
    // power-up, and the option register is cleared, so a PC Card's I/O stays
    // off until the host writes it again.
    void lose_power();

    // ---- Inspection for tests (no side effects, no rule checks) ----
    const Dp8390State& registers() const { return nic_; }
    // What a read at that page and offset would return (page 2 shows the
    // write-only registers, as the controller does), without clearing anything.
    uint8_t peek_register(int page, uint32_t offset) const;
    uint8_t peek_memory(uint32_t card_address) const;
    std::vector<uint8_t> peek_memory(uint32_t card_address, size_t length) const;
    // Writes packet RAM only, as the controller's DMA would.
    void poke_memory(uint32_t card_address, uint8_t value);
    void poke_memory(uint32_t card_address, std::span<const uint8_t> bytes);
    bool stopped() const { return nic_.stopped; }
    bool loopback() const { return nic_.loopback(); }
    bool transmitting() const { return nic_.transmitting; }
    // The transmission under way took a fault from the plan as it began
    // (collisions, an abort, a carrier loss, a TSR without PTX, an OVW at
    // its first attempt). Clearing the plan does not reach it: what it
    // took still comes about, up to the end of the transmission.
    bool transmitting_planned_fault() const { return nic_.transmitting && tx_.planned_fault; }
    // A stop was given while a frame was in progress and RST has not yet followed.
    bool finishing() const { return nic_.finishing; }
    bool ring_overflowed() const { return nic_.ring_overflow; }

    RuleChecker& rules() { return rules_; }
    const RuleChecker& rules() const { return rules_; }
    FaultPlan& faults() { return faults_; }

    struct Counters {
        uint64_t frames_received = 0;     // stored in the ring
        uint64_t frames_received_long = 0;  // of them, longer than 1514 bytes
        uint64_t frames_filtered = 0;     // refused by the address filter (or would be: not ours)
        uint64_t frames_runt = 0;         // too short and RCR.AR clear
        uint64_t frames_errored = 0;      // CRC or alignment error
        uint64_t frames_missed = 0;       // for us, but lost: ring full, monitor mode
        uint64_t frames_lost = 0;         // for us, never seen: stopped, loopback, card absent
        uint64_t frames_transmitted = 0;  // left for the wire
        uint64_t ring_overwrites = 0;     // times the ring filled up (OVW)
    };
    const Counters& counters() const { return counters_; }

private:
    // ---- board glue (board.cpp) ----
    bool card_answers() const { return !faults_.card_missing() && option_enables_io(); }
    // A PC Card's option register sits in attribute memory, which the host
    // writes directly: it is read on every access, against the value for
    // the board's base worked out once.
    bool option_enables_io() const { return option_byte_ == nullptr || *option_byte_ == option_wanted_; }
    void check(uint32_t offset, bool write, int width, uint16_t value, bool answers);
    uint8_t read_byte(uint32_t offset);
    void write_byte(uint32_t offset, uint8_t value);
    void power_up();
    void reset_controller();
    void violation(Rule rule, uint32_t offset, std::string description);
    void drive_level(bool level);

    // ---- The derived state (settle.cpp) ----
    // The IRQ line, the data port's fast flags and the planned store run
    // follow from the controller's state: ISR and IMR; the remote DMA
    // (direction, CRDA, RBCR), PSTART/PSTOP, DCR, the frame being sent and
    // the checker's settled data port; and whether the card answers. The
    // board changes those fields only through the setters below, which mark
    // what they move, and every entry into the board (a port access that is
    // not a fast unit, a call from the wire, the clock or the fault plan)
    // holds an Entry, whose end settles what was marked. Nothing else
    // touches the derived state, so no caller chooses what to bring up to
    // date; an entry that moved nothing costs a test.
    class Entry {
    public:
        explicit Entry(Board& board) : board_(board) { board_.entered(); }
        ~Entry() { board_.settle(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        Board& board_;
    };
    // A setter marks only what can have moved: the line when ISR or IMR
    // changed, the transfer's flags and run when its direction changed or
    // what it is planned from changed while one is under way (with none
    // under way nothing is planned, and a new one marks as it starts).
    enum : uint8_t { kMovedLine = 1, kMovedTransfer = 2, kMovedAnswers = 4 };
    template <typename T>
    void set_moving(T& field, T value, uint8_t moved)
    {
        check_inside_entry();
        if (field != value) {
            field = value;
            moved_ |= moved;
        }
    }
    void set_isr(uint8_t value) { set_moving(nic_.isr, value, kMovedLine); }
    void set_imr(uint8_t value) { set_moving(nic_.imr, value, kMovedLine); }
    void set_dma(RemoteDma direction) { set_moving(nic_.dma, direction, kMovedTransfer); }
    // CRDA, RBCR, PSTART, PSTOP, DCR, the transmitter's state.
    template <typename T>
    void set_planned(T& field, T value)
    {
        field = value;
        mark_transfer();
    }
    void mark_transfer()
    {
        check_inside_entry();
        if (nic_.dma != RemoteDma::Idle) {
            moved_ |= kMovedTransfer;
        }
    }
    void mark(uint8_t moved)
    {
        check_inside_entry();
        moved_ |= moved;
    }
    // Debug builds count the entries open, to prove every change is inside one.
    void entered()
    {
#ifndef NDEBUG
        entries_++;
#endif
    }
    // The one place the derived state is brought up to date: the end of an
    // Entry. The card going or coming back marks what it moves; a PC Card's
    // option register, which its host writes with no port access the board
    // would see, is looked at each time.
    void settle()
    {
#ifndef NDEBUG
        entries_--;
#endif
        if (option_byte_ != nullptr && option_enables_io() != answers_) [[unlikely]] {
            moved_ |= kMovedAnswers;
        }
        if (moved_ != 0) [[unlikely]] {
            if (moved_ & (kMovedAnswers | kMovedTransfer)) {
                settle_transfer();
            }
            if (moved_ & kMovedLine) {
                bool level = answers_ && (nic_.isr & nic_.imr & isr::EVENTS) != 0;
                if (level != irq_level_) {
                    drive_level(level);
                }
            }
            moved_ = 0;
        }
        check_settled();
    }
    [[gnu::noinline]] void settle_transfer();
    // The words from CRDA on that a remote write can store with nothing to
    // look at: into RAM, short of PSTOP (no wrap), short of the frame being
    // sent (no catch-up, no rule), and with more than the word left to count
    // (no end of the transfer). None on a PC Card, whose I/O the host can
    // switch off at any time. The run is kept as the count it ends at: a
    // word of it leaves RBCR above store_floor_ (kNoStoreRun: none).
    uint32_t planned_store_words(uint8_t fast) const;
    static constexpr uint16_t kNoStoreRun = 0xFFFF;
    uint32_t store_words() const { return nic_.rbcr > store_floor_ ? (nic_.rbcr - store_floor_) / 2u : 0; }
    // The units the fast path may take now, worked out afresh.
    uint8_t data_fast_now(bool answers) const;
    // Debug builds prove what the structure promises: every change came
    // inside an entry, and after every settle and before every fast unit
    // the derived state is what it would be worked out afresh.
    void check_inside_entry() const
    {
#ifndef NDEBUG
        verify_inside_entry();
#endif
    }
    void check_settled() const
    {
#ifndef NDEBUG
        verify_settled();
#endif
    }
    void check_data_fast() const
    {
#ifndef NDEBUG
        verify_data_fast();
#endif
    }
    void verify_inside_entry() const;
    void verify_settled() const;
    void verify_data_fast() const;

    // ---- The port window's accesses (board.cpp) ----
    // Each is a data-port unit on the fast path or a full-path body run by
    // full(): out of line, inside an Entry, so that the fast path before it
    // needs no frame and no body runs unsettled.
    template <auto Body, typename... Args>
    [[gnu::noinline]] std::invoke_result_t<decltype(Body), Board*, Args...> full(Args... args)
    {
        Entry entry(*this);
        return (this->*Body)(args...);
    }
    uint16_t read16_full(uint32_t offset);
    void write16_full(uint32_t offset, uint16_t value);
    uint8_t read_glue8(uint32_t offset);  // the data port, the reset port, reserved offsets
    void write_glue8(uint32_t offset, uint8_t value);
    // The 8-bit register accesses' bodies (registers.cpp, where their full()
    // is instantiated with the decode inline): no other check applies to them.
    uint8_t read_register8(uint32_t offset);
    void write_command8(uint8_t value);
    void write_register8(uint32_t offset, uint8_t value);  // any but CR
    // The data port's fast path. While a remote DMA runs that the rule
    // checker has seen move data (it has nothing more to say about the
    // transfer's units), on a card that answers, a data-port unit in the
    // transfer's direction at a width the board takes moves without the
    // rule check and without an entry: such a unit moves only CRDA and RBCR,
    // which leaves the flags as they are and the store run exact (a word of
    // the run shortens it in step), unless it ends the count, and the end of
    // a transfer is an entry of its own (dma_run_out). In word mode the
    // byte writes take the full path, so that inside the store run only its
    // own words move CRDA.
    enum : uint8_t { kFastRead8 = 1, kFastWrite8 = 2, kFastRead16 = 4, kFastWrite16 = 8 };
    bool data_fast(uint32_t offset, uint8_t kind) const
    {
        return offset == reg::DATA && (data_fast_ & kind) != 0 && option_enables_io();
    }
    // A word of the planned store run: into RAM, CRDA and RBCR moved (which
    // makes the run a word shorter), nothing else to look at.
    void store_planned_word(uint16_t value)
    {
        check_store_run();
        // CRDA and RBCR move before the store, which might alias them as
        // far as the compiler knows.
        uint16_t at = nic_.crda;
        nic_.crda = static_cast<uint16_t>(at + 2);
        nic_.rbcr = static_cast<uint16_t>(nic_.rbcr - 2);
        const uint8_t pair[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        std::memcpy(memory_.ram_storage() + at, pair, sizeof pair);
    }
    void check_store_run() const
    {
#ifndef NDEBUG
        verify_store_run();
#endif
    }
    void verify_store_run() const;

    // ---- registers (registers.cpp) ----
    // One decode for an access to a register (offsets up to LAST_NIC) of a
    // card that answers: the rule checker hears which register it reaches,
    // then the controller acts. A word access reaches the register with its
    // low half; the checker sees the whole value and the width.
    // Inline in registers.cpp, whose entries below are its only callers.
    uint8_t read_register(uint32_t offset, int width);
    void write_register(uint32_t offset, uint16_t value, int width);
    void write_paged_register(uint32_t offset, uint16_t value);  // any but CR
    // A word access that reaches a register, after check(), on a card that answers.
    [[gnu::noinline]] uint8_t read_register16(uint32_t offset);
    [[gnu::noinline]] void write_register16(uint32_t offset, uint16_t value);
    void write_page1(uint32_t offset, uint8_t value);
    void write_command(uint8_t value);
    [[gnu::cold, gnu::noinline]] void flag_send_packet(uint8_t value);
    void stop();
    void start();
    void raise(uint8_t isr_bits);
    void count_tally(Tally which);
    void overflow_tally(Tally which);

    // ---- remote DMA (remote_dma.cpp) ----
    void start_remote_dma(RemoteDma direction);
    // Every access moves one unit: a byte, or with WTS set a word (a byte
    // access then returns the word's lower byte). These run for every unit
    // the data port moves, so every caller inlines them.
    uint16_t data_read(bool word_access)
    {
        if (nic_.dma != RemoteDma::Read) {
            return word_access ? 0xFFFF : 0xFF;
        }
        uint8_t lo = nic_.prefetch[0];
        uint8_t hi = nic_.prefetch[1];
        dma_count(nic_.word_mode() ? 2 : 1);
        if (nic_.rbcr > 0) {
            dma_prefetch();
        }
        dma_finish_if_done();
        return word_access ? static_cast<uint16_t>(lo | (hi << 8)) : lo;
    }
    void data_write(uint16_t value, bool word_access)
    {
        if (nic_.dma != RemoteDma::Write) {
            return;
        }
        dma_store(static_cast<uint8_t>(value));
        if (nic_.word_mode()) {
            dma_store(word_access ? static_cast<uint8_t>(value >> 8) : 0xFF);
            dma_count(2);
        } else {
            dma_count(1);
        }
        dma_finish_if_done();
    }
    void dma_prefetch()
    {
        nic_.prefetch[0] = dma_fetch();
        nic_.prefetch[1] = nic_.word_mode() ? dma_fetch() : 0xFF;
    }
    uint8_t dma_fetch()
    {
        uint8_t value = memory_.read(nic_.crda);
        dma_advance();
        return value;
    }
    void dma_store(uint8_t value)
    {
        if (nic_.transmitting && in_tx_area(nic_.crda) && tx_.flagged_dma != remote_commands_) {
            flag_write_into_transmit();
        }
        write_card(nic_.crda, value);
        dma_advance();
    }
    void flag_write_into_transmit();
    void copy_from_card(uint8_t* out, uint32_t length);
    [[gnu::noinline]] void data_write_near_transmit(uint16_t value);
    // A word on the fast path outside the planned store run (a remote
    // write in word mode): both card addresses are worked out before either
    // byte is stored. A word that touches the frame being sent goes byte by
    // byte with the checks.
    void data_write_word(uint16_t value)
    {
        uint16_t a = nic_.crda;
        auto stop = static_cast<uint16_t>(nic_.pstop << 8);
        auto start = static_cast<uint16_t>(nic_.pstart << 8);
        auto b = static_cast<uint16_t>(a + 1);
        b = b == stop ? start : b;
        auto next = static_cast<uint16_t>(b + 1);
        next = next == stop ? start : next;
        if (nic_.transmitting && (in_tx_area(a) || in_tx_area(b))) {
            data_write_near_transmit(value);
            return;
        }
        memory_.write(a, static_cast<uint8_t>(value), b, static_cast<uint8_t>(value >> 8));
        nic_.crda = next;
        dma_count(2);
        dma_finish_if_done();
    }
    // The controller compares the address with the ring's end page after every
    // byte, so a transfer crossing PSTOP continues at PSTART. Both run once per
    // byte or word moved, so they live here where every caller can inline them.
    void dma_advance()
    {
        nic_.crda++;
        if (nic_.crda == static_cast<uint16_t>(nic_.pstop << 8)) {
            nic_.crda = static_cast<uint16_t>(nic_.pstart << 8);
        }
    }
    void dma_count(uint16_t bytes) { nic_.rbcr = static_cast<uint16_t>(nic_.rbcr > bytes ? nic_.rbcr - bytes : 0); }
    void dma_finish_if_done()
    {
        if (nic_.dma != RemoteDma::Idle && nic_.rbcr == 0) {
            dma_run_out();
        }
    }
    // The count has run out: the transfer ends, RDC. An entry of its own,
    // since a fast unit ends it too.
    [[gnu::noinline]] void dma_run_out();
    uint16_t reported_crda() const;

    // ---- receive path (receive.cpp) ----
    enum class Match { Reject, Physical, Group };
    Match classify(std::span<const uint8_t> frame) const;
    void count_missed();
    bool ring_has_room(uint32_t pages) const;
    uint8_t next_ring_page(uint8_t page) const;
    void receive_frame(std::span<const uint8_t> frame);
    void store_frame(std::span<const uint8_t> frame, Match match, uint8_t error_status);
    std::array<uint8_t, 4> damage_header(std::array<uint8_t, 4> header, HeaderDamage damage);

    // ---- transmit path (transmit.cpp) ----
    void start_transmit();
    void begin_attempts();
    void own_line_attempt();
    void finish_transmit(const wire::Outcome& outcome);
    void end_transmit_without_status();
    void cut_transmit();
    bool tx_on_line() const;
    bool in_tx_area(uint16_t address) const { return static_cast<uint16_t>(address - tx_.start) < tx_.length; }
    void tx_catch_up(size_t until);
    size_t tx_due() const;
    void on_tx_event();
    // wire::Frame, for the wire.
    size_t length() const override { return tx_.length; }
    void attempt(hal::Nanoseconds data_at) override;
    void collided() override;
    std::span<const uint8_t> bytes() override;
    void finished(const wire::Outcome& outcome) override;

    // ---- stop and idle (stop.cpp) ----
    void check_idle();
    void schedule_idle_check(hal::Nanoseconds at);
    void quick_idle_in_loopback();
    // A write into the frame being sent reaches the wire only if the
    // controller has not read that byte yet. Runs for every byte stored.
    void write_card(uint16_t address, uint8_t value)
    {
        if (nic_.transmitting && in_tx_area(address)) {
            tx_catch_up(tx_due());
        }
        memory_.write(address, value);
    }
    void overwrite();

    BoardConfig config_;
    hal::VirtualClock& clock_;
    wire::Port* wire_ = nullptr;
    RuleChecker rules_;
    FaultPlan faults_;
    Counters counters_;
    CardMemory memory_;
    Dp8390State nic_;
    std::vector<uint8_t> attribute_;
    FrameHistory transmitted_{kTransmitHistory, kMaxStoredFrame};
    bool reset_armed_ = false;
    hal::InterruptLines* irq_lines_ = nullptr;
    unsigned irq_line_ = 0;
    bool irq_level_ = false;
    // The derived state, what moved since it was settled, and whether the
    // card answered then.
    uint8_t data_fast_ = 0;
    uint16_t store_floor_ = kNoStoreRun;
    uint8_t moved_ = 0;
    bool answers_ = false;
    unsigned entries_ = 0;  // Entries open: one per entry into the board under way
    const uint8_t* option_byte_ = nullptr;  // PC Card: the option register in attribute_
    uint16_t option_wanted_ = 0;  // above 0xFF: no value opens the card's I/O

    // The transmission in progress: the frame is read from card memory a
    // FIFO ahead of the wire, into tx_frame_, as the attempt goes out.
    enum class TxPhase { Idle, InjectedCollisions, OwnLine, Wire, Looped };
    struct Transmission {
        TxPhase phase = TxPhase::Idle;
        uint16_t start = 0;               // card address of the frame
        uint16_t length = 0;
        size_t fetched = 0;               // bytes read so far in this attempt
        bool on_line = false;             // an attempt is going out
        hal::Nanoseconds line_at = 0;     // the own line's attempt starts here
        hal::Nanoseconds data_at = 0;     // first frame byte of the attempt
        unsigned injected_collisions = 0;
        unsigned wire_collisions = 0;     // attempts of this frame that collided on the wire
        bool carrier_lost = false;
        bool without_ptx = false;
        bool overwrite_at_start = false;
        bool planned_fault = false;       // took any of the above from the fault plan
        uint64_t flagged_dma = 0;         // remote command already flagged for writing into it
    };
    Transmission tx_;
    std::vector<uint8_t> tx_frame_;
    hal::VirtualClock::EventId tx_event_ = 0;
    hal::Nanoseconds line_free_at_ = 0;
    // Reception: a frame arriving ends here; a stop lets it finish.
    hal::Nanoseconds rx_busy_until_ = 0;
    bool rx_finishing_ = false;
    hal::VirtualClock::EventId idle_event_ = 0;
    uint64_t remote_commands_ = 0;
};

extern template uint8_t Board::full<&Board::read_register8>(uint32_t);
extern template void Board::full<&Board::write_command8>(uint8_t);
extern template void Board::full<&Board::write_register8>(uint32_t, uint8_t);

} // namespace vornix::board
