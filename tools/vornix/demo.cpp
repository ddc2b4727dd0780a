// vornix demo: the standard two-station exchange, with a summary a person
// can read and a verdict a script can test.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "host/net/pcap_capture.h"
#include "protocols/exchange.h"
#include "tools/vornix/perfetto/machine_recorder.h"
#include "tools/vornix/report/cpu_figures.h"
#include "tools/vornix/report/json_report.h"
#include "tools/vornix/report/time_base.h"
#include "tools/vornix/scenario/output_file.h"
#include "tools/vornix/command_registry.h"
#include "tools/vornix/commands.h"
#include "tools/vornix/cpu_option.h"
#include "tools/vornix/number_option.h"
#include "tools/vornix/path_option.h"
#include "tools/vornix/stop_signal.h"

namespace vornix::tool {

namespace {

// Keeps time_limit well inside 64 bits: ten million frames give 320,010 s, about 3.2e14 ns.
constexpr uint64_t kMaxFrames = 10'000'000;
// Frame sizes count the Ethernet header but not the four-byte check sequence: 60 is the shortest
// legal frame, 1514 the longest.
constexpr size_t kMinFrame = 60;
constexpr size_t kMaxFrame = 1514;
constexpr size_t kMaxWindow = 256;
const char* const kAdapterName[2] = {"left", "right"};
constexpr unsigned kAdapterPort[2] = {0x300, 0x320};
constexpr unsigned kAdapterIrq[2] = {3, 5};

// The slowest a frame gets through: 8-bit boards, 1514-byte frames
// received into ten one-byte buffers and a last one, the two directions
// taking turns on the wire, measured at 3.9 ms of virtual time per frame.
// The limit allows 4 ms per frame and direction four times over, so a run
// that reaches it has stalled, not slowed; a run that stops making
// progress at all ends sooner (kStallTime).
constexpr hal::Nanoseconds kWorstFrameTime = 4 * hal::kMillisecond;
constexpr hal::Nanoseconds kLimitMargin = 4;
constexpr hal::Nanoseconds kLimitBase = 10 * hal::kSecond;
// No frame sent, completed or received for this long: the run has stalled.
constexpr hal::Nanoseconds kStallTime = 10 * hal::kSecond;
// Runs this long say at the start how to stop them.
constexpr uint64_t kLongRunFrames = 200'000;

// Virtual time allowed for the whole exchange: the fixed 10 s plus 32 ms for each frame of a
// direction (two directions, 4 ms, four times over). 1000 frames each way get 10 + 32 = 42 s.
hal::Nanoseconds time_limit(uint64_t frames)
{
    return kLimitBase + hal::Nanoseconds(frames) * 2 * kWorstFrameTime * kLimitMargin;
}

// Where the frames of one direction went, as the receiver's board and
// protocol saw them.
struct DirectionFigures {
    // Counted by the sender's endpoint; the other fields come from the receiving side.
    uint64_t sent = 0;
    uint64_t delivered = 0;  // every byte checked
    uint64_t corrupt = 0;
    uint64_t out_of_order = 0;
    report::Losses losses;       // at the receiver's board and driver, by cause
    // The subtraction is unsigned, so it is held at zero when the receiver counts more than was
    // sent. The result is then split in two: with 5 not delivered and 3 counted by cause, lost()
    // is 3 and unaccounted() 2; with 7 counted by cause, lost() is capped at 5 and unaccounted()
    // is 0.
    uint64_t not_delivered() const { return sent > delivered + corrupt ? sent - delivered - corrupt : 0; }
    // Lost for one of the causes counted.
    uint64_t lost() const { return std::min(not_delivered(), report::total(losses)); }
    // Not delivered for none of them: frames still on their way when a run
    // is stopped.
    uint64_t unaccounted() const { return not_delivered() - lost(); }
};

struct AdapterFigures {
    ULONG xmit_ok = 0;
    ULONG rcv_ok = 0;
    ULONG rcv_no_buffer = 0;
};

// The results of one run, filled in by run_demo once the exchange has ended and then only read:
// print_summary, verdict and demo_json all work from this one copy, so the text and the JSON
// cannot disagree.
struct Figures {
    DirectionFigures direction[2];  // 0: left to right
    AdapterFigures adapter[2];
    net::Segment::Stats line{};
    double virtual_seconds = 0;
    double wall_seconds = 0;
    uint64_t port_accesses = 0;
    std::string cpu;  // the processor's load and interrupt latency over the run
    report::Json cpu_json;  // the same for the JSON summary
    // Empty when the machine reported no fault; any text here fails the run.
    std::string problems;
    // Tells a stall from a run that used up its time limit, since both reach verdict as OutOfTime.
    bool stalled = false;
    uint64_t delivered() const { return direction[0].delivered + direction[1].delivered; }
    uint64_t lost() const { return direction[0].lost() + direction[1].lost(); }
    uint64_t unaccounted() const { return direction[0].unaccounted() + direction[1].unaccounted(); }
    // Corrupt and out-of-order frames of both directions together. Unlike lost frames, a single
    // one of these fails the run.
    uint64_t damaged() const
    {
        return direction[0].corrupt + direction[1].corrupt + direction[0].out_of_order + direction[1].out_of_order;
    }
};

// Joins the two ends of one direction: what station from sent, and what the other station
// received. from must be 0 or 1, because 1 - from picks the peer.
DirectionFigures direction_figures(protocols::Exchange& x, size_t from)
{
    const auto& sent = x.endpoint(from).stats();
    const auto& got = x.endpoint(1 - from).stats();
    const auto& board = x.machine().board(1 - from).counters();
    DirectionFigures d;
    d.sent = sent.sent;
    d.delivered = got.verified;
    d.corrupt = got.corrupt;
    d.out_of_order = got.out_of_order;
    d.losses = report::receive_losses(board, got.received);
    return d;
}

// Taken while the bindings are still open: the driver's counters are asked
// through them.
AdapterFigures adapter_figures(protocols::Exchange& x, size_t i)
{
    // The values fill AdapterFigures by position, so their order must follow the order of its
    // fields.
    return {x.query(i, OID_GEN_XMIT_OK), x.query(i, OID_GEN_RCV_OK), x.query(i, OID_GEN_RCV_NO_BUFFER)};
}

// The damaged column is corrupt plus out of order. The column widths match those of the heading
// line in print_summary and have to change with it.
void print_direction(FILE* out, const char* name, const DirectionFigures& d)
{
    std::fprintf(out, "  %-15s %9llu %10llu %8llu %9llu\n", name, (unsigned long long)d.sent,
                 (unsigned long long)d.delivered, (unsigned long long)(d.corrupt + d.out_of_order),
                 (unsigned long long)d.lost());
}

void print_losses(FILE* out, const char* name, const DirectionFigures& d)
{
    // Goes by lost(), which is capped by the frames not delivered, so causes counted at the board
    // print nothing when no frame is missing.
    if (d.lost() != 0) {
        std::fprintf(out, "    %s: %s\n", name, report::format_losses(d.losses).c_str());
    }
}

void print_loss_causes(FILE* out, const Figures& f, bool byte_wide)
{
    // Starts from a copy of the first direction and adds the second by index, so both lists must
    // name the same causes in the same order. They do as long as both come from
    // report::receive_losses.
    report::Losses both = f.direction[0].losses;
    for (size_t i = 0; i < both.size(); i++) {
        both[i].second += f.direction[1].losses[i].second;
    }
    std::fprintf(out, "  What the losses mean:\n%s", report::loss_legend(both, "    ").c_str());
    if (byte_wide) {
        std::fprintf(out,
                     "  These losses are expected with 8-bit boards: the byte-wide copy out of card memory is\n"
                     "  slower than the wire brings frames in, so the receive ring overflows; the driver recovers\n"
                     "  and goes on. No frame that was delivered was damaged.\n");
    } else {
        std::fprintf(out, "  A receiver that falls behind the wire loses frames this way; no frame that was "
                          "delivered was damaged.\n");
    }
}

// Writes the text for people to out, which is standard error when one of the outputs has taken
// standard output.
void print_summary(FILE* out, const DemoOptions& o, const Figures& f)
{
    std::fprintf(out, "Vornix demo: two %s adapters, left (port 0x%X, IRQ %u) and right (port 0x%X, IRQ %u)\n",
                 o.byte_wide ? "8-bit" : "16-bit", kAdapterPort[0], kAdapterIrq[0], kAdapterPort[1],
                 kAdapterIrq[1]);
    std::string sizes = o.min_size == o.max_size ? "size " + std::to_string(o.min_size)
                                                 : "sizes " + std::to_string(o.min_size) + ".." +
                                                       std::to_string(o.max_size);
    std::fprintf(out, "  %llu frames each way, %s, window %zu, %s\n", (unsigned long long)o.frames, sizes.c_str(),
                 o.window, o.single_buffer ? "one buffer per packet" : "each packet a random buffer chain");
    std::fprintf(out, "  %-15s %9s %10s %8s %9s\n", "direction", "sent", "delivered", "damaged", "lost");
    print_direction(out, "left -> right", f.direction[0]);
    print_direction(out, "right -> left", f.direction[1]);
    if (f.lost() != 0) {
        std::fprintf(out, "  why they were lost:\n");
        print_losses(out, "left -> right", f.direction[0]);
        print_losses(out, "right -> left", f.direction[1]);
    }
    std::fprintf(out, "  driver counters, by adapter       %10s %10s\n", kAdapterName[0], kAdapterName[1]);
    std::fprintf(out, "    frames sent (XmitOk)            %10u %10u\n", f.adapter[0].xmit_ok, f.adapter[1].xmit_ok);
    std::fprintf(out, "    frames received (RcvOk)         %10u %10u\n", f.adapter[0].rcv_ok, f.adapter[1].rcv_ok);
    std::fprintf(out, "    missed, ring full (RcvNoBuffer) %10u %10u\n", f.adapter[0].rcv_no_buffer,
                 f.adapter[1].rcv_no_buffer);
    // The rates below divide by the virtual time, the delivered frames or the real time; each
    // division is guarded, so a run stopped at once prints 0 and not inf or nan.
    double seconds = f.virtual_seconds;
    // busy_ns is in nanoseconds, so the seconds are scaled to match: 0.5 s of busy line in a run
    // of 2 s is 25.0%.
    std::fprintf(out, "  segment          %llu frames, %llu bytes, line busy %.1f%% of %.3f s virtual\n",
                 (unsigned long long)f.line.frames, (unsigned long long)f.line.bytes,
                 seconds > 0 ? 100.0 * double(f.line.busy_ns) / (seconds * hal::kSecond) : 0.0, seconds);
    std::fprintf(out, "  delivered        %.0f frames/s virtual; %.1f port accesses per frame\n",
                 seconds > 0 ? double(f.delivered()) / seconds : 0.0,
                 f.delivered() ? double(f.port_accesses) / double(f.delivered()) : 0.0);
    std::fprintf(out, "  processor        %s\n", f.cpu.c_str());
    std::fprintf(out, "  host speed       %.2f s simulated per real second\n",
                 f.wall_seconds > 0 ? seconds / f.wall_seconds : 0.0);
    std::fprintf(out, "  time limit       %llu s virtual for %llu frames each way; a run that stalls for %llu s "
                      "ends sooner\n",
                 (unsigned long long)(time_limit(o.frames) / hal::kSecond), (unsigned long long)o.frames,
                 (unsigned long long)(kStallTime / hal::kSecond));
    // A capture on standard output has no file name to show.
    if (!o.pcap.empty() && o.pcap != "-") {
        std::fprintf(out, "  capture          %s\n", o.pcap.c_str());
    }
    // These frames are explained as being on their way only if a signal stopped the run; otherwise
    // the line gives the bare count, and verdict decides what it means.
    if (f.unaccounted() != 0) {
        std::fprintf(out, "  %llu frames were sent but neither delivered nor lost for a reason above%s\n",
                     (unsigned long long)f.unaccounted(), stop_requested() ? ": on their way when the run stopped" : "");
    }
    if (f.lost() != 0) {
        print_loss_causes(out, f, o.byte_wide);
    }
    if (!f.problems.empty()) {
        std::fprintf(out, "problems:\n%s", f.problems.c_str());
    }
}

// Puts the outcome in one line. The order of the tests matters: damage and reported faults come
// first, so they are named even when the run was also stopped or ran out of time.
std::string verdict(const DemoOptions& o, const Figures& f, protocols::Exchange::End end)
{
    uint64_t sent = f.direction[0].sent + f.direction[1].sent;
    std::string checked = "every delivered frame checked byte for byte";
    if (f.damaged() != 0 || !f.problems.empty()) {
        std::string what = f.damaged() != 0 ? std::to_string(f.damaged()) + " frames corrupt or out of order"
                                            : std::string("the board model or the wrapper saw a fault (above)");
        return "demo: FAILED: " + what;
    }
    // Only a finished exchange has to account for every frame. One that was stopped or ran out of
    // time may still have had frames in flight, and gets its own message below.
    if (end == protocols::Exchange::End::Finished && f.unaccounted() != 0) {
        return "demo: FAILED: " + std::to_string(f.unaccounted()) + " frames sent never reached the other board";
    }
    // Stopped means a signal by the time it gets here: run_demo turns a stall into OutOfTime and
    // returns before the verdict when a capture's reader has gone. The total is 2 * frames because
    // frames counts one direction: 1000 each way reads as \"of 2000\".
    if (end == protocols::Exchange::End::Stopped) {
        return std::string("demo: stopped by ") + stop_signal_name() + " after " + std::to_string(sent) + " of " +
               std::to_string(2 * o.frames) + " frames; " + checked;
    }
    if (end == protocols::Exchange::End::OutOfTime && f.stalled) {
        return "demo: FAILED: the exchange stalled: nothing was sent or received for " +
               std::to_string(kStallTime / hal::kSecond) + " s of virtual time";
    }
    // Not stalled, so frames were still moving when the whole limit was used up.
    if (end == protocols::Exchange::End::OutOfTime) {
        return "demo: FAILED: the exchange did not finish within " +
               std::to_string(time_limit(o.frames) / hal::kSecond) + " s of virtual time";
    }
    std::string result = "demo: OK: " + checked;
    // Lost frames with a known cause do not fail the demo; they are only added to the OK line.
    if (f.lost() != 0) {
        result += "; " + std::to_string(f.lost()) + " of " + std::to_string(sent) + " frames lost" +
                  (o.byte_wide ? ", as expected with 8-bit boards (see above)" : " (see above)");
    }
    return result;
}

// Asked after every event: has anything moved in the last kStallTime?
class StallWatch {
public:
    // The quiet period is counted from construction, so the watch should be built just before the
    // exchange runs.
    explicit StallWatch(protocols::Exchange& x) : x_(x), since_(x.machine().clock().now()) {}
    // Changes state at each call and so has to be asked regularly: any change in the counters
    // restarts the period at the present time. The comparison is strict. If the last change was
    // seen at 3 s of virtual time, the answer turns true at the first call after 13 s, not at 13 s
    // itself.
    bool stalled()
    {
        uint64_t now_seen = seen();
        hal::Nanoseconds now = x_.machine().clock().now();
        if (now_seen != seen_) {
            seen_ = now_seen;
            since_ = now;
        }
        stalled_ = now - since_ > kStallTime;
        return stalled_;
    }
    // Repeats the last answer of stalled() without looking at the clock or the counters again, so
    // it tells how things stood when the run ended.
    bool has_stalled() const { return stalled_; }

private:
    // Adds up the progress counters of both endpoints, so movement on either side is enough.
    // Failed completions count too: a send that fails is still an event the exchange reacts to,
    // not a standstill.
    uint64_t seen() const
    {
        uint64_t n = 0;
        for (size_t i = 0; i < 2; i++) {
            const auto& s = x_.endpoint(i).stats();
            n += s.sent + s.completed_ok + s.completed_failed + s.received;
        }
        return n;
    }
    // Held by reference: the exchange must outlive the watch.
    protocols::Exchange& x_;
    uint64_t seen_ = 0;
    hal::Nanoseconds since_;
    bool stalled_ = false;
};

// Translates the command's options for the exchange. Sizes are passed on as they are, so min_size
// must already be no larger than max_size; the command checks that before it calls run_demo.
protocols::ExchangeConfig exchange_config(const DemoOptions& o)
{
    protocols::ExchangeConfig config;
    config.frames = o.frames;
    config.byte_wide = o.byte_wide;
    config.min_length = o.min_size;
    config.max_length = o.max_size;
    config.window = o.window;
    // The option is worded the other way round from the setting: --single-buffer turns the random
    // chains off.
    config.random_chains = !o.single_buffer;
    config.transfer_shape.assign(o.transfer_buffers.begin(), o.transfer_buffers.end());
    config.seed = o.seed;
    // No error text is asked for here, because the command has already made the same call,
    // reported a bad name and given up on a null result.
    config.processor = cpu::choose_profile(o.cpu, nullptr);
    return config;
}

// The capture: a file, or standard output for "-" (never a terminal).
std::unique_ptr<net::PcapWriter> open_capture(const DemoOptions& o)
{
    // Refused because binary capture data would garble a terminal; a pipe or a redirected file
    // passes the test.
    if (o.pcap == "-" && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "vornix demo: --pcap -: standard output is a terminal; pipe it to a program "
                             "(vornix demo --pcap - | tcpdump -r -) or name a file\n");
        return nullptr;
    }
    // Opening is checked at once, so a bad path ends the command before any frame is sent. A null
    // result means that the message has already been printed.
    auto writer = std::make_unique<net::PcapWriter>(o.pcap);
    if (!writer->ok()) {
        std::fprintf(stderr, "vornix demo: cannot write the capture %s: %s\n",
                     o.pcap == "-" ? "to standard output" : o.pcap.c_str(), writer->error().c_str());
        return nullptr;
    }
    return writer;
}

// Keeps corrupt and out_of_order apart, where the printed table adds them up as damaged.
report::Json direction_json(const char* from, const char* to, const DirectionFigures& d)
{
    return {{"from", from},
            {"to", to},
            {"sent", d.sent},
            {"delivered", d.delivered},
            {"corrupt", d.corrupt},
            {"out_of_order", d.out_of_order},
            {"lost", d.lost()},
            {"unaccounted", d.unaccounted()},
            {"losses", report::losses_json(d.losses)}};
}

// Takes the verdict and the pass flag from the caller instead of working them out again, so the
// JSON says the same as the printed line and the exit status.
report::Json demo_json(const DemoOptions& o, const Figures& f, const std::string& verdict, bool passed,
                       const report::TimeBase& time_base)
{
    report::Json j = report::document("demo");
    // The same origin that the capture and the trace are given, so the three outputs of a run can
    // be lined up.
    j["start_unix_ns"] = time_base.wall_at_origin;
    j["settings"] = {{"frames", o.frames},       {"byte_wide", o.byte_wide}, {"min_size", o.min_size},
                     {"max_size", o.max_size},   {"window", o.window},       {"single_buffer", o.single_buffer},
                     {"transfer_buffers", o.transfer_buffers},                {"seed", o.seed}};
    j["directions"] = {direction_json(kAdapterName[0], kAdapterName[1], f.direction[0]),
                       direction_json(kAdapterName[1], kAdapterName[0], f.direction[1])};
    j["adapters"] = report::Json::array();
    for (size_t i = 0; i < 2; i++) {
        j["adapters"].push_back({{"name", kAdapterName[i]},
                                 {"io_base", kAdapterPort[i]},
                                 {"irq", kAdapterIrq[i]},
                                 {"driver",
                                  {{"xmit_ok", f.adapter[i].xmit_ok},
                                   {"rcv_ok", f.adapter[i].rcv_ok},
                                   {"rcv_no_buffer", f.adapter[i].rcv_no_buffer}}}});
    }
    double busy = f.virtual_seconds > 0 ? 100.0 * double(f.line.busy_ns) / (f.virtual_seconds * hal::kSecond) : 0.0;
    j["wire"] = {{"frames", f.line.frames},
                 {"bytes", f.line.bytes},
                 {"utilisation_percent", std::round(busy * 100) / 100},
                 {"collisions", f.line.collisions},
                 {"cut_short", f.line.aborted}};
    j["cpu"] = f.cpu_json;
    j["virtual_seconds"] = f.virtual_seconds;
    j["real_seconds"] = f.wall_seconds;
    j["port_accesses"] = f.port_accesses;
    j["problems"] = report::lines_json(f.problems);
    j["passed"] = passed;
    j["verdict"] = verdict;
    // The key exists only if a signal asked for a stop; a reader of the JSON must allow for its
    // absence.
    if (stop_requested()) {
        j["stopped_by"] = stop_signal_name();
    }
    return j;
}

} // namespace

