// Faults on demand: what broken hardware and bad wires do to the driver.
// Standing faults hold until cleared; counted faults hit the next N events
// of their kind. Random bytes come from a seeded generator, so a run with
// the same seed and inputs fails the same way every time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace vornix::board {

enum class Tally { Alignment = 0, Crc = 1, Missed = 2 };  // CNTR0, CNTR1, CNTR2

enum class HeaderDamage {
    EqualLengthBytes,  // count high replaced by count low
    ShiftedLate,       // header and frame stored one shift unit after CURR * 256
    RandomBytes,       // four random bytes that never form a plausible header
};

enum class ReceiveError { Crc, Alignment };

class FaultPlan {
public:
    explicit FaultPlan(uint64_t seed = 0x5EED) : rng_state_(seed) {}

    // ---- Standing faults ----
    void freeze_crda(bool on = true) { crda_frozen_ = on; }
    bool crda_frozen() const { return crda_frozen_; }
    void suppress_rdc(bool on = true) { rdc_suppressed_ = on; }
    bool rdc_suppressed() const { return rdc_suppressed_; }
    void suppress_rst(bool on = true) { rst_suppressed_ = on; }
    bool rst_suppressed() const { return rst_suppressed_; }
    // A missing card: every read floats to all ones, writes are lost.
    void remove_card(bool missing = true)
    {
        card_missing_ = missing;
        if (presence_changed_) {
            presence_changed_();
        }
    }
    bool card_missing() const { return card_missing_; }
    // CR reads back this value, whatever the controller holds.
    void force_cr(std::optional<uint8_t> value) { forced_cr_ = value; }
    std::optional<uint8_t> forced_cr() const { return forced_cr_; }
    // The transceiver sends no collision-detect heartbeat: TSR.CDH after
    // every frame sent.
    void drop_heartbeat(bool on = true) { heartbeat_missing_ = on; }
    bool heartbeat_missing() const { return heartbeat_missing_; }

    // ---- Counted faults ----
    void damage_headers(HeaderDamage kind, unsigned frames) { header_damage_ = kind; damaged_headers_ = frames; }
    // The next frames meet this many collisions each before one attempt
    // goes out; 16 or more is excessive: TSR.ABT and TXE.
    void collide_transmits(unsigned frames, unsigned collisions) { collided_ = frames; collisions_ = collisions; }
    // The next frames are aborted as if their collisions had been
    // excessive, reported after one frame's wire time rather than after
    // the sixteen attempts and their backoff.
    void abort_transmits(unsigned frames) { aborts_ = frames; }
    // The next frames go out but the carrier is lost on the way: TSR.CRS beside PTX.
    void lose_carrier(unsigned frames) { carrier_losses_ = frames; }
    // The next transmissions see OVW raised as they begin (the receiver
    // reports the ring full; no frame is counted missed), so that the
    // overwrite recovery's stop comes while they are on the line.
    void overwrite_at_transmit(unsigned frames) { overwrites_at_transmit_ = frames; }
    void clear_tsr_ptx(unsigned frames) { tsr_without_ptx_ = frames; }
    void force_overwrite() { forced_overwrite_ = true; }
    void crc_errors(unsigned frames) { crc_errors_ = frames; }
    void alignment_errors(unsigned frames) { alignment_errors_ = frames; }
    // Pushes a tally counter's top bit on at once, raising CNT.
    void overflow_tally(Tally which);

    // ---- Consumed by the board, one event at a time ----
    std::optional<HeaderDamage> next_header_damage() const
    {
        return damaged_headers_ ? std::optional<HeaderDamage>(header_damage_) : std::nullopt;
    }
    std::optional<HeaderDamage> take_header_damage();
    unsigned take_collisions() { return take(collided_) ? collisions_ : 0; }
    bool take_transmit_abort() { return take(aborts_); }
    bool take_carrier_loss() { return take(carrier_losses_); }
    bool take_overwrite_at_transmit() { return take(overwrites_at_transmit_); }
    bool take_tsr_without_ptx() { return take(tsr_without_ptx_); }
    bool take_forced_overwrite();
    std::optional<ReceiveError> take_receive_error();
    uint8_t random_byte();

    // The board's hook for immediate faults.
    void bind_tally_overflow(std::function<void(Tally)> apply) { apply_tally_ = std::move(apply); }
    // The board hears whenever the card goes or comes back, clear() included
    // (its IRQ line and data path follow).
    void bind_presence_change(std::function<void()> changed) { presence_changed_ = std::move(changed); }

    // Every fault off; the generator keeps its state.
    void clear();
    void reseed(uint64_t seed) { rng_state_ = seed; }

private:
    static bool take(unsigned& remaining);

    bool crda_frozen_ = false;
    bool rdc_suppressed_ = false;
    bool rst_suppressed_ = false;
    bool card_missing_ = false;
    std::optional<uint8_t> forced_cr_;
    bool heartbeat_missing_ = false;
    HeaderDamage header_damage_ = HeaderDamage::EqualLengthBytes;
    unsigned damaged_headers_ = 0;
    unsigned aborts_ = 0;
    unsigned collided_ = 0;
    unsigned collisions_ = 0;
    unsigned carrier_losses_ = 0;
    unsigned overwrites_at_transmit_ = 0;
    unsigned tsr_without_ptx_ = 0;
    bool forced_overwrite_ = false;
    unsigned crc_errors_ = 0;
    unsigned alignment_errors_ = 0;
    uint64_t rng_state_;
    std::function<void(Tally)> apply_tally_;
    std::function<void()> presence_changed_;
};

} // namespace vornix::board
