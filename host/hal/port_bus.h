// The ISA port bus: maps port ranges to devices, charges every access its
// bus cycle on the virtual clock, optionally records a trace, and calls a
// hook after every access and every stall (where the machine may deliver an
// interrupt). Unclaimed ports float: reads return all ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/hal/clock.h"
#include "host/hal/interrupt_lines.h"

namespace vornix::hal {

// What a device says about one of its ports, for the trace.
struct PortInfo {
    int page = -1;                 // register page selected, -1 when none applies
    const char* mnemonic = "";     // register name for this direction and page
};

class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t read8(uint32_t offset) = 0;
    virtual void write8(uint32_t offset, uint8_t value) = 0;
    virtual uint16_t read16(uint32_t offset) = 0;
    virtual void write16(uint32_t offset, uint16_t value) = 0;
    // Called before the access is made, so the page is the one it uses.
    virtual PortInfo describe(uint32_t offset, bool write) const { (void)offset; (void)write; return {}; }
    // A string read of one port taken as a run: up to count units of the
    // width (8 or 16), each exactly as its own read would be, into bytes
    // (a 16-bit unit low byte first); returns how many it took, 0 to leave
    // the next unit to a plain read. A run must end after a unit that may
    // have moved an interrupt line, and its units must not look at the
    // clock: the bus charges their cycles once the run returns, and asks
    // only for units that fall before the clock's next event.
    virtual uint32_t read_run(uint32_t offset, uint8_t* bytes, uint32_t count, int width)
    {
        (void)offset;
        (void)bytes;
        (void)count;
        (void)width;
        return 0;
    }
};

struct TraceRecord {
    Nanoseconds time;
    uint32_t port;
    uint32_t offset;   // from the base of the device's range
    int page;
    bool write;
    int width;         // 8 or 16
    uint16_t value;
    const char* mnemonic;
};
std::string format_trace_record(const TraceRecord& r);

class PortBus {
public:
    explicit PortBus(VirtualClock& clock) : clock_(clock), quiet_until_(clock.horizon_address()) {}
    // The bus the HAL routines reach while no machine is bound: every
    // access and stall on it ends the program with a message.
    struct Unbound {};
    PortBus(VirtualClock& clock, Unbound);
    // Watched lines point at the bus.
    PortBus(const PortBus&) = delete;
    PortBus& operator=(const PortBus&) = delete;

    // Claims [base, base + count) for a device; false when it overlaps.
    bool map(uint32_t base, uint32_t count, PortDevice& device);
    // Releases the range that starts at base; false when none does.
    bool unmap(uint32_t base);
    bool is_mapped(uint32_t port) const;

    // The untraced accesses to the last range are inline, where the HAL
    // routines take them: a device call, its count and its cycle on the
    // clock. Any other port, and every access while tracing (the last range
    // then holds no port), goes out of line (access_elsewhere).
    uint8_t read8(uint32_t port) { return access<uint8_t, false>(port, 0); }
    void write8(uint32_t port, uint8_t value) { access<uint8_t, true>(port, value); }
    uint16_t read16(uint32_t port) { return access<uint16_t, false>(port, 0); }
    void write16(uint32_t port, uint16_t value) { access<uint16_t, true>(port, value); }
    void read_string8(uint32_t port, uint8_t* buffer, uint32_t count);
    // buffer may be odd-aligned: cells are stored byte-wise, little-endian.
    void read_string16(uint32_t port, void* buffer, uint32_t count);
    void stall(uint32_t microseconds)
    {
        Nanoseconds ns = static_cast<Nanoseconds>(microseconds) * kMicrosecond;
        counts_.stalls++;
        counts_.stall_ns += ns;
        after(ns);
    }
    // The processor's code time: the clock moves on as in a stall, and the
    // hook looks after it as after one; counted as neither access nor stall.
    void pass(Nanoseconds ns) { after(ns); }

    // Bus cycle costs; defaults are an 8 MHz ISA bus with standard wait states.
    void set_cycle_costs(Nanoseconds cost8, Nanoseconds cost16) { cost8_ = cost8; cost16_ = cost16; }
    Nanoseconds cost8() const { return cost8_; }
    Nanoseconds cost16() const { return cost16_; }

    void set_trace(bool on)
    {
        tracing_ = on;
        take_last(&kNoRange);  // kept so while tracing (see find_range)
    }
    bool tracing() const { return tracing_; }
    const std::vector<TraceRecord>& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }

    // Called after every access (each element of a string access) and stall.
    // A new hook runs after every access again, lines unwatched.
    void set_after_access_hook(std::function<void()> hook);
    // With lines watched the hook runs only when one of them has moved since
    // it last ran (or one is sampled): the interrupt object has nothing to
    // look at otherwise. The lines say when they move (make_hook_due).
    void watch_lines(InterruptLines* lines);
    // Whether the hook runs after the next access or stall.
    bool hook_due() const { return quiet_until_ == &kHookDue; }
    // For the watched lines, as they change: the hook runs after the next
    // access or stall.
    void make_hook_due() { quiet_until_ = &kHookDue; }

    uint64_t access_count() const { return counts_.accesses8 + counts_.accesses16; }
    // What the bus has charged the processor: accesses of each width and
    // stalls, so that a figure can say where the virtual time went.
    struct Counts {
        uint64_t accesses8 = 0;
        uint64_t accesses16 = 0;
        uint64_t stalls = 0;
        Nanoseconds stall_ns = 0;
    };
    const Counts& counts() const { return counts_; }
    VirtualClock& clock() { return clock_; }

