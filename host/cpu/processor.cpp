/*
 * Turns cycle costs into virtual time and divides that time among the kinds of work on a stack. A
 * charge only moves time on, through the sink or straight on the clock; entering, leaving and
 * reading the load credit whatever the clock gained since mark_ to the kind on top, or to idle
 * when the stack is empty. HAL routines arrive through a hook that has to follow both the bound
 * processor and its profile.
 */
#include "host/cpu/processor.h"

#include <cstdio>

namespace vornix::cpu {

namespace {
constexpr uint64_t kFemtosecondsPerNanosecond = 1'000'000;
} // namespace

const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Interrupt: return "interrupt";
    case Kind::Deferred: return "deferred";
    case Kind::Handlers: return "handlers";
    case Kind::Protocol: return "protocols";
    case Kind::Idle: return "idle";
    }
    return "?";
}

hal::Nanoseconds Load::total() const
{
    hal::Nanoseconds t = 0;
    for (hal::Nanoseconds n : ns) {
        t += n;
    }
    return t;
}

double Load::share(Kind k) const { return total() == 0 ? 0 : double(of(k)) / double(total()); }
double Load::busy_share() const { return total() == 0 ? 0 : double(busy()) / double(total()); }

// Both must be snapshots of one processor, earlier taken first: the times are unsigned and would
// wrap.
Load Load::operator-(const Load& earlier) const
{
    Load d;
    for (size_t k = 0; k < kKinds; k++) {
        d.ns[k] = ns[k] - earlier.ns[k];
    }
    return d;
}

// Blocks counted and time passed before construction are left out of the first charge and the
// first interval.
Processor::Processor(hal::VirtualClock& clock, const Profile& profile)
    : clock_(clock), profile_(&profile), blocks_seen_(detail::g_driver_blocks), mark_(clock.now())
{
}

void Processor::set_time_sink(std::function<void(hal::Nanoseconds)> sink) { sink_ = std::move(sink); }

void Processor::charge(Centicycles c, uint32_t io)
{
    if (c == 0 && io == 0) {
        return;  // all the ideal processor's charges: no division on the way
    }
    // With a 10,000,000 fs period, 25 centicycles add 2,500,000 fs: 2 ns pass and 500,000 fs stay,
    // so the same charge again passes 3 ns.
    carry_fs_ += c * profile_->period_fs / 100;
    hal::Nanoseconds ns = carry_fs_ / kFemtosecondsPerNanosecond + (profile_->ideal() ? 0 : io * io_cycle_ns_);
    if (ns == 0) {
        return;
    }
    // The carry is settled before time passes, because the sink may run work that charges again
    // and would otherwise count these nanoseconds twice.
    carry_fs_ %= kFemtosecondsPerNanosecond;
    code_ns_ += ns;
    if (sink_) {
        sink_(ns);
    } else {
        clock_.advance(ns);
    }
}

void Processor::account()
{
    hal::Nanoseconds now = clock_.now();
    load_.ns[size_t(running())] += now - mark_;
    mark_ = now;
}

void Processor::enter(Kind kind)
{
    // Must come before the push, so that the time up to now goes to the kind being interrupted.
    account();
    if (depth_ == kMaxDepth) {
        // Deeper than any nesting the wrapper allows: counted to the kind at the top.
        std::fprintf(stderr, "processor: work nested deeper than %zu\n", kMaxDepth);
        return;
    }
    stack_[depth_++] = kind;
    if (observer_) {
        observer_(kind, true);
    }
}

void Processor::leave()
{
    account();
    if (depth_ > 0) {
        // Called before the pop, so running() still names the ending kind, as it names the new one
        // on entry.
        if (observer_) {
            observer_(stack_[depth_ - 1], false);
        }
        depth_--;
    }
}

Load Processor::load() const
{
    // The open interval is added to a copy; mark_ stays put, so reading the load disturbs nothing.
    Load l = load_;
    l.ns[size_t(running())] += clock_.now() - mark_;
    return l;
}

namespace {
// Needs no null check: the hook is set only while a processor is bound, and each binding aims it
// anew.
void hal_code(hal::HalRoutine routine, uint32_t elements) { detail::g_bound->hal_routine(routine, elements); }

// The HAL routines reach the processor only when its code costs anything.
void aim_hal_hook()
{
    Processor* p = detail::g_bound;
    hal::set_code_hook(p != nullptr && !p->profile().ideal() ? &hal_code : nullptr);
}
} // namespace

void bind_processor(Processor* processor)
{
    detail::g_bound = processor;
    aim_hal_hook();
}

void Processor::set_profile(const Profile& profile)
{
    // Only the address is kept, so the profile must outlive its use here.
    profile_ = &profile;
    carry_fs_ = 0;
    if (detail::g_bound == this) {
        aim_hal_hook();
    }
}

void Processor::hal_routine(hal::HalRoutine routine, uint32_t elements)
{
    const Profile& p = *profile_;
    Centicycles c = take_driver_blocks() * p.driver_block;
    switch (routine) {
    case hal::HalRoutine::PortRead: c += p.port_read; break;
    case hal::HalRoutine::PortWrite: c += p.port_write; break;
    case hal::HalRoutine::StringRead: c += p.string_call + elements * p.string_element; break;
    // A continued string transfer pays for its elements but not for the call again.
    case hal::HalRoutine::StringMore: c += elements * p.string_element; break;
    case hal::HalRoutine::Stall: c += p.stall_call; break;
    }
    charge(c);
}

std::string format_load(const std::string& profile, const Load& load, const LatencyHistogram& latency)
{
    char line[320];
    auto pct = [&](Kind k) { return 100.0 * load.share(k); };
    std::snprintf(line, sizeof line,
                  "CPU %s: busy %.1f%% (interrupt %.1f%%, deferred %.1f%%, handlers %.1f%%, protocols %.1f%%), "
                  "idle %.1f%%; interrupt latency median %.2f us, p99 %.2f us, max %.2f us (%llu interrupts)",
                  profile.c_str(), 100.0 * load.busy_share(), pct(Kind::Interrupt), pct(Kind::Deferred),
                  pct(Kind::Handlers), pct(Kind::Protocol), pct(Kind::Idle), latency.median() / 1000.0,
                  latency.percentile(0.99) / 1000.0, latency.max() / 1000.0,
                  static_cast<unsigned long long>(latency.count()));
    return line;
}

} // namespace vornix::cpu
