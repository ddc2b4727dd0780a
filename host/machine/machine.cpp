/*
 * Owns one simulated PC from wiring to teardown, and runs it by letting virtual time jump from
 * event to event. The constructor binds the processor, bus and wrapper to process-wide pointers
 * that the driver's calls go through, and the destructor clears them. Each fitted card becomes a
 * station that joins a board, a bus range, an interrupt line, a wrapper adapter and, when cabled,
 * a segment port. The run loops share one step: fire the next event unless deferred work is
 * queued, then let the wrapper deliver.
 */
#include "host/machine/machine.h"

#include <sstream>

#include "driver/lifecycle/adapter.h"

namespace vornix::machine {

// A board with its cable to the segment and its adapter in the wrapper.
struct Machine::Station {
    Station(Machine& m, AdapterSpec& fitting)
        : machine(m), irq(fitting.irq), board(std::make_unique<board::Board>(m.clock_, fitting.board))
    {
    }
    // Id 0 means never cabled. The segment's callbacks hold a bare pointer to the board, so they
    // are detached before the board goes.
    ~Station()
    {
        if (segment_id != 0) {
            board->attach_wire(nullptr);
            machine.segment_.detach(segment_id);
        }
    }

    Machine& machine;
    unsigned irq;
    std::unique_ptr<board::Board> board;
    // Belongs to the wrapper, which is destroyed before the stations: the destructor must not
    // touch it.
    ndis::MiniportAdapter* adapter = nullptr;
    net::Segment::StationId segment_id = 0;
    // True only when the bus accepted the range; stays false for an absent card or an overlap.
    bool mapped = false;
};

Machine::Machine()
{
    wrapper_ = std::make_unique<ndis::Wrapper>(bus_, lines_);
    // Code time passes as a stall does: events fire, interrupts are taken.
    processor_.set_time_sink([this](hal::Nanoseconds ns) { bus_.pass(ns); });
    processor_.set_io_cycle(bus_.cost8());
    lines_.stamp_with(&clock_);
    cpu::bind_processor(&processor_);
    hal::bind_bus(&bus_);
    ndis::bind_wrapper(wrapper_.get());
    wrapper_->set_pre_isr_check([this](unsigned line) { check_page_before_isr(line); });
}

Machine::~Machine()
{
    // Comes while the bus is still bound: a port access during the halt would otherwise reach the
    // unbound bus and end the program.
    wrapper_->halt_all();
    capture_.reset();
    // The wrapper goes first: nothing may reach a board after it.
    wrapper_.reset();
    for (auto& s : stations_) {
        // unmap goes by base alone, so a board refused for overlapping must not release a range
        // that another board holds.
        if (s->mapped) {
            bus_.unmap(s->board->config().io_base);
        }
        lines_.disconnect(s->irq);
    }
    stations_.clear();
    ndis::bind_wrapper(nullptr);
    hal::bind_bus(nullptr);
    cpu::bind_processor(nullptr);
    // The driver's only static state; the next machine loads it afresh, so
    // an adapter left in the list by a failed test does not leak into the next.
    VornixMiniportBlock = {};
}

size_t Machine::add_adapter(AdapterSpec fitting)
{
    // An identity given in the setup wins over the board's own.
    if (fitting.board.form == board::BoardForm::MicroChannel && !fitting.setup.pos) {
        ndis::PosIdentity pos;
        pos.adapter_id = fitting.board.pos_adapter_id;
        pos.data = fitting.board.pos_data;
        fitting.setup.pos = pos;
    }
    auto station = std::make_unique<Station>(*this, fitting);
    board::Board* b = station->board.get();
    // With base 0x300 the board claims 0x300 to 0x31F. A card without its range is still added,
    // and reads of unclaimed ports there give all ones.
    if (fitting.card_present) {
        station->mapped = bus_.map(fitting.board.io_base, 32, *b);
    }
    if (lines_.connect_driven(fitting.irq)) {
        b->drive_irq(&lines_, fitting.irq);
    }
    if (fitting.board.form == board::BoardForm::PcCard) {
        wrapper_->mappings().add_window(fitting.board.attribute_window, b->attribute_memory());
    }
    if (fitting.cabled) {
        // Capturing b stays valid when the station moves into the deque, since the board itself
        // lives on the heap.
        station->segment_id = segment_.attach(
            fitting.setup.name, [b](std::span<const uint8_t> f) { b->receive_from_wire(f); },
            [b](hal::Nanoseconds ends_at) { b->carrier_from_wire(ends_at); });
        b->attach_wire(&segment_.port(station->segment_id));
    }
    station->adapter = &wrapper_->add_adapter(fitting.setup);
    stations_.push_back(std::move(station));
    return stations_.size() - 1;
}

board::Board& Machine::board(size_t i) { return *stations_.at(i)->board; }
ndis::MiniportAdapter& Machine::adapter(size_t i) { return *stations_.at(i)->adapter; }

NTSTATUS Machine::load_driver() { return wrapper_->load_driver(&DriverEntry); }

NDIS_STATUS Machine::initialize(size_t i)
{
    NDIS_STATUS status = wrapper_->initialize(adapter(i));
    // The status is already fixed here; interrupts and deferred work left by the call are handled
    // before the caller goes on.
    wrapper_->deliver();
    return status;
}

bool Machine::halt(size_t i) { return wrapper_->halt(adapter(i)); }

NDIS_STATUS Machine::reset(size_t i)
{
    NDIS_STATUS status = wrapper_->reset(adapter(i));
    wrapper_->deliver();
    return status;
}

// Deferred work that a long run of it left queued goes on before time jumps
// to the next event.
void Machine::step()
{
    if (!wrapper_->work_pending()) {
        clock_.run_next();
    }
    wrapper_->deliver();
}

void Machine::run_for(hal::Nanoseconds d)
{
    hal::Nanoseconds deadline = clock_.now() + d;
    wrapper_->deliver();
    for (;;) {
        auto next = clock_.next_event_time();
        // The deadline is inclusive: from 5000 with d = 1000, an event at 6000 fires and one at
        // 6100 waits. Queued work runs at the current time, so the clock is tested instead of the
        // next event.
        bool due = wrapper_->work_pending() ? clock_.now() <= deadline : next && *next <= deadline;
        if (!due) {
            break;
        }
        step();
    }
    // Work that charges code time may already have carried the clock past the deadline; then
    // nothing is added.
    if (clock_.now() < deadline) {
        clock_.advance(deadline - clock_.now());
    }
    wrapper_->deliver();
}

bool Machine::run_until(const std::function<bool()>& done, hal::Nanoseconds limit)
{
    hal::Nanoseconds deadline = clock_.now() + limit;
    wrapper_->deliver();
    while (!done()) {
        auto next = clock_.next_event_time();
        bool due = wrapper_->work_pending() ? clock_.now() <= deadline : next && *next <= deadline;
        // With no work and no event in reach this gives up at once, leaving the clock where it is
        // rather than moving it to the deadline.
        if (!due) {
            return done();
        }
        step();
    }
    return true;
}

bool Machine::run_until_idle(hal::Nanoseconds limit)
{
    // Only scheduled events count, so an event that keeps rescheduling itself runs this to the
    // limit.
    return run_until([this] { return !clock_.next_event_time().has_value(); }, limit);
}

bool Machine::capture(const std::string& path, std::string* error)
{
    // Opened before the old capture is let go, so a failure leaves that one running.
    auto writer = std::make_unique<net::PcapWriter>(path);
    if (!writer->ok()) {
        if (error != nullptr) {
            *error = writer->error();
        }
        return false;
    }
    if (capture_) {
        segment_.remove_sink(capture_.get());
    }
    capture_ = std::move(writer);
    segment_.add_sink(capture_.get());
    return true;
}

bool Machine::finish_capture(std::string* error)
{
    if (!capture_) {
        return true;
    }
    segment_.remove_sink(capture_.get());
    bool written = capture_->finish();
    if (!written && error != nullptr) {
        *error = capture_->error();
    }
    // Dropped even after a failed finish, once the reason is copied; a second call then finds no
    // capture and returns true.
    capture_.reset();
    return written;
}

// The ISR writes IMR at offset 0x0F, which on page 1 is MAR7: the driver's
// rules guarantee page 0 whenever the card can interrupt, and this proves it.
void Machine::check_page_before_isr(unsigned line)
{
    for (auto& s : stations_) {
        if (s->irq == line && s->board->current_page() != 0) {
            s->board->rules().record({clock_.now(), 0x0F, s->board->current_page(), board::Rule::IsrOnPage1,
                                      "interrupt service ran with register page " +
                                          std::to_string(s->board->current_page()) + " selected"});
        }
    }
}

std::string Machine::problems() const
{
    std::ostringstream out;
    for (size_t i = 0; i < stations_.size(); i++) {
        for (const board::Violation& v : stations_[i]->board->rules().violations()) {
            out << "board " << i << ": " << board::format_violation(v) << "\n";
        }
    }
    if (!wrapper_->faults().empty()) {
        out << wrapper_->faults().format();
    }
    return out.str();
}

} // namespace vornix::machine
