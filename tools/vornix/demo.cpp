// vornix demo: the standard two-station exchange, with a summary a person
// can read and a verdict a script can test.
#include <chrono>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "protocols/exchange.h"
#include "tools/vornix/command_registry.h"
#include "tools/vornix/commands.h"

namespace vornix::tool {

namespace {

void print_direction(protocols::Exchange& x, size_t from, const char* name)
{
    const auto& sent = x.endpoint(from).stats();
    const auto& got = x.endpoint(1 - from).stats();
    const auto& board = x.machine().board(1 - from).counters();
    std::printf("  %-14s sent %8llu  delivered %8llu  corrupt %llu  lost %llu (missed %llu, in loopback %llu, "
                "ring discarded %llu)\n",
                name, (unsigned long long)sent.sent, (unsigned long long)got.verified,
                (unsigned long long)got.corrupt, (unsigned long long)got.lost,
                (unsigned long long)board.frames_missed, (unsigned long long)board.frames_lost,
                (unsigned long long)(board.frames_received - got.verified));
}

} // namespace

int run_demo(const DemoOptions& o)
{
    protocols::ExchangeConfig config;
    config.frames = o.frames;
    config.byte_wide = o.byte_wide;
    config.seed = o.seed;
    protocols::Exchange x(config);
    if (!x.ready()) {
        std::fprintf(stderr, "vornix demo: the adapters did not come up\n%s", x.machine().problems().c_str());
        return 1;
    }
    std::string error;
    if (!o.pcap.empty() && !x.machine().capture(o.pcap, &error)) {
        std::fprintf(stderr, "vornix demo: cannot write %s: %s\n", o.pcap.c_str(), error.c_str());
        return 2;
    }
    auto wall_start = std::chrono::steady_clock::now();
    hal::Nanoseconds virtual_start = x.machine().clock().now();
    uint64_t accesses_start = x.machine().bus().access_count();
    bool finished = x.run(3600 * hal::kSecond);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    double elapsed = double(x.machine().clock().now() - virtual_start) / hal::kSecond;

    const auto& line = x.machine().segment().stats();
    uint64_t delivered = x.endpoint(0).stats().verified + x.endpoint(1).stats().verified;
    uint64_t corrupt = x.endpoint(0).stats().corrupt + x.endpoint(1).stats().corrupt +
                       x.endpoint(0).stats().out_of_order + x.endpoint(1).stats().out_of_order;
    std::string problems = x.machine().problems();
    bool good = finished && corrupt == 0 && problems.empty();

    if (!o.quiet) {
        std::printf("Vornix demo: two %s adapters, %llu frames each way, sizes 60..1514\n",
                    o.byte_wide ? "8-bit" : "16-bit", (unsigned long long)o.frames);
        print_direction(x, 0, "left -> right");
        print_direction(x, 1, "right -> left");
        std::printf("  driver counters  XmitOk %u / %u   RcvOk %u / %u   missed %u / %u\n",
                    x.query(0, OID_GEN_XMIT_OK), x.query(1, OID_GEN_XMIT_OK), x.query(0, OID_GEN_RCV_OK),
                    x.query(1, OID_GEN_RCV_OK), x.query(0, OID_GEN_RCV_NO_BUFFER), x.query(1, OID_GEN_RCV_NO_BUFFER));
        std::printf("  segment          %llu frames, %llu bytes, line busy %.1f%% of %.3f s virtual\n",
                    (unsigned long long)line.frames, (unsigned long long)line.bytes,
                    elapsed > 0 ? 100.0 * double(line.busy_ns) / (elapsed * hal::kSecond) : 0.0, elapsed);
        std::printf("  delivered        %.0f frames/s virtual; %.1f port accesses per frame\n",
                    elapsed > 0 ? double(delivered) / elapsed : 0.0,
                    delivered ? double(x.machine().bus().access_count() - accesses_start) / double(delivered) : 0.0);
        std::printf("  host speed       %.2f s simulated per real second\n", wall > 0 ? elapsed / wall : 0.0);
        if (!o.pcap.empty()) {
            std::printf("  capture          %s\n", o.pcap.c_str());
        }
        if (!problems.empty()) {
            std::printf("problems:\n%s", problems.c_str());
        }
    }
    std::printf("%s\n", good ? "demo: every delivered frame checked byte for byte: OK"
                             : (finished ? "demo: FAILED" : "demo: FAILED (did not finish)"));
    return good ? 0 : 1;
}

namespace {

const Registration demo_command("demo", [](CLI::App& app) -> std::function<int()> {
    auto options = std::make_shared<DemoOptions>();
    CLI::App* cmd = app.add_subcommand(
        "demo", "Two adapters on one segment exchange a stream of frames in both directions through the "
                "whole stack; every delivered byte is checked. Exits 1 on any corruption or rule violation.");
    cmd->add_option("-n,--frames", options->frames, "Frames sent in each direction")->capture_default_str()
        ->check(CLI::Range(uint64_t(1), uint64_t(10000000)));
    cmd->add_flag("--byte-wide", options->byte_wide, "Boards in 8-bit slots (byte-wide data port)");
    cmd->add_option("--pcap", options->pcap, "Write the segment's traffic to this pcap file");
    cmd->add_option("--seed", options->seed, "Seed of the frame sizes and contents")->capture_default_str();
    cmd->add_flag("-q,--quiet", options->quiet, "Print only the verdict");
    return [cmd, options]() { return cmd->parsed() ? run_demo(*options) : -1; };
});

} // namespace

} // namespace vornix::tool