private:
    struct Range {
        uint32_t base;
        uint32_t count;
        PortDevice* device;
    };
    const Range* find(uint32_t port) const
    {
        // Accesses come in runs to one device: try the last one first
        // (kNoRange, which holds no port, when there is none).
        if (port - last_->base < last_->count) {
            return last_;
        }
        return find_range(port);
    }
    const Range* find_range(uint32_t port) const;

    // Every port access, for each width (Unit: uint8_t or uint16_t) and
    // direction: the last range tried inline, everything else out of line.
    // A write returns the value it carried.
    template <typename Unit, bool kWrite>
    Unit access(uint32_t port, Unit value)
    {
        uint32_t offset = port - last_base_;
        if (offset >= last_count_) [[unlikely]] {
            return access_elsewhere<Unit, kWrite>(port, value);
        }
        Unit v = device_access<Unit, kWrite>(*last_device_, offset, value);
        charge<Unit>(1);
        return v;
    }
    // Traced, to a port outside the last range, or unclaimed (reads float
    // to all ones); stops the program on the unbound bus.
    template <typename Unit, bool kWrite>
    [[gnu::noinline]] Unit access_elsewhere(uint32_t port, Unit value);
    template <typename Unit, bool kWrite>
    static Unit device_access(PortDevice& device, uint32_t offset, Unit value)
    {
        if constexpr (kWrite) {
            if constexpr (sizeof(Unit) == 1) {
                device.write8(offset, value);
            } else {
                device.write16(offset, value);
            }
            return value;
        } else if constexpr (sizeof(Unit) == 1) {
            return device.read8(offset);
        } else {
            return device.read16(offset);
        }
    }
    // Counts units of one width and charges their cycles: all but the last
    // end before the clock's next event (the caller made sure), the last
    // goes through after().
    template <typename Unit>
    void charge(uint32_t units)
    {
        constexpr bool kWord = sizeof(Unit) == 2;
        (kWord ? counts_.accesses16 : counts_.accesses8) += units;
        Nanoseconds cost = kWord ? cost16_ : cost8_;
        if (units > 1) {
            clock_.advance((units - 1) * cost);
        }
        after(cost);
    }
    void record(const Range* r, uint32_t port, bool write, int width, uint16_t value, PortInfo info);
    // How many units of a string access may go to the device as one run:
    // 1 while tracing or while the hook is due, else the units whose cycles
    // end before the clock's next event.
    uint32_t run_length(uint32_t wanted, Nanoseconds cost) const;
    // Takes a run from the device and charges it as that many accesses; 0
    // when the device left the next unit to a plain read.
    template <typename Unit>
    uint32_t take_run(uint32_t port, uint8_t* bytes, uint32_t wanted);
    // After every access and stall: one compare, against the bus's quiet
    // limit, covers the events due and the hook.
    void after(Nanoseconds cost)
    {
        if (!clock_.advance_quietly_before(cost, *quiet_until_)) [[unlikely]] {
            after_slow(cost);
        }
    }
    // The advance fires what falls due; then the hook runs if it is due.
    [[gnu::noinline]] void after_slow(Nanoseconds cost);
    void set_hook_due(bool due) { quiet_until_ = due ? &kHookDue : clock_.horizon_address(); }
    void run_hook();
    void aim_hook();
    [[noreturn, gnu::cold, gnu::noinline]] static void no_machine();

    VirtualClock& clock_;
    std::vector<Range> ranges_;
    static constexpr Range kNoRange{0, 0, nullptr};
    // The range the inline accesses try first, and a copy of its fields
    // for them.
    mutable const Range* last_ = &kNoRange;
    mutable uint32_t last_base_ = 0;
    mutable uint32_t last_count_ = 0;
    mutable PortDevice* last_device_ = nullptr;
    void take_last(const Range* r) const
    {
        last_ = r;
        last_base_ = r->base;
        last_count_ = r->count;
        last_device_ = r->device;
    }
    Nanoseconds cost8_ = 750;
    Nanoseconds cost16_ = 375;
    bool tracing_ = false;
    std::vector<TraceRecord> trace_;
    std::function<void()> hook_;
    InterruptLines* watched_ = nullptr;
    // The bus's quiet limit: an access or stall that ends before it fires
    // nothing and has nothing for the hook. The clock's horizon, or
    // kHookDue (0) while the hook is due: always, with a hook and no lines
    // watched (and on the unbound bus, whose after_slow stops the program);
    // with lines watched, from a change of theirs until the hook has run,
    // and for good while one is sampled.
    static constexpr Nanoseconds kHookDue = 0;
    const Nanoseconds* quiet_until_;
    // The watched lines' change count when the hook last ran.
    static constexpr uint64_t kLookAlways = ~uint64_t(0);
    uint64_t seen_changes_ = kLookAlways;
    Counts counts_;
    bool unbound_ = false;
};

// The bus that the HAL port routines (READ_PORT_UCHAR and the rest) and
// KeStallExecutionProcessor reach. One machine binds its bus while it runs;
// with none bound they reach the unbound bus, which ends the program at
// the first access or stall (so the routines need no test of their own).
namespace detail {
extern PortBus g_unbound_bus;
inline PortBus* g_bound_bus = &g_unbound_bus;
} // namespace detail
inline void bind_bus(PortBus* bus) { detail::g_bound_bus = bus != nullptr ? bus : &detail::g_unbound_bus; }
inline PortBus* bound_bus() { return detail::g_bound_bus == &detail::g_unbound_bus ? nullptr : detail::g_bound_bus; }
// For the HAL routines: never null.
inline PortBus& hal_bus() { return *detail::g_bound_bus; }

} // namespace vornix::hal
