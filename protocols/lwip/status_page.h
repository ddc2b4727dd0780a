// The host's state as a few lines of text: `GET /` serves it, `vornix host`
// prints it when it stops.
#pragma once

#include <string>

#include "protocols/lwip/lwip_host.h"
#include "protocols/lwip/services.h"

namespace vornix::lwip {

// The adapter's counters as read through query requests, one line.
std::string format_adapter_statistics(const AdapterStatistics& s);
// One line of the host's frames and bytes each way and its drops.
std::string format_host_counters(const HostCounters& c);
// `GET /cpu`: "486dx2-66: interrupt_ns 1, deferred_ns 2, handlers_ns 3,
// protocols_ns 4, idle_ns 5", the processor's virtual time by kind so far.
std::string processor_page();
std::string status_page(Host& host, const Services* services, double uptime_s);

} // namespace vornix::lwip
