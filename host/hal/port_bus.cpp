#include "host/hal/port_bus.h"

#include <cstdio>
#include <cstdlib>

namespace vornix::hal {

namespace {
VirtualClock g_unbound_clock;
} // namespace

PortBus detail::g_unbound_bus{g_unbound_clock, PortBus::Unbound{}};

// Its hook is always due, so a stall reaches after_slow; its last range
// holds no port, so an access goes out of line: both stop there.
PortBus::PortBus(VirtualClock& clock, Unbound) : clock_(clock), quiet_until_(&kHookDue), unbound_(true) {}

void PortBus::no_machine()
{
    std::fprintf(stderr, "HAL: port access with no machine bound\n");
    std::abort();
}

void PortBus::set_after_access_hook(std::function<void()> hook)
{
    if (watched_ != nullptr) {
        watched_->notify_on_change(nullptr);
    }
    hook_ = std::move(hook);
    watched_ = nullptr;
    aim_hook();
}

void PortBus::watch_lines(InterruptLines* lines)
{
    if (watched_ != nullptr && watched_ != lines) {
        watched_->notify_on_change(nullptr);
    }
    watched_ = lines;
    aim_hook();
}

// With no hook nothing is due; with a hook and no lines watched it always
// is; with lines watched it is when they have changed since the hook last
// ran (or one is sampled), and from then on the lines say when they change.
void PortBus::aim_hook()
{
    if (watched_ != nullptr) {
        watched_->notify_on_change(hook_ ? this : nullptr);
    }
    if (!hook_) {
        set_hook_due(false);
    } else if (watched_ == nullptr) {
        set_hook_due(true);
    } else {
        set_hook_due(watched_->any_sampled() || watched_->changes() != seen_changes_);
    }
}

void PortBus::after_slow(Nanoseconds cost)
{
    if (unbound_) {
        no_machine();
    }
    clock_.advance_to(clock_.now() + cost);
    if (hook_due()) {
        run_hook();
    }
}

// What the hook does may move a watched line again, which makes it due
// again after the next access.
void PortBus::run_hook()
{
    if (watched_ == nullptr) {
        set_hook_due(true);
    } else {
        // While a line is sampled the hook looks every time: nothing the
        // lines count can match kLookAlways.
        seen_changes_ = watched_->any_sampled() ? kLookAlways : watched_->changes();
        set_hook_due(watched_->any_sampled());
    }
    hook_();
}

std::string format_trace_record(const TraceRecord& r)
{
    char line[160];
    char page[16] = "-";
    if (r.page >= 0) {
        std::snprintf(page, sizeof page, "p%d", r.page);
    }
    std::snprintf(line, sizeof line, "%12.3f us  %04x +%02x %-3s %s%-2d %-7s 0x%0*x", r.time / 1000.0, r.port,
                  r.offset, page, r.write ? "W" : "R", r.width, r.mnemonic, r.width == 16 ? 4 : 2, r.value);
    return line;
}

bool PortBus::map(uint32_t base, uint32_t count, PortDevice& device)
{
    if (count == 0) {
        return false;
    }
    for (const Range& r : ranges_) {
        if (base < r.base + r.count && r.base < base + count) {
            return false;
        }
    }
    ranges_.push_back({base, count, &device});
    take_last(&kNoRange);  // the vector may have moved
    return true;
}

bool PortBus::unmap(uint32_t base)
{
    for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
        if (it->base == base) {
            ranges_.erase(it);
            take_last(&kNoRange);
            return true;
        }
    }
    return false;
}

bool PortBus::is_mapped(uint32_t port) const { return find(port) != nullptr; }

const PortBus::Range* PortBus::find_range(uint32_t port) const
{
    for (const Range& r : ranges_) {
        if (port >= r.base && port < r.base + r.count) {
            // While tracing the inline accesses must find no last range.
            if (!tracing_) {
                take_last(&r);
            }
            return &r;
        }
    }
    return nullptr;
}

void PortBus::record(const Range* r, uint32_t port, bool write, int width, uint16_t value, PortInfo info)
{
    trace_.push_back({clock_.now(), port, r ? port - r->base : port, info.page, write, width, value,
                      info.mnemonic ? info.mnemonic : ""});
}

template <typename Unit, bool kWrite>
Unit PortBus::access_elsewhere(uint32_t port, Unit value)
{
    if (unbound_) [[unlikely]] {
        no_machine();
    }
    const Range* r = find_range(port);
    uint32_t offset = r != nullptr ? port - r->base : port;
    constexpr int kWidth = 8 * sizeof(Unit);
    // Described before the access is made, so the page is the one it uses.
    PortInfo info = tracing_ && r != nullptr ? r->device->describe(offset, kWrite) : PortInfo{};
    if (kWrite && tracing_) {
        record(r, port, true, kWidth, value, info);
    }
    Unit v = r != nullptr ? device_access<Unit, kWrite>(*r->device, offset, value) : static_cast<Unit>(~Unit(0));
    if (!kWrite && tracing_) {
        record(r, port, false, kWidth, v, info);
    }
    charge<Unit>(1);
    return v;
}

template uint8_t PortBus::access_elsewhere<uint8_t, false>(uint32_t, uint8_t);
template uint8_t PortBus::access_elsewhere<uint8_t, true>(uint32_t, uint8_t);
template uint16_t PortBus::access_elsewhere<uint16_t, false>(uint32_t, uint16_t);
template uint16_t PortBus::access_elsewhere<uint16_t, true>(uint32_t, uint16_t);

uint32_t PortBus::run_length(uint32_t wanted, Nanoseconds cost) const
{
    if (tracing_ || wanted < 2) {
        return 1;
    }
    if (hook_due()) {  // the hook must see the next access
        return 1;
    }
    Nanoseconds now = clock_.now();
    Nanoseconds horizon = clock_.horizon();
    if (horizon <= now) {
        return 1;
    }
    if (cost == 0) {
        return wanted;
    }
    // Unit k's cycle ends at now + (k + 1) * cost; all but the last must
    // end before the horizon.
    Nanoseconds quiet = (horizon - now - 1) / cost;
    return quiet + 1 < wanted ? static_cast<uint32_t>(quiet + 1) : wanted;
}

template <typename Unit>
uint32_t PortBus::take_run(uint32_t port, uint8_t* bytes, uint32_t wanted)
{
    constexpr int kWidth = 8 * sizeof(Unit);
    uint32_t run = run_length(wanted, kWidth == 16 ? cost16_ : cost8_);
    if (run < 2) {
        return 0;
    }
    const Range* r = find(port);
    if (r == nullptr) {
        return 0;
    }
    uint32_t done = r->device->read_run(port - r->base, bytes, run, kWidth);
    if (done > 0) {
        // Every unit but the last ends before the next event: nothing fires
        // and the hook is not due until the last one.
        charge<Unit>(done);
    }
    return done;
}

void PortBus::read_string8(uint32_t port, uint8_t* buffer, uint32_t count)
{
    uint32_t i = 0;
    while (i < count) {
        uint32_t done = take_run<uint8_t>(port, buffer + i, count - i);
        if (done > 0) {
            i += done;
            continue;
        }
        buffer[i] = read8(port);
        i++;
    }
}

void PortBus::read_string16(uint32_t port, void* buffer, uint32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t i = 0;
    while (i < count) {
        uint32_t done = take_run<uint16_t>(port, bytes + 2 * i, count - i);
        if (done > 0) {
            i += done;
            continue;
        }
        uint16_t v = read16(port);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        i++;
    }
}

} // namespace vornix::hal
