// The Vornix adapter model: a DP8390 core behind a 32-port window, with the
// board's glue (data port, reset port, station PROM, packet RAM, PC Card
// attribute memory, Micro Channel POS identity), a rule checker and a fault
// plan. Time and the IRQ line come only from the machine's clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/board/fault_plan.h"
#include "host/board/rule_checker.h"
#include "host/hal/clock.h"
#include "host/hal/port_bus.h"

namespace vornix::board {

using MacAddress = std::array<uint8_t, 6>;

struct MemoryRegion {
    uint32_t start;  // card address
    uint32_t size;   // bytes
};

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

// The wire side of the board: where transmitted frames go. The segment
// calls done() when the frame has left the wire (after its wire time and any
// wait for the line); without a wire the board times the frame itself.
class WirePort {
public:
    virtual ~WirePort() = default;
    virtual void transmit(std::span<const uint8_t> frame, std::function<void()> done) = 0;
};

class Board : public hal::PortDevice {
public:
    Board(hal::VirtualClock& clock, BoardConfig config);
    ~Board() override;

    const BoardConfig& config() const { return config_; }

    // ---- Port window (offsets 0x00-0x1F from io_base) ----
    uint8_t read8(uint32_t offset) override;
    void write8(uint32_t offset, uint8_t value) override;
    uint16_t read16(uint32_t offset) override;
    void write16(uint32_t offset, uint16_t value) override;
    hal::PortInfo describe(uint32_t offset, bool write) const override;

    // ---- IRQ line: ISR & IMR over PRX..RDC ----
    bool irq() const;

    // ---- Wire ----
    void attach_wire(WirePort* wire) { wire_ = wire; }
    // A frame (destination first, no FCS) has fully arrived from the wire.
    void receive_from_wire(std::span<const uint8_t> frame);
    // Frames the board has sent (also without a wire); capped history.
    const std::vector<std::vector<uint8_t>>& transmitted() const { return transmitted_; }
    void clear_transmitted() { transmitted_.clear(); }

    // ---- PC Card attribute memory (offsets within the window) ----
    uint8_t attribute_read(uint32_t offset) const;
    void attribute_write(uint32_t offset, uint8_t value);
    // The board's I/O answers only once the option register holds the value
    // for its base (PC Card form); always true for the other forms.
    bool io_enabled() const;

    // ---- Inspection for tests (no side effects, no rule checks) ----
    uint8_t peek_register(int page, uint32_t offset) const;
    uint8_t peek_memory(uint32_t card_address) const;
    void poke_memory(uint32_t card_address, uint8_t value);
    bool stopped() const;
    bool loopback() const;

    RuleChecker& rules() { return rules_; }
    FaultPlan& faults() { return faults_; }

    struct Counters {
        uint64_t frames_received = 0;   // stored in the ring
        uint64_t frames_filtered = 0;   // refused by the address filter
        uint64_t frames_missed = 0;     // lost: ring full, stopped, loopback
        uint64_t frames_transmitted = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    struct Impl;
    BoardConfig config_;
    hal::VirtualClock& clock_;
    WirePort* wire_ = nullptr;
    RuleChecker rules_;
    FaultPlan faults_;
    Counters counters_;
    std::vector<std::vector<uint8_t>> transmitted_;
    Impl* impl_;
};

} // namespace vornix::board
