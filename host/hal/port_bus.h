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

    // Claims [base, base + count) for a device; false when it overlaps.
    bool map(uint32_t base, uint32_t count, PortDevice& device);
    // Releases the range that starts at base; false when none does.
    bool unmap(uint32_t base);
    bool is_mapped(uint32_t port) const;

    uint8_t read8(uint32_t port);
    void write8(uint32_t port, uint8_t value);
    uint16_t read16(uint32_t port);
    void write16(uint32_t port, uint16_t value);
    void read_string8(uint32_t port, uint8_t* buffer, uint32_t count);
    // buffer may be odd-aligned: cells are stored byte-wise, little-endian.
    void read_string16(uint32_t port, void* buffer, uint32_t count);
    void stall(uint32_t microseconds);

    // Bus cycle costs; defaults are an 8 MHz ISA bus with standard wait states.
    void set_cycle_costs(Nanoseconds cost8, Nanoseconds cost16) { cost8_ = cost8; cost16_ = cost16; }
    Nanoseconds cost8() const { return cost8_; }
    Nanoseconds cost16() const { return cost16_; }

    void set_trace(bool on) { tracing_ = on; }
    bool tracing() const { return tracing_; }
    const std::vector<TraceRecord>& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }

    // Called after every access (each element of a string access) and stall.
    // A new hook runs after every access again, lines unwatched.
    void set_after_access_hook(std::function<void()> hook)
    {
        hook_ = std::move(hook);
        watched_ = nullptr;
    }
    // With lines watched the hook runs only when one of them has moved since
    // it last ran (or one is sampled): the interrupt object has nothing to
    // look at otherwise.
    void watch_lines(const InterruptLines* lines) { watched_ = lines; }

    uint64_t access_count() const { return accesses_; }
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
        // Accesses come in runs to one device: try the last one first.
        if (last_ != nullptr && port - last_->base < last_->count) {
            return last_;
        }
        return find_range(port);
    }
    const Range* find_range(uint32_t port) const;
    void record(const Range* r, uint32_t port, bool write, int width, uint16_t value, PortInfo info);
    void after(Nanoseconds cost);
    void run_hook()
    {
        if (!hook_) {
            return;
        }
        if (watched_ != nullptr && !watched_->any_sampled()) {
            if (watched_->changes() == seen_changes_) {
                return;
            }
            seen_changes_ = watched_->changes();
        }
        hook_();
    }

    VirtualClock& clock_;
    std::vector<Range> ranges_;
    mutable const Range* last_ = nullptr;
    Nanoseconds cost8_ = 750;
    Nanoseconds cost16_ = 375;
    bool tracing_ = false;
    std::vector<TraceRecord> trace_;
    std::function<void()> hook_;
    const InterruptLines* watched_ = nullptr;
    uint64_t seen_changes_ = ~uint64_t(0);
    uint64_t accesses_ = 0;
    Counts counts_;
};

// The bus that the HAL port routines (READ_PORT_UCHAR and the rest) and
// KeStallExecutionProcessor reach. One machine binds its bus while it runs.
void bind_bus(PortBus* bus);
PortBus* bound_bus();

} // namespace vornix::hal
