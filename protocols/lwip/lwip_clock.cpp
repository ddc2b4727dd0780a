#include "protocols/lwip/lwip_clock.h"

#include "lwip/sys.h"

namespace vornix::lwip {

namespace {

const hal::VirtualClock* bound_clock = nullptr;
// lwIP time = offset_ms + the bound clock's milliseconds.
uint32_t offset_ms = 0;
uint32_t frozen_ms = 0;

uint32_t clock_ms(const hal::VirtualClock& clock) { return static_cast<uint32_t>(clock.now() / hal::kMillisecond); }

} // namespace

void bind_clock(const hal::VirtualClock* clock)
{
    frozen_ms = now_ms();
    bound_clock = clock;
    if (clock != nullptr) {
        offset_ms = frozen_ms - clock_ms(*clock);
    }
}

uint32_t now_ms() { return bound_clock != nullptr ? offset_ms + clock_ms(*bound_clock) : frozen_ms; }

hal::Nanoseconds virtual_time_of(uint32_t ms)
{
    if (bound_clock == nullptr) {
        return 0;
    }
    hal::Nanoseconds now = bound_clock->now();
    // Signed distance in lwIP's wrapping milliseconds.
    auto ahead = static_cast<int32_t>(ms - now_ms());
    if (ahead <= 0) {
        return now;
    }
    hal::Nanoseconds ms_start = (now / hal::kMillisecond) * hal::kMillisecond;
    return ms_start + static_cast<hal::Nanoseconds>(ahead) * hal::kMillisecond;
}

} // namespace vornix::lwip

// Replaces the library's wall-clock sys_now: the library calls it through
// its PLT, so the program's definition wins.
extern "C" u32_t sys_now(void) { return vornix::lwip::now_ms(); }
