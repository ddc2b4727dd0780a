// vornix trace: the port accesses of an adapter's bring-up, for people.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "host/hal/port_bus.h"
#include "host/machine/machine.h"
#include "protocols/traffic_endpoint.h"
#include "tools/vornix/command_registry.h"
#include "tools/vornix/commands.h"
#include "tools/vornix/cpu_option.h"
#include "tools/vornix/number_option.h"
#include "tools/vornix/scenario/trace_decoder.h"

namespace vornix::tool {

namespace {

constexpr uint64_t kMaxLimit = 100'000'000;  // far beyond a bring-up and a frame (~120,000 accesses)
constexpr const char* kAdapterName = "adapter";
constexpr const char* kPeerName = "peer";

// The decoded trace: the machine's accesses, handler calls and frames fed
// to the decoder that vornix run --trace uses. Times count from the
// adapter being up; its bring-up comes before, with negative times.
class DecodedTrace : public net::FrameSink {
public:
    // Both hooks hold a pointer to this object, so it has to stay at one address for as long as
    // they are registered.
    DecodedTrace(machine::Machine& m, const TraceOptions& o) : m_(m), writer_(stdout, filter(o))
    {
        // The bus only collects accesses, so they are drained before each handler line; otherwise
        // accesses made before an entry or exit would print after it.
        m.wrapper().dispatcher().observe_handlers([this](ndis::MiniportAdapter&, ndis::Handler h, bool entering) {
            flush();
            writer_.handler(m_.clock().now(), kAdapterName, ndis::handler_name(h), entering);
        });
        m.segment().add_sink(this);
    }
    // Uses the machine, so the machine must still exist here. In run_trace the decoder is declared
    // after the machine and is therefore destroyed first.
    ~DecodedTrace() override
    {
        m_.segment().remove_sink(this);
        m_.wrapper().dispatcher().observe_handlers(nullptr);
    }
    void add_adapter(uint32_t io_base) { writer_.add_adapter(kAdapterName, io_base, 32); }
    void frame(hal::Nanoseconds at, std::span<const uint8_t> bytes) override
    {
        flush();
        // Bytes 6 to 11 of an Ethernet frame are the source address. A frame shorter than 12 bytes
        // has no complete one and is labelled as the peer's.
        bool ours = bytes.size() >= 12 && std::equal(bytes.begin() + 6, bytes.begin() + 12, own_.begin());
        writer_.frame(at, scenario::describe_frame(bytes, ours ? kAdapterName : kPeerName));
    }
    // Called once initialization has succeeded. The flush comes before the new origin, so the
    // writer has received every bring-up access by the time it learns where zero lies.
    void up(const std::array<uint8_t, 6>& station)
    {
        own_ = station;
        flush();
        writer_.set_origin(m_.clock().now());
    }
    // Sends what the bus has recorded to the decoder.
    void flush()
    {
        // Counted before the trace is cleared below; the bus's own size covers only what came
        // since the last flush.
        accesses_ += m_.bus().trace().size();
        for (const hal::TraceRecord& r : m_.bus().trace()) {
            writer_.access(r);
        }
        m_.bus().clear_trace();
    }
    // Accesses made after the last handler call or frame are still on the bus, so they are drained
    // before the writer finishes. Returns the total over all flushes, whatever the writer folded
    // or left out.
    uint64_t finish()
    {
        flush();
        writer_.finish();
        return accesses_;
    }

private:
    // Static because the constructor calls it while the members are still being initialized.
    static scenario::TraceFilter filter(const TraceOptions& o)
    {
        scenario::TraceFilter f;
        f.fold_data = o.fold_data;
        // An empty option means "show", and a word the parser does not know falls back to the
        // same.
        f.bring_up = scenario::parse_bring_up(o.bring_up.empty() ? "show" : o.bring_up).value_or(scenario::BringUp::Show);
        f.max_lines = o.limit;
        return f;
    }
    machine::Machine& m_;
    scenario::TraceWriter writer_;
    std::array<uint8_t, 6> own_{};
    uint64_t accesses_ = 0;
};

} // namespace

// Returns 2 for an unusable processor choice, 1 when the adapter does not come up or the machine
// reports problems, and 0 otherwise.
int run_trace(const TraceOptions& o)
{
    // The endpoint outlives the machine, which unbinds it when it halts.
    protocols::TrafficConfig config;
    config.frames = o.with_frame ? 1 : 0;
    config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    protocols::TrafficEndpoint endpoint(config);
    machine::Machine m;
    std::string cpu_error;
    const cpu::Profile* profile = cpu::choose_profile(o.cpu, &cpu_error);
    if (profile == nullptr) {
        std::fprintf(stderr, "vornix trace: %s\n", cpu_error.c_str());
        return 2;
    }
    m.processor().set_profile(*profile);
    machine::AdapterSpec fitting;
    fitting.board.slot_16bit = !o.byte_wide;
    size_t i = m.add_adapter(fitting);
    // Tracing is on and the decoder hooked up before the driver loads, so that driver entry and
    // initialize are part of the trace.
    m.bus().set_trace(true);
    std::unique_ptr<DecodedTrace> decoded;
    if (o.decoded()) {
        decoded = std::make_unique<DecodedTrace>(m, o);
        decoded->add_adapter(m.board(i).config().io_base);
    }
    // If the driver fails to load, initialize is not attempted.
    if (m.load_driver() != STATUS_SUCCESS || m.initialize(i) != NDIS_STATUS_SUCCESS) {
        std::fprintf(stderr, "vornix trace: the adapter did not come up\n%s%s", m.adapter(i).error_log().format().c_str(),
                     m.problems().c_str());
        return 1;
    }
    if (decoded) {
        decoded->up(m.board(i).config().station_address);
    }
    if (o.with_frame) {
        ndis::Binding* b = m.wrapper().bind(m.adapter(i), endpoint);
        endpoint.attach(*b);
        b->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
        endpoint.start();
        // Lets our own frame finish before the peer joins the segment, so that sending and
        // receiving do not mix in the trace.
        m.run_until_idle(hal::kSecond);
        // A frame from elsewhere on the segment, for the receive path.
        auto peer = m.segment().attach(kPeerName, {});
        auto frame = protocols::build_traffic_frame(m.board(i).config().station_address, {2, 0, 0, 0, 0, 9},
                                                    {9, 0}, 100);
        m.segment().transmit(peer, frame);
        m.run_until_idle(hal::kSecond);
    }
    size_t accesses = 0;
    if (decoded) {
        accesses = decoded->finish();
    } else {
        size_t n = 0;
        for (const hal::TraceRecord& r : m.bus().trace()) {
            // With a limit of 2, n is 0 and 1 for the two printed records and the third ends the
            // loop. A limit of 0 short-circuits the test, so everything prints.
            if (o.limit != 0 && n++ >= o.limit) {
                break;
            }
            std::printf("%s\n", hal::format_trace_record(r).c_str());
        }
        // The full count, even when the limit cut the printing short.
        accesses = m.bus().trace().size();
    }
    // The clock counts nanoseconds: 2,500,000 prints as 2.500 ms. This is the clock's own reading,
    // not time since the adapter came up.
    std::printf("%zu port accesses, %.3f ms virtual\n", accesses, double(m.clock().now()) / 1e6);
    return m.problems().empty() ? 0 : 1;
}

namespace {

const Registration trace_command("trace", [](CLI::App& app) -> std::function<int()> {
    // Shared because the parser writes into the options after this function has returned; the
    // returned callable keeps them alive until the run.
    auto options = std::make_shared<TraceOptions>();
    CLI::App* cmd = app.add_subcommand(
        "trace", "Brings one adapter up (driver entry, initialize) and prints every port access it made: "
                 "time, port, offset, register page, direction, width, value and register name.");
    cmd->add_flag("--byte-wide", options->byte_wide, "Board in an 8-bit slot");
    add_number_option(*cmd, "--limit", options->limit,
                      "Print at most this many accesses (decoded: lines), 0 for all", 0, kMaxLimit);
    cmd->add_flag("--frame", options->with_frame, "Also send one frame and receive one");
    cmd->add_flag("--decode", options->decode,
                  "Print the trace as vornix run --trace does: values in words, handler entries and exits, frames "
                  "on the wire; times count from the adapter being up, the bring-up before it negative");
    cmd->add_flag("--fold-data", options->fold_data, "Decoded, with each run of data-port accesses as one line");
    cmd->add_option("--bring-up", options->bring_up,
                    "Decoded, with the bring-up shown, folded into one line, or skipped (with --frame: only the "
                    "frame sent and the frame received)")
        ->check(CLI::IsMember({"show", "fold", "skip"}).description(""))
        ->type_name("show|fold|skip");
    add_cpu_option(*cmd, options->cpu);
    // -1 tells the caller that another command was given; run_trace itself returns only 0, 1 or 2.
    return [cmd, options]() { return cmd->parsed() ? run_trace(*options) : -1; };
});

} // namespace

} // namespace vornix::tool
