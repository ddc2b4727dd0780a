#include "host/hal/port_bus.h"

#include <cstdio>
#include <cstdlib>

namespace vornix::hal {

namespace {
VirtualClock g_unbound_clock;
} // namespace

PortBus detail::g_unbound_bus{g_unbound_clock, PortBus::Unbound{}};

// Its clock's horizon stays held, so a stall reaches after_slow; its last
// range holds no port, so an access goes the *_elsewhere way: both stop there.
PortBus::PortBus(VirtualClock& clock, Unbound) : clock_(clock), unbound_(true) { clock_.hold_horizon(); }

void PortBus::no_machine()
{
    std::fprintf(stderr, "HAL: port access with no machine bound\n");
    std::abort();
}

void PortBus::set_after_access_hook(std::function<void()> hook)
{
    if (watched_ != nullptr) {
        watched_->hold_on_change(nullptr);
    }
    hook_ = std::move(hook);
    watched_ = nullptr;
    aim_look();
}

void PortBus::watch_lines(InterruptLines* lines)
{
    if (watched_ != nullptr && watched_ != lines) {
        watched_->hold_on_change(nullptr);
    }
    watched_ = lines;
    aim_look();
}

// Where the hook looks: with no hook, at seen_changes_ itself (always
// equal: never runs); with a hook and no lines watched, at a value made to
// differ from seen_changes_ (which only a watched run changes: always
// runs); with lines watched, at their change count, and the lines hold the
// clock's horizon whenever they change.
void PortBus::aim_look()
{
    if (!hook_) {
        look_at_ = &seen_changes_;
    } else if (watched_ == nullptr) {
        unwatched_ = ~seen_changes_;
        look_at_ = &unwatched_;
    } else {
        look_at_ = watched_->changes_address();
    }
    if (watched_ != nullptr) {
        watched_->hold_on_change(hook_ ? &clock_ : nullptr);
    }
    if (hook_must_look()) {
        clock_.hold_horizon();
    } else {
        clock_.release_horizon();
    }
}

void PortBus::after_slow(Nanoseconds cost)
{
    if (unbound_) {
        no_machine();
    }
    clock_.advance_to(clock_.now() + cost);
    run_hook();
}

// The hook runs when the count it looks at has moved since it last ran;
// once it has nothing more to look at the horizon is let go.
void PortBus::run_hook()
{
    if (hook_must_look()) {
        if (watched_ != nullptr) {
            // While a line is sampled the hook looks every time: nothing
            // the lines count can match this.
            seen_changes_ = watched_->any_sampled() ? kLookAlways : watched_->changes();
        }
        hook_();
    }
    if (!hook_must_look()) {
        clock_.release_horizon();
    }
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
    ranges_.push_back({base, count, &device, device.word_store_window()});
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

uint8_t PortBus::read8_elsewhere(uint32_t port)
{
    if (unbound_) [[unlikely]] {
        no_machine();
    }
    if (tracing_) {
        return read8_traced(port);
    }
    const Range* r = find_range(port);
    uint8_t v = r ? r->device->read8(port - r->base) : 0xFF;
    counts_.accesses8++;
    after(cost8_);
    return v;
}

void PortBus::write8_elsewhere(uint32_t port, uint8_t value)
{
    if (unbound_) [[unlikely]] {
        no_machine();
    }
    if (tracing_) {
        write8_traced(port, value);
        return;
    }
    if (const Range* r = find_range(port)) {
        r->device->write8(port - r->base, value);
    }
    counts_.accesses8++;
    after(cost8_);
}

uint16_t PortBus::read16_elsewhere(uint32_t port)
{
    if (unbound_) [[unlikely]] {
        no_machine();
    }
    if (tracing_) {
        return read16_traced(port);
    }
    const Range* r = find_range(port);
    uint16_t v = r ? r->device->read16(port - r->base) : 0xFFFF;
    counts_.accesses16++;
    after(cost16_);
    return v;
}

void PortBus::write16_device(uint32_t port, uint16_t value)
{
    const Range* r = last_;
    if (port - r->base >= r->count) {
        write16_elsewhere(port, value);
        return;
    }
    r->device->write16(port - r->base, value);
    counts_.accesses16++;
    after(cost16_);
}

void PortBus::write16_elsewhere(uint32_t port, uint16_t value)
{
    if (unbound_) [[unlikely]] {
        no_machine();
    }
    if (tracing_) {
        write16_traced(port, value);
        return;
    }
    if (const Range* r = find_range(port)) {
        r->device->write16(port - r->base, value);
    }
    counts_.accesses16++;
    after(cost16_);
}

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

uint8_t PortBus::read8_traced(uint32_t port)
{
    const Range* r = find(port);
    PortInfo info = r ? r->device->describe(port - r->base, false) : PortInfo{};
    uint8_t v = r ? r->device->read8(port - r->base) : 0xFF;
    record(r, port, false, 8, v, info);
    counts_.accesses8++;
    after(cost8_);
    return v;
}

void PortBus::write8_traced(uint32_t port, uint8_t value)
{
    const Range* r = find(port);
    PortInfo info = r ? r->device->describe(port - r->base, true) : PortInfo{};
    record(r, port, true, 8, value, info);
    if (r) {
        r->device->write8(port - r->base, value);
    }
    counts_.accesses8++;
    after(cost8_);
}

uint16_t PortBus::read16_traced(uint32_t port)
{
    const Range* r = find(port);
    PortInfo info = r ? r->device->describe(port - r->base, false) : PortInfo{};
    uint16_t v = r ? r->device->read16(port - r->base) : 0xFFFF;
    record(r, port, false, 16, v, info);
    counts_.accesses16++;
    after(cost16_);
    return v;
}

void PortBus::write16_traced(uint32_t port, uint16_t value)
{
    const Range* r = find(port);
    PortInfo info = r ? r->device->describe(port - r->base, true) : PortInfo{};
    record(r, port, true, 16, value, info);
    if (r) {
        r->device->write16(port - r->base, value);
    }
    counts_.accesses16++;
    after(cost16_);
}

uint32_t PortBus::run_length(uint32_t wanted, Nanoseconds cost) const
{
    if (tracing_ || wanted < 2) {
        return 1;
    }
    if (hook_must_look()) {  // the hook must see the next access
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

uint32_t PortBus::take_run(uint32_t port, uint8_t* bytes, uint32_t wanted, int width)
{
    Nanoseconds cost = width == 16 ? cost16_ : cost8_;
    uint32_t run = run_length(wanted, cost);
    if (run < 2) {
        return 0;
    }
    const Range* r = find(port);
    if (r == nullptr) {
        return 0;
    }
    uint32_t done = r->device->read_run(port - r->base, bytes, run, width);
    if (done == 0) {
        return 0;
    }
    (width == 16 ? counts_.accesses16 : counts_.accesses8) += done;
    // Every unit but the last ends before the next event: nothing fires and
    // the hook has nothing to look at until the last one.
    clock_.advance((done - 1) * cost);
    after(cost);
    return done;
}

void PortBus::read_string8(uint32_t port, uint8_t* buffer, uint32_t count)
{
    uint32_t i = 0;
    while (i < count) {
        uint32_t done = take_run(port, buffer + i, count - i, 8);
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
        uint32_t done = take_run(port, bytes + 2 * i, count - i, 16);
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
