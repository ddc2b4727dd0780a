// The simulated PC's processor. Code it runs takes time on the virtual
// clock: a charge is handed to the machine as time passing (the bus's
// pass(), where events fire and a raised interrupt is taken, as after a
// stall), so an interrupt raised while code runs is taken at the end of
// the charge it fell in. It accounts every nanosecond of virtual time to
// the kind of work running then (interrupt path, deferred handler, other
// handlers, protocols, idle) and samples the interrupt latency.
//
// The driver's own code is counted in basic blocks: the simulation build
// instruments the driver (and nothing else) so that each block it enters
// counts one (code_blocks.cpp); the count run since the machine last looked
// is charged at the next HAL routine, wrapper call or handler return.
//
//   cpu::Processor cpu(clock, *cpu::find_profile("486dx2-66"));
//   cpu.set_time_sink([&](hal::Nanoseconds ns) { bus.pass(ns); });
//   { cpu::Processor::Busy b(cpu, cpu::Kind::Protocol); cpu.charge(cycles(400)); }
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/cpu/latency.h"
#include "host/cpu/profile.h"
#include "host/hal/clock.h"
#include "host/hal/code_hook.h"

namespace vornix::cpu {

enum class Kind : uint8_t {
    Interrupt,  // interrupt entry, the ISR, EOI and exit
    Deferred,   // the deferred handler (and the transfers and enable handler it leads to)
    Handlers,   // send, request, reset, initialize and halt handlers
    Protocol,   // the protocols bound on top, and the wrapper's calls into them
    Idle,
};
constexpr size_t kKinds = 5;
const char* kind_name(Kind kind);

// Virtual time by kind.
struct Load {
    std::array<hal::Nanoseconds, kKinds> ns{};

    hal::Nanoseconds of(Kind k) const { return ns[size_t(k)]; }
    hal::Nanoseconds total() const;
    hal::Nanoseconds busy() const { return total() - of(Kind::Idle); }
    // Shares of total(), 0 when nothing has passed.
    double share(Kind k) const;
    double busy_share() const;
    Load operator-(const Load& earlier) const;
};

namespace detail {
// Basic blocks the instrumented driver has entered (code_blocks.cpp).
extern uint64_t g_driver_blocks;
} // namespace detail

class Processor {
public:
    explicit Processor(hal::VirtualClock& clock, const Profile& profile = ideal_profile());
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    const Profile& profile() const { return *profile_; }
    // Before the machine runs code.
    void set_profile(const Profile& profile);
    // Where the time of a charge goes; by default the clock advances.
    void set_time_sink(std::function<void(hal::Nanoseconds)> sink);
    // The length of one ISA I/O cycle, for the interrupt path's accesses to
    // the interrupt controller.
    void set_io_cycle(hal::Nanoseconds ns) { io_cycle_ns_ = ns; }

    // ---- code running ----
    // Time passes in the running kind: the cycles at the profile's clock
    // (fractions of a nanosecond carried to the next charge) and io ISA
    // cycles. Nothing at all happens when that comes to no time.
    void charge(Centicycles c, uint32_t io = 0);
    void charge_bytes(Centicycles per_byte, uint64_t bytes) { charge(per_byte * bytes); }
    // The driver's basic blocks entered since the last settle.
    void settle_driver() { charge(take_driver_blocks() * profile_->driver_block); }
    void charge_ndis(NdisCall call)
    {
        settle_driver();
        charge(profile_->ndis_call[size_t(call)], call == NdisCall::Synchronize ? profile_->synchronize_io : 0);
    }
    void charge_protocol(ProtocolKind kind) { charge(profile_->protocol_frame[size_t(kind)]); }
    // A HAL routine about to reach the bus: the driver's blocks before it
    // and the routine's own cycles, as one charge.
    void hal_routine(hal::HalRoutine routine, uint32_t elements);