// Runs the demo from checked options to exit status: open the outputs, take starting values, run
// the exchange, read the figures, halt the adapters, close the outputs, report. Returns 0 for a
// pass, 1 for a failed exchange or adapters that did not come up, 2 when an output is refused,
// cannot be written or loses its reader, and the stop signal's own status when one ended the run.
int run_demo(const DemoOptions& o)
{
    std::vector<std::string> claims;
    // Each of the three outputs may be sent to standard output, but two at once would mix in one
    // stream. With --pcap - and --json - both given, the list reads \"--pcap - and --json -\" and
    // nothing is run.
    for (auto [name, path] : {std::pair{"--pcap", &o.pcap}, {"--json", &o.json}, {"--perfetto", &o.perfetto}}) {
        if (*path == "-") {
            claims.push_back(std::string(name) + " -");
        }
    }
    if (claims.size() > 1) {
        std::string list;
        for (const std::string& c : claims) {
            list += (list.empty() ? "" : " and ") + c;
        }
        std::fprintf(stderr, "vornix demo: %s would share standard output; write all but one to files\n",
                     list.c_str());
        return 2;
    }
    // With an output on standard output, people read their text on stderr.
    FILE* out = claims.empty() ? stdout : stderr;
    // Declared before the capture and the recorder, so it is destroyed after them; the recorder is
    // built on its machine.
    protocols::Exchange x(exchange_config(o));
    if (!x.ready()) {
        std::fprintf(stderr, "vornix demo: the adapters did not come up\n%s", x.machine().problems().c_str());
        return 1;
    }
    std::unique_ptr<net::PcapWriter> capture;
    if (!o.pcap.empty()) {
        capture = open_capture(o);
        if (!capture) {
            return 2;
        }
        // The segment gets a plain pointer, while ownership stays here. The sink is taken off
        // again below, before the writer is finished.
        x.machine().segment().add_sink(capture.get());
    }
    std::unique_ptr<perfetto::MachineRecorder> recorder;
    if (!o.perfetto.empty()) {
        recorder = std::make_unique<perfetto::MachineRecorder>(x.machine(), o.perfetto, "demo", o.perfetto_limit);
        if (!recorder->ok()) {
            std::fprintf(stderr, "vornix demo: cannot write the Perfetto trace to %s: %s\n",
                         scenario::output_name(o.perfetto).c_str(), recorder->error().c_str());
            return 2;
        }
        for (size_t i = 0; i < 2; i++) {
            recorder->name_adapter(i, kAdapterName[i]);
        }
        recorder->attach();
        recorder->mark("exchange starts");
    }
    if (!o.quiet && o.frames >= kLongRunFrames) {
        std::fprintf(out, "vornix demo: %llu frames each way take a while; Ctrl-C stops the run and reports "
                          "what ran\n", (unsigned long long)o.frames);
        // Without the flush the note could sit in the buffer of a redirected output until the long
        // run is over.
        std::fflush(out);
    }

    // Starting values are taken after the adapters have come up, and the figures below are
    // differences from them, so the work of bringing the adapters up is not counted as part of the
    // exchange.
    auto wall_start = std::chrono::steady_clock::now();
    hal::Nanoseconds virtual_start = x.machine().clock().now();
    // Every output counts from here (report/time_base.h).
    report::TimeBase time_base = report::TimeBase::starting(virtual_start, o.pcap_time_zero);
    // The capture and the trace get the same origin, so a frame has matching times in both.
    if (capture) {
        capture->set_time_base(time_base.origin, time_base.wall_at_origin);
    }
    if (recorder) {
        recorder->set_time_base(time_base.origin, time_base.wall_at_origin);
    }
    // A reference to the live processor, whereas load_start and latency_start are copies that stay
    // fixed while it runs on.
    const cpu::Processor& processor = x.machine().processor();
    cpu::Load load_start = processor.load();
    cpu::LatencyHistogram latency_start = processor.latency();
    uint64_t accesses_start = x.machine().bus().access_count();
    StallWatch stall(x);
    // A capture whose reader has gone ends the run: nobody takes the rest.
    auto reader_gone = [&capture, &recorder] {
        return (capture && capture->reader_gone()) || (recorder && recorder->reader_gone());
    };
    // The condition covers three reasons to stop early: a signal, a stall and a lost reader. The
    // exchange reports them all as Stopped, so the reason has to be sorted out afterwards.
    protocols::Exchange::End end = x.run_to_end(
        time_limit(o.frames), [&] { return stop_requested() || stall.stalled() || reader_gone(); });
    // With neither a signal nor a lost reader, only the stall is left, and that is a failure, not
    // a requested stop. If a signal arrives as well, the run counts as stopped by it.
    if (end == protocols::Exchange::End::Stopped && !stop_requested() && !reader_gone()) {
        end = protocols::Exchange::End::OutOfTime;
    }

    Figures f;
    f.stalled = stall.has_stalled();
    // Measured before the halt and the writing of files, so that the host speed covers the
    // exchange alone.
    f.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    f.virtual_seconds = double(x.machine().clock().now() - virtual_start) / hal::kSecond;
    f.port_accesses = x.machine().bus().access_count() - accesses_start;
    cpu::Load load = processor.load() - load_start;
    cpu::LatencyHistogram latency = processor.latency().since(latency_start);
    f.cpu = cpu::format_load(processor.profile().name, load, latency);
    f.cpu_json = report::cpu_json(processor.profile().name, load, latency);
    // Has to come before the halt below: the driver's counters can only be queried while the
    // bindings are open.
    for (size_t i = 0; i < 2; i++) {
        f.direction[i] = direction_figures(x, i);
        f.adapter[i] = adapter_figures(x, i);
    }
    // The adapters go down through the driver, as at any shutdown; the
    // capture then holds every frame the segment carried.
    for (size_t i = 0; i < 2; i++) {
        x.machine().halt(i);
    }
    // A frame on the wire when the run stopped finishes during the halt.
    f.line = x.machine().segment().stats();
    // Read after the halt, so a fault that shows up only during shutdown still fails the run.
    f.problems = x.machine().problems();
    bool captured = true;
    if (capture) {
        // Detached first, so no frame can reach the writer once finish() has begun.
        x.machine().segment().remove_sink(capture.get());
        captured = capture->finish();
    }
    std::string perfetto_error;
    // Having no recorder counts as success; perfetto_error is of use only when finish() returns
    // false.
    bool perfetto_written = !recorder || recorder->finish(&perfetto_error);
    if (reader_gone() && !stop_requested()) {
        // As head or tcpdump -c expect of a writer: no word, status 2.
        return 2;
    }

    // --quiet drops the summary only; the verdict below is printed in either case.
    if (!o.quiet) {
        print_summary(out, o, f);
    }
    std::string said = verdict(o, f, end);
    std::fprintf(out, "%s\n", said.c_str());
    // A failed write leaves the verdict as it is and shows up only in the exit status.
    if (!captured) {
        std::fprintf(stderr, "vornix demo: cannot write the capture %s: %s\n",
                     o.pcap == "-" ? "to standard output" : o.pcap.c_str(), capture->error().c_str());
    }
    if (!perfetto_written) {
        std::fprintf(stderr, "vornix demo: cannot write the Perfetto trace to %s: %s\n",
                     scenario::output_name(o.perfetto).c_str(), perfetto_error.c_str());
        // From here on captured stands for all the outputs: a failed trace or JSON file clears it
        // as well.
        captured = false;
    }
    // Lost frames with a known cause do not stand in the way of a pass. A run that was stopped
    // never passes, however well it went until then.
    bool passed = end == protocols::Exchange::End::Finished && f.damaged() == 0 && f.problems.empty() &&
                  f.unaccounted() == 0;
    // With no --json path the test stops at the first half and nothing is built or written. The
    // verdict and passed are settled before this point, so the JSON describes the exchange and not
    // whether the files were written.
    if (std::string error; !o.json.empty() &&
                           !scenario::write_text_file(o.json, report::json_text(demo_json(o, f, said, passed, time_base)), error)) {
        std::fprintf(stderr, "vornix demo: cannot write the JSON summary to %s: %s\n",
                     scenario::output_name(o.json).c_str(), error.c_str());
        captured = false;
    }
    // The order sets which status wins: a stop by signal over a failed exchange, and a failed
    // exchange over an output that could not be written.
    if (end == protocols::Exchange::End::Stopped) {
        return stopped_exit_status();
    }
    if (!passed) {
        return 1;
    }
    return captured ? 0 : 2;
}

