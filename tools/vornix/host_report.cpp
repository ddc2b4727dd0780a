/*
 * Gathers the figures of one host run into a single JSON document. host_json starts from
 * report::document, copies the plain settings and results, then turns each counter block into an
 * object of its own. What the port and the host dropped is collected by cause in the losses
 * section. The driver's own statistics go through driver_json, which leaves out those without a
 * value. Nothing is kept between calls, and the run itself is only read.
 */
#include "tools/vornix/host_report.h"

namespace vornix::tool {

namespace {

using report::Json;
using report::LossCause;

// A statistic without a value leaves its key out instead of showing 0, so a reader can tell a
// counter that was not obtained from one that stayed at zero. With xmit_ok at 12 and rcv_error
// unset, the object holds xmit_ok and no rcv_error.
Json driver_json(const lwip::AdapterStatistics& s)
{
    Json j = Json::object();
    auto put = [&j](const char* key, const std::optional<uint32_t>& v) {
        if (v) {
            j[key] = *v;
        }
    };
    put("xmit_ok", s.xmit_ok);
    put("rcv_ok", s.rcv_ok);
    put("xmit_error", s.xmit_error);
    put("rcv_error", s.rcv_error);
    put("rcv_no_buffer", s.rcv_no_buffer);
    put("rcv_error_alignment", s.rcv_alignment);
    put("xmit_one_collision", s.one_collision);
    put("xmit_more_collisions", s.more_collisions);
    return j;
}

} // namespace

Json host_json(const HostRun& r)
{
    Json j = report::document("host");
    j["ip"] = r.ip;
    j["device"] = r.device;
    j["station"] = r.station;
    j["io_base"] = r.io_base;
    j["irq"] = r.irq;
    j["byte_wide"] = r.byte_wide;
    j["ran_seconds"] = r.ran_seconds;
    j["halted"] = r.halted;
    j["driver"] = driver_json(r.statistics);
    // host, services, port and segment are read without a test, so the caller must set all four in
    // HostRun, where they default to null; ping and echo may stay null.
    const lwip::HostCounters& h = *r.host;
    j["host"] = {{"frames_in", h.frames_in},     {"bytes_in", h.bytes_in},       {"transfers", h.transfers},
                 {"rx_waited", h.rx_waited},     {"frames_out", h.frames_out},   {"bytes_out", h.bytes_out},
                 {"chained_out", h.chained_out}, {"sent_ok", h.sent_ok},         {"sent_failed", h.sent_failed},
                 {"resets", h.resets}};
    const lwip::ServiceCounters& s = *r.services;
    j["services"] = {{"connections", s.connections},     {"http_requests", s.http_requests},
                     {"http_body_bytes", s.http_body_bytes}, {"http_errors", s.http_errors},
                     {"echoed_bytes", s.echoed_bytes},   {"discarded_bytes", s.discarded_bytes}};
    const net::PortCounters& p = *r.port;
    j["port"] = {{"frames_in", p.frames_in},   {"bytes_in", p.bytes_in},   {"padded_in", p.padded_in},
                 {"read_errors", p.read_errors}, {"frames_out", p.frames_out}, {"bytes_out", p.bytes_out},
                 {"write_errors", p.write_errors}};
    const net::Segment::Stats& w = *r.segment;
    j["cpu"] = r.cpu;
    j["segment"] = {{"frames", w.frames},           {"bytes", w.bytes},         {"collisions", w.collisions},
                    {"late_collisions", w.late_collisions}, {"excessive", w.excessive}, {"deferrals", w.deferrals},
                    {"cut_short", w.aborted}};
    // sent_failed stands here as well as in the host object, so adding up both sections would
    // count those sends twice.
    report::Losses losses = {{LossCause::PortTooShort, p.dropped_short},
                             {LossCause::PortTooLong, p.dropped_long},
                             {LossCause::PortQueueFull, p.dropped_queue_full},
                             {LossCause::PortOutsideRefused, p.dropped_out},
                             {LossCause::HostReceiveDropped, h.rx_dropped},
                             {LossCause::HostSendDropped, h.tx_dropped},
                             {LossCause::HostReassembly, h.reassembly_dropped},
                             {LossCause::SendFailed, h.sent_failed}};
    j["losses"] = report::losses_json(losses);
    if (r.ping != nullptr) {
        j["ping"] = {{"sent", r.ping->sent()}, {"received", r.ping->received()}, {"corrupt", r.ping->corrupt()}};
    }
    if (r.echo != nullptr) {
        j["echo"] = {{"bytes_sent", r.echo->bytes_sent()},
                     {"bytes_checked", r.echo->bytes_checked()},
                     {"ok", r.echo->ok() ? 1 : 0}};
    }
    j["error_log"] = report::lines_json(r.error_log);
    j["problems"] = report::lines_json(r.problems);
    j["passed"] = r.passed;
    return j;
}

} // namespace vornix::tool
