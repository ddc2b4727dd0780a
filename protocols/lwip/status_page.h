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
std::string status_page(Host& host, const Services* services, double uptime_s);

} // namespace vornix::lwip