namespace {

// "35,14,61": the sizes of the buffers a received frame is copied into.
std::vector<unsigned> parse_buffer_sizes(const std::string& text)
{
    std::vector<unsigned> sizes;
    size_t start = 0;
    // The <= lets a trailing comma through for checking: in \"35,\" start becomes 3, equal to the
    // length, and the empty item goes to parse_number instead of being dropped silently. An empty
    // text likewise gives one empty item.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // For \"35,14,61\" start takes the values 0, 3 and 6; the last item has no comma after it
        // and runs to the end of the text.
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        sizes.push_back(unsigned(parse_number(item, 1, kMaxFrame)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return sizes;
}

// Constructing this object at program start registers the command. The outer function only
// declares the options; the function it returns checks how they combine and runs the demo after
// parsing.
const Registration demo_command("demo", [](CLI::App& app) -> std::function<int()> {
    // Shared, because the options are filled in and the returned function is called after this one
    // has returned.
    auto o = std::make_shared<DemoOptions>();
    CLI::App* cmd = app.add_subcommand(
        "demo", "Two adapters on one segment exchange a stream of frames in both directions through the "
                "whole stack; every delivered byte is checked. Exits 1 on any corruption or rule violation. "
                "Ctrl-C stops the run and prints what ran.");
    add_number_option(*cmd, "-n,--frames", o->frames, "Frames sent in each direction", 1, kMaxFrames);
    cmd->add_flag("--byte-wide", o->byte_wide, "Boards in 8-bit slots (byte-wide data port)");
    // Zero stands for \"not given\"; it cannot be mistaken for a real size, as the option accepts
    // nothing below kMinFrame. The empty default text keeps that 0 out of the help.
    auto size = std::make_shared<size_t>(0);
    add_number_option(*cmd, "--size", *size, "Every frame this size, header included (instead of the two below)",
                      kMinFrame, kMaxFrame)
        ->default_str("");
    add_number_option(*cmd, "--min-size", o->min_size, "Smallest frame, header included", kMinFrame, kMaxFrame);
    add_number_option(*cmd, "--max-size", o->max_size, "Largest frame, header included", kMinFrame, kMaxFrame);
    add_number_option(*cmd, "--window", o->window, "Packets each protocol keeps with its miniport at most", 1,
                      kMaxWindow);
    cmd->add_flag("--single-buffer", o->single_buffer,
                  "Send each packet as one buffer (default: a random chain of buffers, empty ones too)");
    // The list arrives as one argument, commas included, and is split by parse_buffer_sizes;
    // giving it replaces the whole vector.
    cmd->add_option("--transfer-buffers",
                    "Sizes of the buffers a received frame is copied into, e.g. 35,14,61; one more takes the "
                    "rest (default: one buffer)")
        ->expected(1)
        ->type_name("LIST")
        ->each([o](const std::string& text) { o->transfer_buffers = parse_buffer_sizes(text); });
    cmd->add_option("--pcap", o->pcap, "Write the segment's traffic to this pcap file; - writes it to standard "
                                       "output and the summary to standard error")
        ->type_name("FILE")
        ->check(kNotEmpty);
    cmd->add_flag("--pcap-time-zero", o->pcap_time_zero,
                  "The run's start is 1970-01-01 in the capture (the same file on every run) instead of the "
                  "wall-clock time it started at");
    cmd->add_option("--json", o->json, "Also write the summary as JSON to this file "
                                       "(docs/vornix-report.schema.json); - writes it to standard output and the "
                                       "summary to standard error")
        ->type_name("FILE")
        ->check(kNotEmpty);
    cmd->add_option("--perfetto", o->perfetto,
                    "Write the run as a Chrome Trace Event file for ui.perfetto.dev or chrome://tracing: handlers "
                    "on the processor's track, IRQ lines and ring fill as counters, frames on the wire; - writes "
                    "it to standard output and the summary to standard error")
        ->type_name("FILE")
        ->check(kNotEmpty);
    add_number_option(*cmd, "--perfetto-limit", o->perfetto_limit,
                      "Events the Perfetto file holds at most; past them it ends with a note", 1,
                      perfetto::kMostEvents);
    add_number_option(*cmd, "--seed", o->seed, "Seed of the frame sizes and contents", 0, UINT32_MAX);
    cmd->add_flag("-q,--quiet", o->quiet, "Print only the verdict");
    add_cpu_option(*cmd, o->cpu);
    // Returns -1 when this command was not the one on the command line, which sets it apart from
    // the exit statuses of a run.
    return [cmd, o, size]() {
        if (!cmd->parsed()) {
            return -1;
        }
        std::string cpu_error;
        // The check on --cpu sees only what was typed there; a wrong name from $VORNIX_CPU is
        // caught here, before the machine is built.
        if (cpu::choose_profile(o->cpu, &cpu_error) == nullptr) {
            std::fprintf(stderr, "vornix demo: %s\n", cpu_error.c_str());
            return 2;
        }
        for (const char* range : {"--min-size", "--max-size"}) {
            // Asks whether the options were given, not what they hold: min_size and max_size have
            // defaults, so their values cannot tell.
            if (cmd->count("--size") != 0 && cmd->count(range) != 0) {
                std::fprintf(stderr, "vornix demo: --size gives every frame one size; give it or %s, not both\n",
                             range);
                return 2;
            }
        }
        // One size is a range with equal ends, which is also how print_summary knows to write
        // \"size\" and not \"sizes\".
        if (*size != 0) {
            o->min_size = o->max_size = *size;
        }
        // If only one end was given, it is compared with the default of the other.
        if (o->min_size > o->max_size) {
            std::fprintf(stderr, "vornix demo: --min-size %zu is larger than --max-size %zu\n", o->min_size,
                         o->max_size);
            return 2;
        }
        return run_demo(*o);
    };
}, StopSignals::Watched);

} // namespace

} // namespace vornix::tool
