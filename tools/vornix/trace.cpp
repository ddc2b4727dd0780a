// vornix trace: the port accesses of an adapter's bring-up, for people.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "host/hal/port_bus.h"
#include "host/machine/machine.h"
#include "protocols/traffic_endpoint.h"
#include "tools/vornix/command_registry.h"
#include "tools/vornix/commands.h"
#include "tools/vornix/number_option.h"

namespace vornix::tool {

// Returns 1 if the adapter fails to come up, and also if the machine reports problems after a full
// trace was printed; otherwise 0.
int run_trace(const TraceOptions& o)
{
    // The endpoint outlives the machine, which unbinds it when it halts.
    protocols::TrafficConfig config;
    config.frames = o.with_frame ? 1 : 0;
    config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    protocols::TrafficEndpoint endpoint(config);
    machine::Machine m;
    machine::AdapterSpec fitting;
    fitting.board.slot_16bit = !o.byte_wide;
    size_t i = m.add_adapter(fitting);
    // Switched on before the driver loads, so the trace includes its first port access.
    m.bus().set_trace(true);
    // Initialization is attempted only if loading succeeded.
    if (m.load_driver() != STATUS_SUCCESS || m.initialize(i) != NDIS_STATUS_SUCCESS) {
        std::fprintf(stderr, "vornix trace: the adapter did not come up\n%s%s", m.adapter(i).error_log().format().c_str(),
                     m.problems().c_str());
        return 1;
    }
    if (o.with_frame) {
        ndis::Binding* b = m.wrapper().bind(m.adapter(i), endpoint);
        endpoint.attach(*b);
        // An NDIS binding is given no received packets until its filter is set, so this precedes
        // all traffic.
        b->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
        endpoint.start();
        // Letting the endpoint's own send settle first keeps its accesses ahead of those for the
        // peer's frame.
        m.run_until_idle(hal::kSecond);
        // A frame from elsewhere on the segment, for the receive path.
        auto peer = m.segment().attach("peer", {});
        auto frame = protocols::build_traffic_frame(m.board(i).config().station_address, {2, 0, 0, 0, 0, 9},
                                                    {9, 0}, 100);
        m.segment().transmit(peer, frame);
        m.run_until_idle(hal::kSecond);
    }
    size_t n = 0;
    for (const hal::TraceRecord& r : m.bus().trace()) {
        // A limit of 0 skips the count entirely. With a limit of 3, n is 0, 1 and 2 for the
        // printed records and the fourth ends the loop; the total below still counts the whole
        // trace.
        if (o.limit != 0 && n++ >= o.limit) {
            break;
        }
        std::printf("%s\n", hal::format_trace_record(r).c_str());
    }
    std::printf("%zu port accesses, %.3f ms virtual\n", m.bus().trace().size(), double(m.clock().now()) / 1e6);
    return m.problems().empty() ? 0 : 1;
}

namespace {

// The options are shared with the returned callback because parsing fills them in after this
// function has returned. The callback gives -1 when another subcommand was chosen, which sets that
// case apart from the 0 and 1 of run_trace().
const Registration trace_command("trace", [](CLI::App& app) -> std::function<int()> {
    auto options = std::make_shared<TraceOptions>();
    CLI::App* cmd = app.add_subcommand(
        "trace", "Brings one adapter up (driver entry, initialize) and prints every port access it made: "
                 "time, port, offset, register page, direction, width, value and register name.");
    cmd->add_flag("--byte-wide", options->byte_wide, "Board in an 8-bit slot");
    add_number_option(*cmd, "--limit", options->limit, "Print at most this many accesses, 0 for all", 0, UINT64_MAX);
    cmd->add_flag("--frame", options->with_frame, "Also send one frame and receive one");
    return [cmd, options]() { return cmd->parsed() ? run_trace(*options) : -1; };
});

} // namespace

} // namespace vornix::tool
