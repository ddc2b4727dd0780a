#include "host/machine/realtime.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "host/machine/machine.h"

namespace vornix::machine {

void RealTimeLoop::watch(int fd, Handler on_readable)
{
    unwatch(fd);
    watches_.push_back({fd, std::move(on_readable)});
}

void RealTimeLoop::watch(net::PortStation& port)
{
    watch(port.fd(), [&port] { return port.pump(); });
}

void RealTimeLoop::unwatch(int fd)
{
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

void RealTimeLoop::run(const std::atomic<bool>& stop)
{
    run_until([&stop] { return stop.load(); }, std::chrono::nanoseconds::max());
}

bool RealTimeLoop::run_until(const std::function<bool()>& done, std::chrono::nanoseconds wall_limit)
{
    wall_origin_ = WallClock::now();
    virtual_origin_ = machine_.clock().now();
    struct PacerScope {
        hal::VirtualClock& clock;
        ~PacerScope() { clock.set_pacer({}); }
    } pacer{machine_.clock()};
    machine_.clock().set_pacer([this] { hold_back(); }, kPacerStep);
    WallClock::time_point until = wall_limit >= WallClock::time_point::max() - wall_origin_
                                      ? WallClock::time_point::max()
                                      : wall_origin_ + std::chrono::duration_cast<WallClock::duration>(wall_limit);
    while (!done()) {
        if (WallClock::now() >= until) {
            catch_up();
            return done();
        }
        catch_up();
        if (done()) {
            return true;
        }
        wait_and_serve(until);
    }
    // Whatever follows the run sees the time the wall clock says.
    catch_up();
    return true;
}

// The virtual time that corresponds to the wall clock now.
hal::Nanoseconds RealTimeLoop::wall_target() const
{
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - wall_origin_);
    return virtual_origin_ + hal::Nanoseconds(elapsed.count());
}

// Runs every event whose wall time has come. A clock ahead of the wall
// (the machine's own work moved it) waits for the wall first.
void RealTimeLoop::catch_up()
{
    hal::VirtualClock& clock = machine_.clock();
    hal::Nanoseconds target = wall_target();
    if (clock.now() >= target) {
        return;
    }
    if (auto next = clock.next_event_time(); next && *next <= target) {
        stats_.max_late_ns = std::max(stats_.max_late_ns, target - std::max(*next, clock.now()));
    }
    auto budget_end = WallClock::now() + kCatchUpBudget;
    while (clock.now() < target && WallClock::now() < budget_end) {
        machine_.run_for(std::min(target - clock.now(), kCatchUpSlice));
    }
}

// The clock's pacer: the machine's work has moved the clock; past
// kMostAhead ahead of the wall, wait until the wall has caught up.
void RealTimeLoop::hold_back()
{
    hal::Nanoseconds now = machine_.clock().now();
    hal::Nanoseconds target = wall_target();
    if (now <= target) {
        return;
    }
    stats_.max_ahead_ns = std::max(stats_.max_ahead_ns, now - target);
    // The next advance may add up to kPacerStep before the pacer looks again.
    if (now - target > kMostAhead - kPacerStep) {
        stats_.held++;
        std::this_thread::sleep_for(std::chrono::nanoseconds(now - target));
    }
}

// Sleeps until the next event's wall time, input, or kLongestWait; then
// brings the machine up to the wall and hands each ready descriptor to its
// handler, so that input enters the machine at the current time.
void RealTimeLoop::wait_and_serve(WallClock::time_point until)
{
    auto now = WallClock::now();
    auto wake = std::min(until, now + std::chrono::duration_cast<WallClock::duration>(kLongestWait));
    if (auto next = machine_.clock().next_event_time()) {
        // Not before the clock's own time either: it may be ahead.
        hal::Nanoseconds due = std::max(*next, machine_.clock().now()) - virtual_origin_;
        wake = std::min(wake, wall_origin_ + std::chrono::nanoseconds(due));
    }
    auto wait = std::max(WallClock::duration::zero(), wake - now);
    timespec timeout{};
    auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timeout.tv_sec = time_t(wait_ns / 1000000000);
    timeout.tv_nsec = long(wait_ns % 1000000000);

    std::vector<pollfd> fds;
    for (const Watch& w : watches_) {
        fds.push_back({w.fd, POLLIN, 0});
    }
    int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    stats_.wakeups++;
    if (ready <= 0) {
        return;   // timeout, or a signal: the caller looks at its flag
    }
    catch_up();
    for (const pollfd& p : fds) {
        if (p.revents == 0) {
            continue;
        }
        auto it = std::find_if(watches_.begin(), watches_.end(), [&p](const Watch& w) { return w.fd == p.fd; });
        if (it == watches_.end()) {
            continue;   // a handler before it unwatched it
        }
        Handler handler = it->handler;   // it may unwatch itself
        if ((p.revents & POLLNVAL) != 0 || !handler()) {
            unwatch(p.fd);
        }
    }
}

} // namespace vornix::machine
