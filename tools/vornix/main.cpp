// vornix: runs the Vornix miniport driver on a simulated PC with simulated
// boards and a simulated 10 Mbit/s segment.
#include <CLI/CLI.hpp>

#include "tools/vornix/commands.h"

int main(int argc, char** argv)
{
    CLI::App app{"Runs the Vornix NDIS 3.0 miniport driver on simulated DP8390 boards, a simulated "
                 "ISA bus and a simulated 10 Mbit/s Ethernet segment, all in virtual time."};
    app.set_version_flag("--version", "vornix 0.1");
    app.require_subcommand(1);

    vornix::tool::DemoOptions demo;
    CLI::App* demo_cmd = app.add_subcommand(
        "demo", "Two adapters on one segment exchange a stream of frames in both directions through the "
                "whole stack; every delivered byte is checked. Exits 1 on any corruption or rule violation.");
    demo_cmd->add_option("-n,--frames", demo.frames, "Frames sent in each direction")->capture_default_str()
        ->check(CLI::Range(uint64_t(1), uint64_t(10000000)));
    demo_cmd->add_flag("--byte-wide", demo.byte_wide, "Boards in 8-bit slots (byte-wide data port)");
    demo_cmd->add_option("--pcap", demo.pcap, "Write the segment's traffic to this pcap file");
    demo_cmd->add_option("--seed", demo.seed, "Seed of the frame sizes and contents")->capture_default_str();
    demo_cmd->add_flag("-q,--quiet", demo.quiet, "Print only the verdict");

    vornix::tool::TraceOptions trace;
    CLI::App* trace_cmd = app.add_subcommand(
        "trace", "Brings one adapter up (driver entry, initialize) and prints every port access it made: "
                 "time, port, offset, register page, direction, width, value and register name.");
    trace_cmd->add_flag("--byte-wide", trace.byte_wide, "Board in an 8-bit slot");
    trace_cmd->add_option("--limit", trace.limit, "Print at most this many accesses (0: all)")->capture_default_str();
    trace_cmd->add_flag("--frame", trace.with_frame, "Also send one frame and receive one");

    CLI11_PARSE(app, argc, argv);
    if (demo_cmd->parsed()) {
        return vornix::tool::run_demo(demo);
    }
    return vornix::tool::run_trace(trace);
}
