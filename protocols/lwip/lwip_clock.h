// lwIP's clock (sys_now) is the machine's virtual clock. Debian's lwIP is one
// stack per process while a process may run many machines one after another
// (tests), each clock starting at zero: the milliseconds lwIP sees continue
// from where the previous machine left them, so its timers never see time
// run backwards.
#pragma once

#include <cstdint>

#include "host/hal/clock.h"

namespace vornix::lwip {

// lwIP time from now on follows `clock`; null freezes it at its last value.
void bind_clock(const hal::VirtualClock* clock);
// What sys_now() returns.
uint32_t now_ms();
// The virtual time at which lwIP time reaches `ms` (not before now).
hal::Nanoseconds virtual_time_of(uint32_t ms);

} // namespace vornix::lwip
