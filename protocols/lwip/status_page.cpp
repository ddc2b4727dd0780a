/*
 * Turns the counters of the adapter, the host, the services and the processor into plain text.
 * status_page puts a head line before the lines of the two format functions and adds the services'
 * totals when it is given any; processor_page makes a page of its own. Nothing is kept between
 * calls, so a page shows the values read while it was built.
 */
#include "protocols/lwip/status_page.h"

#include <cstdio>

#include "host/cpu/processor.h"
#include "host/wire/mac_address.h"

namespace vornix::lwip {

namespace {

// A counter without a value prints as "?", which keeps it apart from a count of 0.
std::string value(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string("?"); }

} // namespace

std::string format_adapter_statistics(const AdapterStatistics& s)
{
    return "XmitOk " + value(s.xmit_ok) + "  RcvOk " + value(s.rcv_ok) + "  XmitError " + value(s.xmit_error) +
           "  RcvError " + value(s.rcv_error) + "  RcvNoBuffer " + value(s.rcv_no_buffer) + "  alignment " +
           value(s.rcv_alignment) + "  collisions " + value(s.one_collision) + " single, " +
           value(s.more_collisions) + " multiple";
}

std::string format_host_counters(const HostCounters& c)
{
    char text[400];
    // The arguments must keep the order of the format, and the casts make them fit %llu. A longer
    // line is cut at 399 characters plus the terminator.
    std::snprintf(text, sizeof text,
                  "in %llu frames %llu bytes (%llu transfers, %llu dropped, %llu datagrams in more fragments "
                  "than reassembly holds); out %llu frames %llu bytes (%llu chained, %llu failed, %llu dropped); "
                  "resets %llu",
                  (unsigned long long)c.frames_in, (unsigned long long)c.bytes_in, (unsigned long long)c.transfers,
                  (unsigned long long)c.rx_dropped, (unsigned long long)c.reassembly_dropped,
                  (unsigned long long)c.frames_out, (unsigned long long)c.bytes_out,
                  (unsigned long long)c.chained_out, (unsigned long long)c.sent_failed,
                  (unsigned long long)c.tx_dropped, (unsigned long long)c.resets);
    return text;
}

std::string status_page(Host& host, const Services* services, double uptime_s)
{
    char head[200];
    // The strings behind both c_str() calls are temporaries that live to the end of this
    // statement, long enough for snprintf.
    std::snprintf(head, sizeof head, "vornix lwIP host %s/%u, station %s, up %.1f s\n",
                  format_ip4(host.address().address).c_str(), host.address().prefix_length,
                  wire::format_mac(host.station_address()).c_str(), uptime_s);
    std::string page = head;
    page += "adapter  " + format_adapter_statistics(host.adapter_statistics()) + "\n";
    page += "host     " + format_host_counters(host.counters()) + "\n";
    if (services != nullptr) {
        const ServiceCounters& s = services->counters();
        page += "services " + std::to_string(s.connections) + " connections, " + std::to_string(s.http_requests) +
                " HTTP requests, " + std::to_string(s.http_body_bytes) + " body bytes, " +
                std::to_string(s.echoed_bytes) + " echoed, " + std::to_string(s.discarded_bytes) + " discarded\n";
    }
    return page;
}

// Virtual time by kind since the machine started, for a client to take the
// load over a stretch of its own (bench/tcp_goodput.sh does).
std::string processor_page()
{
    const cpu::Processor* p = cpu::bound_processor();
    if (p == nullptr) {
        return "no processor\n";
    }
    std::string page = p->profile().name;
    // Read once before the loop, so that the kinds on a page come from one reading. The first kind
    // follows the name after ": ", later ones after ", ".
    cpu::Load load = p->load();
    for (size_t k = 0; k < cpu::kKinds; k++) {
        page += std::string(k == 0 ? ": " : ", ") + cpu::kind_name(cpu::Kind(k)) + "_ns " + std::to_string(load.ns[k]);
    }
    return page + "\n";
}

} // namespace vornix::lwip
