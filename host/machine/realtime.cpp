#include "host/machine/realtime.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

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

// Runs every event whose wall time has come.
void RealTimeLoop::catch_up()
{
    hal::VirtualClock& clock = machine_.clock();
    hal::Nanoseconds target = wall_target();
    if (auto next = clock.next_event_time(); next && *next <= target) {
        stats_.max_late_ns = std::max(stats_.max_late_ns, target - *next);
    }
    // Events due at or before the clock's own time (it may be ahead after a
    // stall) run now; they do not move it.
    machine_.run_for(0);
    auto budget_end = WallClock::now() + kCatchUpBudget;
    while (clock.now() < target && WallClock::now() < budget_end) {
        machine_.run_for(std::min(target - clock.now(), kCatchUpSlice));
    }
    if (clock.now() > target) {
        stats_.max_ahead_ns = std::max(stats_.max_ahead_ns, clock.now() - target);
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
        hal::Nanoseconds ahead = *next > virtual_origin_ ? *next - virtual_origin_ : 0;
        wake = std::min(wake, wall_origin_ + std::chrono::nanoseconds(ahead));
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
