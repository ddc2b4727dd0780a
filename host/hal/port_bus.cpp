#include "host/hal/port_bus.h"

#include <cstdio>

namespace vornix::hal {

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
    last_ = nullptr;  // the vector may have moved
    return true;
}

bool PortBus::unmap(uint32_t base)
{
    for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
        if (it->base == base) {
            ranges_.erase(it);
            last_ = nullptr;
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
            last_ = &r;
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

void PortBus::after(Nanoseconds cost)
{
    accesses_++;
    clock_.advance(cost);
    run_hook();
}

uint8_t PortBus::read8(uint32_t port)
{
    const Range* r = find(port);
    PortInfo info = (tracing_ && r) ? r->device->describe(port - r->base, false) : PortInfo{};
    uint8_t v = r ? r->device->read8(port - r->base) : 0xFF;
    if (tracing_) {
        record(r, port, false, 8, v, info);
    }
    counts_.accesses8++;
    after(cost8_);
    return v;
}

void PortBus::write8(uint32_t port, uint8_t value)
{
    const Range* r = find(port);
    PortInfo info = (tracing_ && r) ? r->device->describe(port - r->base, true) : PortInfo{};
    if (tracing_) {
        record(r, port, true, 8, value, info);
    }
    if (r) {
        r->device->write8(port - r->base, value);
    }
    counts_.accesses8++;
    after(cost8_);
}

uint16_t PortBus::read16(uint32_t port)
{
    const Range* r = find(port);
    PortInfo info = (tracing_ && r) ? r->device->describe(port - r->base, false) : PortInfo{};
    uint16_t v = r ? r->device->read16(port - r->base) : 0xFFFF;
    if (tracing_) {
        record(r, port, false, 16, v, info);
    }
    counts_.accesses16++;
    after(cost16_);
    return v;
}

void PortBus::write16(uint32_t port, uint16_t value)
{
    const Range* r = find(port);
    PortInfo info = (tracing_ && r) ? r->device->describe(port - r->base, true) : PortInfo{};
    if (tracing_) {
        record(r, port, true, 16, value, info);
    }
    if (r) {
        r->device->write16(port - r->base, value);
    }
    counts_.accesses16++;
    after(cost16_);
}

void PortBus::read_string8(uint32_t port, uint8_t* buffer, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        buffer[i] = read8(port);
    }
}

void PortBus::read_string16(uint32_t port, void* buffer, uint32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; i++) {
        uint16_t v = read16(port);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

void PortBus::stall(uint32_t microseconds)
{
    counts_.stalls++;
    counts_.stall_ns += static_cast<Nanoseconds>(microseconds) * kMicrosecond;
    clock_.advance(static_cast<Nanoseconds>(microseconds) * kMicrosecond);
    run_hook();
}

namespace {
PortBus* g_bus = nullptr;
}

void bind_bus(PortBus* bus) { g_bus = bus; }
PortBus* bound_bus() { return g_bus; }

} // namespace vornix::hal
