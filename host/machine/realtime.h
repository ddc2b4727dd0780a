// Real-time mode: the machine's virtual clock follows the wall clock. The
// loop runs the machine's events up to the virtual time the wall clock gives
// (start of the run plus wall time elapsed), then sleeps in ppoll on the
// watched descriptors until the next event falls due or input arrives, and
// serves the descriptors that are ready. Events never run before their wall
// time. Inside an event the machine's own work moves the clock too (every
// port access and stall costs virtual time; a deferred handler that copies
// eleven frames spends milliseconds), so while a run is on, the clock's
// pacer sleeps whenever the clock gets more than kMostAhead ahead of the
// wall, as a real CPU would take that long (never more than kMostAhead
// ahead: a stall longer than kPacerStep is made in steps). The 10 Mbit/s wire keeps its
// timing, and frames from outside, offered at the current time, queue for
// the wire like any station's.
//
//   machine::Machine m;                 // adapters added and brought up
//   std::string error;
//   auto tap = net::TapPort::open(m.segment(), "vnx0", error);   // or VdePort
//   machine::RealTimeLoop loop(m);
//   loop.watch(*tap);                   // or watch(fd, handler) for other input
//   static std::atomic<bool> stop{false};
//   std::signal(SIGINT, [](int) { stop = true; });
//   loop.run(stop);                     // returns once stop is set
//
// The flag is looked at after every wakeup, and a wakeup comes at least every
// kLongestWait (a signal that lands inside ppoll ends the wait at once).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "host/hal/clock.h"
#include "host/net/port_station.h"

namespace vornix::machine {

class Machine;

class RealTimeLoop {
public:
    // Called when the descriptor is readable (or has failed); false: stop
    // watching it.
    using Handler = std::function<bool()>;
    static constexpr std::chrono::milliseconds kLongestWait{20};
    // Catching up after falling behind runs the machine in slices of this
    // much virtual time, and serves input again after at most kCatchUpBudget
    // of wall time, so that a backlog never shuts the outside out.
    static constexpr hal::Nanoseconds kCatchUpSlice = hal::kMillisecond;
    static constexpr std::chrono::milliseconds kCatchUpBudget{10};
    // How far the machine's own work may take the clock past the wall: the
    // pacer looks at least every kPacerStep of virtual time (a longer stall
    // is made in steps) and waits for the wall once the clock is more than
    // kMostAhead - kPacerStep ahead, so the next step cannot pass kMostAhead.
    static constexpr hal::Nanoseconds kMostAhead = hal::kMillisecond;
    static constexpr hal::Nanoseconds kPacerStep = 250 * hal::kMicrosecond;

    explicit RealTimeLoop(Machine& machine) : machine_(machine) {}
    RealTimeLoop(const RealTimeLoop&) = delete;
    RealTimeLoop& operator=(const RealTimeLoop&) = delete;

    void watch(int fd, Handler on_readable);
    // The port's input goes onto the segment; a port whose outside has gone
    // is dropped from the watch list.
    void watch(net::PortStation& port);
    void unwatch(int fd);
    size_t watched() const { return watches_.size(); }

    // Runs until `stop` is set, e.g. from a signal handler.
    void run(const std::atomic<bool>& stop);
    // Runs until done() holds (checked after every wakeup) or `wall_limit`
    // has passed; says which.
    bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds wall_limit);

    struct Stats {
        uint64_t wakeups = 0;
        hal::Nanoseconds max_late_ns = 0;    // longest an event waited past its wall time
        hal::Nanoseconds max_ahead_ns = 0;   // furthest the clock got ahead of the wall
        uint64_t held = 0;                   // times the pacer waited for the wall
    };
    const Stats& stats() const { return stats_; }

private:
    using WallClock = std::chrono::steady_clock;
    struct Watch {
        int fd;
        Handler handler;
    };
    hal::Nanoseconds wall_target() const;
    void catch_up();
    void hold_back();
    void wait_and_serve(WallClock::time_point until);

    Machine& machine_;
    std::vector<Watch> watches_;
    WallClock::time_point wall_origin_;
    hal::Nanoseconds virtual_origin_ = 0;
    Stats stats_;
};

} // namespace vornix::machine
