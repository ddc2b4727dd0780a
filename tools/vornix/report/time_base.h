// The one time base of a run's outputs: the trace, the timeline, the pcap,
// the JSON and the Perfetto trace all count from the run's start (the
// moment the adapters are up and the traffic may begin; the bring-up before
// it is negative), and stamp a frame when its last bit has crossed the
// wire (when the stations receive it, as a receiving card and tcpdump
// see it). The pcap, which holds absolute times, puts the wall-clock time
// at which the run started at that origin (1970-01-01 with
// --pcap-time-zero, for a file that is the same on every run).
#pragma once

#include <chrono>
#include <cstdint>

#include "host/hal/clock.h"

namespace vornix::report {

struct TimeBase {
    hal::Nanoseconds origin = 0;        // virtual time of the run's start
    hal::Nanoseconds wall_at_origin = 0;  // ns since 1970 at it; 0 for time zero

    static hal::Nanoseconds wall_now()
    {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        return hal::Nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    }
    // The run's start now, with the wall clock's time or 1970.
    static TimeBase starting(hal::Nanoseconds virtual_now, bool time_zero)
    {
        return {virtual_now, time_zero ? 0 : wall_now()};
    }
    // Seconds since the run's start, negative before it.
    double seconds(hal::Nanoseconds at) const { return (double(at) - double(origin)) / double(hal::kSecond); }
};

} // namespace vornix::report
