// One simulated PC: the virtual clock, the ISA port bus bound to the HAL
// routines, the interrupt lines, the boards on the bus, the NDIS wrapper
// bound to the driver's Ndis* calls, and a 10 Mbit/s segment the boards can
// be cabled to. It loads the driver, brings adapters up, and runs the event
// loop: time jumps to the next event, the event fires, raised interrupts are
// taken and deferred handlers run. One machine at a time; a fresh one per
// test leaves no global state behind.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "host/board/board.h"
#include "host/cpu/processor.h"
#include "host/hal/clock.h"
#include "host/hal/interrupt_lines.h"
#include "host/hal/port_bus.h"
#include "host/ndis/wrapper.h"
#include "host/net/pcap_capture.h"
#include "host/net/segment.h"

namespace vornix::machine {

struct AdapterSpec {
    board::BoardConfig board;
    ndis::AdapterSetup setup;
    unsigned irq = 3;          // the line the board drives
    bool card_present = true;  // false: nothing answers at the board's ports
    bool cabled = true;        // attached to the machine's segment
};

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    hal::VirtualClock& clock() { return clock_; }
    hal::PortBus& bus() { return bus_; }
    hal::InterruptLines& lines() { return lines_; }
    ndis::Wrapper& wrapper() { return *wrapper_; }
    net::Segment& segment() { return segment_; }
    // The processor: ideal (code costs nothing) unless a profile is set
    // before the machine runs.
    cpu::Processor& processor() { return processor_; }

    // Puts a board in the machine and configures its adapter; returns its
    // index. Keywords go into adapter(i).config() before initialize.
    size_t add_adapter(AdapterSpec fitting = {});
    size_t adapter_count() const { return stations_.size(); }
    board::Board& board(size_t i);
    ndis::MiniportAdapter& adapter(size_t i);
    // The Adapter record the driver gave the wrapper as its context, null
    // until initialize has succeeded.
    void* context(size_t i) { return adapter(i).context(); }

    // A card pulled from its slot and put back (card_slot.cpp). While it is
    // out every port of its window floats to all ones, writes are lost, and
    // it neither sends, receives nor interrupts; it comes back as from
    // power-up, a PC Card with its I/O off until it is configured again.
    void pull_card(size_t i);
    void insert_card(size_t i);

    // Calls the driver's entry point through the wrapper.
    NTSTATUS load_driver();
    NDIS_STATUS initialize(size_t i);
    bool halt(size_t i);
    NDIS_STATUS reset(size_t i);

    // Event loop. run_for advances exactly d; run_until stops as soon as the
    // predicate holds (checked after every event) or when `limit` of virtual
    // time has passed, and says which.
    void run_for(hal::Nanoseconds d);
    bool run_until(const std::function<bool()>& done, hal::Nanoseconds limit);
    // Runs until no event is scheduled, or `limit` has passed.
    bool run_until_idle(hal::Nanoseconds limit);

    // Captures the segment to a pcap file until the machine goes away.
    bool capture(const std::string& path, std::string* error = nullptr);
    // Ends the capture now: flushes and closes the file. False, with the
    // reason, when a write to it or its close failed (a full disk, a
    // closed pipe); true when there is no capture.
    bool finish_capture(std::string* error = nullptr);
    // The capture goes to a pipe whose reader has gone (tcpdump -c).
    bool capture_reader_gone() const { return capture_ && capture_->reader_gone(); }
    // Where the capture's timestamps count from (PcapWriter::set_time_base).
    void set_capture_time_base(hal::Nanoseconds virtual_origin, hal::Nanoseconds wall_at_origin)
    {
        if (capture_) {
            capture_->set_time_base(virtual_origin, wall_at_origin);
        }
    }

    // Rule violations of every board and faults of the wrapper, as text;
    // empty when everything was as it must be.
    std::string problems() const;
    bool clean() const { return problems().empty(); }

private:
    struct Station;
    void step();
    void check_page_before_isr(unsigned line);

    hal::VirtualClock clock_;
    hal::PortBus bus_{clock_};
    hal::InterruptLines lines_;
    cpu::Processor processor_{clock_};
    net::Segment segment_{clock_};
    std::deque<std::unique_ptr<Station>> stations_;
    std::unique_ptr<net::PcapWriter> capture_;
    std::unique_ptr<ndis::Wrapper> wrapper_;
};

} // namespace vornix::machine
