/*
 * Hands armed faults to the board one event at a time: a take call uses up one count, or the
 * one-shot overwrite flag, and reports no fault once that is spent.
 */
#include "host/board/fault_plan.h"

namespace vornix::board {

bool FaultPlan::take(unsigned& remaining)
{
    // Without this test a spent count would wrap to the largest unsigned value and the fault would
    // keep firing.
    if (remaining == 0) {
        return false;
    }
    remaining--;
    return true;
}

void FaultPlan::overflow_tally(Tally which)
{
    if (apply_tally_) {
        apply_tally_(which);
    }
}

std::optional<HeaderDamage> FaultPlan::take_header_damage()
{
    // Board::store_frame peeks first and spends the count only once the ring has room, so a missed
    // frame uses none.
    if (!take(damaged_headers_)) {
        return std::nullopt;
    }
    return header_damage_;
}

bool FaultPlan::take_forced_overwrite()
{
    bool forced = forced_overwrite_;
    forced_overwrite_ = false;
    return forced;
}

std::optional<ReceiveError> FaultPlan::take_receive_error()
{
    // CRC errors go first: two CRC and one alignment armed give Crc, Crc, Alignment.
    if (take(crc_errors_)) {
        return ReceiveError::Crc;
    }
    if (take(alignment_errors_)) {
        return ReceiveError::Alignment;
    }
    return std::nullopt;
}

// splitmix64: small, fast and the same on every platform.
uint8_t FaultPlan::random_byte()
{
    uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>((z ^ (z >> 31)) >> 56);
}

void FaultPlan::clear()
{
    // The presence hook runs here while the other faults are still set.
    if (card_missing_) {
        remove_card(false);  // the board hears the card come back
    }
    crda_frozen_ = rdc_suppressed_ = rst_suppressed_ = heartbeat_missing_ = false;
    forced_cr_.reset();
    damaged_headers_ = aborts_ = collided_ = collisions_ = carrier_losses_ = overwrites_at_transmit_ = 0;
    tsr_without_ptx_ = crc_errors_ = alignment_errors_ = 0;
    forced_overwrite_ = false;
}

} // namespace vornix::board
