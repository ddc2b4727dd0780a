// Stop and start: a stop lets a frame in progress (sent or received)
// finish first and sets RST only once the controller is idle; a
// transmission not yet on the line is dropped without status. With
// loopback selected the controller is idle within a couple of
// microseconds. A start clears RST and ends a ring overwrite.
#include "host/board/board.h"

namespace vornix::board {

namespace {
constexpr hal::Nanoseconds kLoopbackIdle = 2 * hal::kMicrosecond;
} // namespace

void Board::stop()
{
    if (!nic_.stopped) {
        nic_.stopped = true;
        hal::Nanoseconds now = clock_.now();
        if (nic_.transmitting && !tx_on_line()) {
            cut_transmit();
        }
        rx_finishing_ = !nic_.loopback() && rx_busy_until_ > now;
        nic_.finishing = nic_.transmitting || rx_finishing_;
        if (nic_.finishing && nic_.loopback()) {
            quick_idle_in_loopback();
            return;
        }
        if (rx_finishing_) {
            // Just after the frame's end: it may yet be cut by a collision
            // and never arrive.
            schedule_idle_check(rx_busy_until_ + 1);
        }
    }
    check_idle();
}

void Board::start()
{
    if (nic_.stopped) {
        nic_.ring_overflow = false;
    }
    nic_.stopped = false;
    nic_.finishing = false;
    rx_finishing_ = false;
    if (idle_event_ != 0) {
        clock_.cancel(idle_event_);
        idle_event_ = 0;
    }
    set_isr(static_cast<uint8_t>(nic_.isr & ~isr::RST));
}

// RST once a stopped controller has nothing left in progress.
void Board::check_idle()
{
    if (!nic_.stopped || nic_.transmitting) {
        return;
    }
    if (rx_finishing_ && clock_.now() <= rx_busy_until_) {
        return;
    }
    if (idle_event_ != 0 && nic_.finishing) {
        return;  // the loopback wind-down has not run out yet
    }
    rx_finishing_ = false;
    nic_.finishing = false;
    if (!faults_.rst_suppressed()) {
        set_isr(static_cast<uint8_t>(nic_.isr | isr::RST));
    }
}

void Board::schedule_idle_check(hal::Nanoseconds at)
{
    if (idle_event_ != 0) {
        clock_.cancel(idle_event_);
    }
    idle_event_ = clock_.schedule_at(at, [this] {
        Entry entry(*this);
        idle_event_ = 0;
        check_idle();
    });
}

// Loopback takes the transmitter off the wire: what was still going out is
// cut there, and nothing more comes in.
void Board::quick_idle_in_loopback()
{
    cut_transmit();
    rx_finishing_ = false;
    schedule_idle_check(clock_.now() + kLoopbackIdle);
}

// The receiver found no room: OVW, and nothing more is stored until a stop
// and a start. The frame that found no room is counted missed by the caller.
void Board::overwrite()
{
    nic_.ring_overflow = true;
    counters_.ring_overwrites++;
    raise(isr::OVW);
    rules_.note_overwrite(nic_.stopped);
}

} // namespace vornix::board
