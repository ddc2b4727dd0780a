// vornix host's summary as a report document (tools/vornix/report/), built
// from what the host prints when it stops.
#pragma once

#include <string>

#include "host/net/port_station.h"
#include "host/net/segment.h"
#include "protocols/lwip/clients.h"
#include "protocols/lwip/lwip_host.h"
#include "protocols/lwip/services.h"
#include "tools/vornix/report/json_report.h"

namespace vornix::tool {

struct HostRun {
    std::string ip;      // ADDR/LEN
    std::string device;  // the TAP's name or the VDE switch
    std::string station;
    unsigned io_base = 0;
    unsigned irq = 0;
    bool byte_wide = false;
    double ran_seconds = 0;
    bool halted = false;
    lwip::AdapterStatistics statistics;
    const lwip::HostCounters* host = nullptr;
    const lwip::ServiceCounters* services = nullptr;
    const net::PortCounters* port = nullptr;
    const net::Segment::Stats* segment = nullptr;
    const lwip::PingClient* ping = nullptr;  // when it ran
    const lwip::EchoClient* echo = nullptr;
    std::string error_log;                   // one entry per line
    std::string problems;
    bool passed = false;
    report::Json cpu;  // the processor's load and latency while it served
};

report::Json host_json(const HostRun& run);

} // namespace vornix::tool