    // ---- what is running ----
    void enter(Kind kind);
    void leave();
    Kind running() const { return depth_ == 0 ? Kind::Idle : stack_[depth_ - 1]; }
    // Told of each kind of work as it begins (entering) and ends, for
    // traces; it must not charge time.
    using KindObserver = std::function<void(Kind kind, bool entering)>;
    void observe_kinds(KindObserver observer) { observer_ = std::move(observer); }
    size_t depth() const { return depth_; }
    class Busy {
    public:
        Busy(Processor& p, Kind kind) : p_(p) { p_.enter(kind); }
        ~Busy() { p_.leave(); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Processor& p_;
    };

    // The ISR is about to run for a line that rose at raised_at.
    void isr_entered(hal::Nanoseconds raised_at) { latency_.add(clock_.now() - raised_at); }

    // ---- figures ----
    Load load() const;
    const LatencyHistogram& latency() const { return latency_; }
    // Time charged for code, all kinds together.
    hal::Nanoseconds code_ns() const { return code_ns_; }
    uint64_t driver_blocks() const { return driver_blocks_; }

private:
    uint64_t take_driver_blocks()
    {
        uint64_t n = detail::g_driver_blocks - blocks_seen_;
        blocks_seen_ = detail::g_driver_blocks;
        driver_blocks_ += n;
        return n;
    }
    void account();

    static constexpr size_t kMaxDepth = 64;
    hal::VirtualClock& clock_;
    const Profile* profile_;
    std::function<void(hal::Nanoseconds)> sink_;
    hal::Nanoseconds io_cycle_ns_ = 750;
    uint64_t carry_fs_ = 0;
    hal::Nanoseconds code_ns_ = 0;
    uint64_t blocks_seen_ = 0;
    uint64_t driver_blocks_ = 0;
    std::array<Kind, kMaxDepth> stack_{};
    size_t depth_ = 0;
    KindObserver observer_;
    hal::Nanoseconds mark_ = 0;
    Load load_;
    LatencyHistogram latency_;
};

// The processor the wrapper, the HAL routines and the protocols charge:
// one machine binds its own while it runs; none bound, nothing is charged.
namespace detail {
inline Processor* g_bound = nullptr;
} // namespace detail
void bind_processor(Processor* processor);
inline Processor* bound_processor() { return detail::g_bound; }

// For the wrapper and the protocols: each does nothing with no processor bound.
inline void charge_ndis(NdisCall call)
{
    if (Processor* p = bound_processor()) {
        p->charge_ndis(call);
    }
}
// A protocol's work on one frame of bytes: its per-frame cost and the
// bytes at the copy rate (built, checked or copied).
inline void charge_frame(ProtocolKind kind, uint64_t bytes)
{
    if (Processor* p = bound_processor()) {
        p->charge(p->profile().protocol_frame[size_t(kind)] + bytes * p->profile().copy_byte);
    }
}
// Bytes at one of the profile's rates per byte.
inline void charge_per_byte(Centicycles Profile::*rate, uint64_t bytes)
{
    if (Processor* p = bound_processor()) {
        p->charge_bytes(p->profile().*rate, bytes);
    }
}
inline void charge_copy(uint64_t bytes) { charge_per_byte(&Profile::copy_byte, bytes); }
inline void charge_checksum(uint64_t bytes) { charge_per_byte(&Profile::checksum_byte, bytes); }
// Work of one kind for the scope; nothing with no processor bound.
class Scope {
public:
    explicit Scope(Kind kind) : p_(bound_processor())
    {
        if (p_ != nullptr) {
            p_->enter(kind);
        }
    }
    ~Scope()
    {
        if (p_ != nullptr) {
            p_->leave();
        }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Processor* p_;
};

// "CPU 486dx2-66: interrupt 3.1%, deferred 40.2%, handlers 10.0%,
// protocols 5.5%, idle 41.2%; interrupt latency median 9.4 us, p99 22.1 us,
// max 30.0 us (1234 interrupts)"
std::string format_load(const std::string& profile, const Load& load, const LatencyHistogram& latency);

} // namespace vornix::cpu
