// The ISA port bus: maps port ranges to devices, charges every access its
// bus cycle on the virtual clock, optionally records a trace, and calls a
// hook after every access and every stall (where the machine may deliver an
// interrupt). Unclaimed ports float: reads return all ones.
#pragma once

#include <cstdint>
#include <cstring>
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

// A run of 16-bit writes to one port of a device that the bus may store
// itself, the device's own state kept exact word by word: while words is
// not 0, a word written to the port goes to bytes[*address] (low byte
// first), *address moves on by 2, *count down by 2 and words down by 1.
// The device opens it (words) only for writes it would take exactly so,
// with nothing to check and no interrupt line to move, and closes it
// whenever anything else it does could change that.
struct WordStoreWindow {
    uint32_t offset = 0;  // the port, from the base of the device's range
    uint32_t words = 0;   // 0: closed
    uint8_t* bytes = nullptr;
    uint16_t* address = nullptr;
    uint16_t* count = nullptr;

    void store(uint16_t value)
    {
        // Taken before any store: the bytes might alias them as far as the
        // compiler knows.
        uint8_t* to = bytes;
        uint16_t* at = address;
        uint16_t* left = count;
        uint16_t a = *at;
        const uint8_t pair[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        std::memcpy(to + a, pair, sizeof pair);
        *at = static_cast<uint16_t>(a + 2);
        *left = static_cast<uint16_t>(*left - 2);
        words--;
    }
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
    // The device's word store window, asked once when it is mapped; none by
    // default. It must live as long as the mapping.
    virtual WordStoreWindow* word_store_window() { return nullptr; }
    // Debug builds call this before the bus stores a word through the
    // window: the device proves the word is one it would take so.
    virtual void verify_word_store() const {}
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
    explicit PortBus(VirtualClock& clock) : clock_(clock) {}
    // The bus the HAL routines reach while no machine is bound: every
    // access and stall on it ends the program with a message.
    struct Unbound {};
    PortBus(VirtualClock& clock, Unbound);
    // look_at_ may point into the bus itself.
    PortBus(const PortBus&) = delete;
    PortBus& operator=(const PortBus&) = delete;

    // Claims [base, base + count) for a device; false when it overlaps.
    bool map(uint32_t base, uint32_t count, PortDevice& device);
    // Releases the range that starts at base; false when none does.
    bool unmap(uint32_t base);
    bool is_mapped(uint32_t port) const;

    // The untraced accesses to the last range are here, where the HAL
    // routines inline them: each is a device call, its count and its cycle
    // on the clock. Any other port, and every access while tracing (the last
    // range then holds no port), goes the *_elsewhere way out of line.
    uint8_t read8(uint32_t port)
    {
        const Range* r = last_;
        if (port - r->base >= r->count) {
            return read8_elsewhere(port);
        }
        uint8_t v = r->device->read8(port - r->base);
        counts_.accesses8++;
        after(cost8_);
        return v;
    }
    void write8(uint32_t port, uint8_t value)
    {
        const Range* r = last_;
        if (port - r->base >= r->count) {
            write8_elsewhere(port, value);
            return;
        }
        r->device->write8(port - r->base, value);
        counts_.accesses8++;
        after(cost8_);
    }
    uint16_t read16(uint32_t port)
    {
        const Range* r = last_;
        if (port - r->base >= r->count) {
            return read16_elsewhere(port);
        }
        uint16_t v = r->device->read16(port - r->base);
        counts_.accesses16++;
        after(cost16_);
        return v;
    }
    // A word into the last range's open store window is stored here with
    // no device call; any other word write goes to the device out of line
    // (the window takes nearly all of them).
    void write16(uint32_t port, uint16_t value)
    {
        WordStoreWindow* w = window_;
        if (port == window_port_ && w->words != 0) {
#ifndef NDEBUG
            last_->device->verify_word_store();
#endif
            w->store(value);
            counts_.accesses16++;
            after(cost16_);
            return;
        }
        write16_device(port, value);
    }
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
    // look at otherwise. While the hook has something to look at the bus
    // holds the clock's horizon (the lines hold it as they change), so an
    // access that fires nothing and has nothing for the hook is one compare.
    void watch_lines(InterruptLines* lines);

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
        WordStoreWindow* window;  // nullptr: none
    };
    // The range the inline accesses try first, and its store window.
    void take_last(const Range* r) const
    {
        last_ = r;
        window_ = r->window != nullptr ? r->window : &no_window_;
        window_port_ = r->base + window_->offset;
    }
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
    // The accesses the inline ones leave: traced, or to a port outside the
    // last range.
    [[gnu::noinline]] uint8_t read8_elsewhere(uint32_t port);
    [[gnu::noinline]] void write8_elsewhere(uint32_t port, uint8_t value);
    [[gnu::noinline]] uint16_t read16_elsewhere(uint32_t port);
    [[gnu::noinline]] void write16_elsewhere(uint32_t port, uint16_t value);
    [[gnu::noinline]] void write16_device(uint32_t port, uint16_t value);
    void record(const Range* r, uint32_t port, bool write, int width, uint16_t value, PortInfo info);
    // How many units of a string access may go to the device as one run:
    // 1 while tracing or while the hook must see the next access, else the
    // units whose cycles end before the clock's next event.
    uint32_t run_length(uint32_t wanted, Nanoseconds cost) const;
    // Takes a run from the device and charges it as that many accesses; 0
    // when the device left the next unit to a plain read.
    uint32_t take_run(uint32_t port, uint8_t* bytes, uint32_t wanted, int width);
    uint8_t read8_traced(uint32_t port);
    void write8_traced(uint32_t port, uint8_t value);
    uint16_t read16_traced(uint32_t port);
    void write16_traced(uint32_t port, uint16_t value);
    // The clock's one compare covers the events due and the hook: the
    // horizon is held while the hook has something to look at.
    void after(Nanoseconds cost)
    {
        if (!clock_.advance_quietly(cost)) {
            after_slow(cost);
        }
    }
    // Fires what falls due, then runs the hook if it has something to look at.
    [[gnu::noinline]] void after_slow(Nanoseconds cost);
    bool hook_must_look() const { return *look_at_ != seen_changes_; }
    void run_hook();
    void aim_look();
    [[noreturn, gnu::cold, gnu::noinline]] static void no_machine();

    VirtualClock& clock_;
    std::vector<Range> ranges_;
    static constexpr Range kNoRange{0, 0, nullptr, nullptr};
    mutable const Range* last_ = &kNoRange;
    // Stays closed: for ranges with no window.
    mutable WordStoreWindow no_window_;
    mutable WordStoreWindow* window_ = &no_window_;
    mutable uint32_t window_port_ = 0;
    Nanoseconds cost8_ = 750;
    Nanoseconds cost16_ = 375;
    bool tracing_ = false;
    std::vector<TraceRecord> trace_;
    std::function<void()> hook_;
    InterruptLines* watched_ = nullptr;
    static constexpr uint64_t kLookAlways = ~uint64_t(0);
    uint64_t seen_changes_ = kLookAlways;
    uint64_t unwatched_ = 0;
    const uint64_t* look_at_ = &seen_changes_;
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
