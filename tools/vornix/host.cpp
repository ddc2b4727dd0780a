// vornix host: one adapter brought up by the driver, the lwIP TCP/IP host
// bound to it, and the segment opened to the outside through a TAP device
// or a VDE switch, in real time. It answers ARP and ICMP echo and serves
// TCP echo (7), discard (9) and HTTP/1.0 (80) until SIGINT or SIGTERM,
// which halt the adapter through the driver's halt handler and print the
// adapter's statistics and error log. With --ping or --echo it is also a
// client of another host and exits when its checks are done. A TAP device
// or VDE switch that goes away ends it the same way, with status 1.
#include <chrono>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "host/machine/machine.h"
#include "host/machine/realtime.h"
#include "host/net/address_conflict.h"
#include "host/net/tap_port.h"
#include "host/net/vde_port.h"
#include "host/wire/mac_address.h"
#include "protocols/lwip/clients.h"
#include "protocols/lwip/lwip_host.h"
#include "protocols/lwip/services.h"
#include "protocols/lwip/status_page.h"
#include "tools/vornix/host_report.h"
#include "tools/vornix/perfetto/machine_recorder.h"
#include "tools/vornix/report/time_base.h"
#include "tools/vornix/scenario/output_file.h"
#include "tools/vornix/command_registry.h"
#include "tools/vornix/cpu_option.h"
#include "tools/vornix/report/cpu_figures.h"
#include "tools/vornix/number_option.h"
#include "tools/vornix/one_line.h"
#include "tools/vornix/path_option.h"
#include "tools/vornix/stop_signal.h"

namespace vornix::tool {

namespace {

// Brings up one simulated adapter with an lwIP host on it, joins its segment to a TAP device or
// VDE switch and serves in real time until something ends the run. The registration at the end
// fills the options and calls run_host, which checks input, builds host, machine, port and
// optional recorder in that order, then enters the real-time loop. Periodic work (clients, status
// lines, resets) hangs on Ticker objects driven by the machine's clock, while the loop's predicate
// decides when to stop. Afterwards the tickers go first, the statistics are read, the adapter is
// halted, and the summary and exit status are made from what was gathered. Locals in run_host
// refer to one another, so their order of declaration and release matters.
struct HostOptions {
    std::string tap;
    std::string vde;
    std::string ip;
    bool byte_wide = false;
    std::string io_base = "0x300";
    unsigned irq = 3;
    bool quiet = false;
    unsigned status_every_s = 5;
    std::string cpu;  // profile name; empty: the default
    // 0 means no reset ticker is made; the option itself takes 1 or more, so 0 is reached only by
    // leaving it out.
    unsigned reset_every_ms = 0;
    std::string ping;
    unsigned ping_count = 10;
    unsigned ping_size = 56;
    unsigned ping_interval_ms = 100;
    std::string echo;
    uint64_t echo_bytes = 1 << 20;
    // Bounds the clients only: a run without --ping or --echo is not ended by it.
    unsigned deadline_s = 120;
    // Matters only with a client, since a run without one has no client's end to stop at.
    bool stay = false;
    bool strict = false;  // another station with this host's address ends it with status 1
    std::string json;     // the summary as JSON at the end; "-": standard output
    std::string perfetto; // a Chrome Trace Event file of what ran; "-": standard output
    uint64_t perfetto_limit = perfetto::kDefaultEventLimit;
};

// How often the clients look whether their targets answer ARP, and whether
// they are done.
constexpr hal::Nanoseconds kClientTick = 100 * hal::kMillisecond;

// Prints the message as one line and returns the status for bad input, so that callers can report
// and leave in one return statement.
int bad_input(const std::string& message)
{
    std::fprintf(stderr, "vornix host: %s\n", one_line(message).c_str());
    return 2;
}

// Said once, when the first sign of another station with this host's
// address comes in.
void warn_conflict(const net::AddressConflictWatch::Conflict& c, const lwip::Host& host, const lwip::Ip4Address& ip)
{
    std::string from = wire::format_mac(c.from);
    // A frame carrying this host's own station address needs no second address in the message; an
    // ARP answer comes from a different station, so there the text names both that station and the
    // IPv4 address it claims.
    std::string seen = c.kind == net::AddressConflictWatch::Conflict::Kind::OwnStationAddress
                           ? "frames from " + from + ", this host's own station address, came in from outside"
                           : "station " + from + " answers ARP for " + lwip::format_ip4(ip) + ", this host's address";
    std::fprintf(stderr, "vornix host: warning: another station uses this host's address (%s; station %s): %s\n",
                 lwip::format_ip4(ip).c_str(), wire::format_mac(host.station_address()).c_str(), seen.c_str());
    std::fflush(stderr);
}

// The board's station address: locally administered, with the host's IPv4
// address in its last four bytes, so that hosts on one switch differ.
board::MacAddress station_for(const lwip::Ip4Address& ip) { return {0x02, 0x00, ip[0], ip[1], ip[2], ip[3]}; }

// Runs `action` on the machine's clock every `period`, but only while no
// miniport handler is running (events also fire inside a handler's port
// accesses); a tick that falls inside one is queued for the wrapper's
// level and runs in turn with the deferred handlers. With `jitter` each
// gap is drawn from period +-10%, so that the ticks cannot lock onto a
// timer of the same period.
class Ticker {
public:
    // Only arms the clock: the first action comes one gap after construction, not at once. The
    // scheduled event and the work item both hold this object's address, so a Ticker must stay
    // where it was built; run_host keeps each behind a unique_ptr.
    Ticker(machine::Machine& m, hal::Nanoseconds period, std::function<void()> action, bool jitter = false)
        : machine_(m), period_(period), action_(std::move(action)), jitter_(jitter)
    {
        arm(next_gap());
    }
    // The pending event calls back into this object, so it is taken off the clock before the
    // object goes. The machine must therefore still exist when a Ticker is destroyed.
    ~Ticker() { machine_.clock().cancel(event_); }

private:
    void arm(hal::Nanoseconds after)
    {
        // The id is kept for the destructor; each arm replaces the id of an event that has already
        // fired.
        event_ = machine_.clock().schedule_after(after, [this] { fire(); });
    }
    void fire()
    {
        // Inside a handler the tick is handed to the wrapper and nothing is armed here. The work
        // item calls fire again, and that call runs the action and arms the next event, so a
        // postponed tick does not start a second chain.
        if (machine_.wrapper().dispatcher().depth() != 0) {
            machine_.wrapper().queue_work(work_);
            return;
        }
        action_();
        // Arming after the action measures the gap from the action's end, and keeps a slow action
        // from having its next tick scheduled while it still runs.
        arm(next_gap());
    }
    // With jitter and a period of 1000 the result is 1000 - 100 plus a remainder of 0 to 200, so
    // 900 to 1100 with both ends included.
    hal::Nanoseconds next_gap()
    {
        if (!jitter_) {
            return period_;
        }
        // A linear congruential step in 64-bit unsigned arithmetic, where wrapping around is
        // intended. The low bits of such a generator are its weakest, hence the shift by 33 before
        // the remainder. The seed is fixed at 1, so each Ticker draws the same sequence in every
        // run.
        random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
        return period_ - period_ / 10 + (random_ >> 33) % (period_ / 5 + 1);
    }
    machine::Machine& machine_;
    hal::Nanoseconds period_;
    std::function<void()> action_;
    bool jitter_;
    // Touched only when jitter is on.
    uint64_t random_ = 1;
    hal::VirtualClock::EventId event_ = 0;
    // One item is reused for every postponed tick; it leads back to fire, which checks the
    // dispatcher's depth again.
    ndis::WorkItem work_{[this] { fire(); }};
};

std::string port_counters(const net::PortStation& port)
{
    const net::PortCounters& c = port.counters();
    char text[300];
    // The buffer is bounded by snprintf, which would cut a longer text short instead of running
    // past the end; the same holds for the two functions below.
    std::snprintf(text, sizeof text,
                  "in %llu frames (%llu padded; dropped %llu short, %llu long, %llu queue full), out %llu frames "
                  "(%llu dropped, %llu write errors)",
                  (unsigned long long)c.frames_in, (unsigned long long)c.padded_in,
                  (unsigned long long)c.dropped_short, (unsigned long long)c.dropped_long,
                  (unsigned long long)c.dropped_queue_full, (unsigned long long)c.frames_out,
                  (unsigned long long)c.dropped_out, (unsigned long long)c.write_errors);
    return text;
}

std::string segment_counters(const net::Segment& segment)
{
    const net::Segment::Stats& s = segment.stats();
    char text[300];
    std::snprintf(text, sizeof text,
                  "%llu frames, %llu collisions (%llu late, %llu frames given up), %llu frames deferred, "
                  "%llu withdrawn",
                  (unsigned long long)s.frames, (unsigned long long)s.collisions,
                  (unsigned long long)s.late_collisions, (unsigned long long)s.excessive,
                  (unsigned long long)s.deferrals, (unsigned long long)s.aborted);
    return text;
}

std::string clock_counters(const machine::RealTimeLoop& loop)
{
    const machine::RealTimeLoop::Stats& s = loop.stats();
    char text[300];
    // The loop keeps its extremes in nanoseconds; dividing by 1e6 prints milliseconds, so 2500000
    // shows as 2.500.
    std::snprintf(text, sizeof text, "%llu wakeups, held for the wall %llu times (at most %.3f ms ahead), "
                  "events at most %.3f ms late",
                  (unsigned long long)s.wakeups, (unsigned long long)s.held, s.max_ahead_ns / 1e6,
                  s.max_late_ns / 1e6);
    return text;
}

// Every drop on the way shows: the host's own (no pbuf, a full queue; a
// datagram lwIP cannot reassemble) and the port's (frames from outside the
// wire was too far behind for, or too short or long; frames the outside
// would not take). cpu_busy: the processor's busy share since the last
// status line.
void print_status_line(std::FILE* out, lwip::Host& host, const net::PortStation& port, double uptime_s,
                       double cpu_busy)
{
    const lwip::HostCounters& c = host.counters();
    const net::PortCounters& p = port.counters();
    lwip::AdapterStatistics a = host.adapter_statistics();
    // A statistic the adapter did not supply prints as 0. The port's inbound figure is the sum of
    // short, long and queue-full drops, with the queue-full part repeated in brackets: 1, 2 and 4
    // show as 7 (queue full 4).
    std::fprintf(out, "[%7.1f s] in %llu frames %llu bytes, out %llu frames %llu bytes; errors xmit %u rcv %u "
                "missed %u; dropped in %llu out %llu, reassembly %llu; port dropped in %llu (queue full %llu) "
                "out %llu; resets %llu; cpu %.1f%% busy\n",
                uptime_s, (unsigned long long)c.frames_in, (unsigned long long)c.bytes_in,
                (unsigned long long)c.frames_out, (unsigned long long)c.bytes_out, a.xmit_error.value_or(0),
                a.rcv_error.value_or(0), a.rcv_no_buffer.value_or(0), (unsigned long long)c.rx_dropped,
                (unsigned long long)c.tx_dropped, (unsigned long long)c.reassembly_dropped,
                (unsigned long long)(p.dropped_short + p.dropped_long + p.dropped_queue_full),
                (unsigned long long)p.dropped_queue_full, (unsigned long long)(p.dropped_out + p.write_errors),
                (unsigned long long)c.resets, 100.0 * cpu_busy);
    // Without the flush, a status line sent to a pipe or file could sit in the buffer long after
    // its time.
    std::fflush(out);
}

// Returns 0 when all went well, 1 when the run or a check failed, and 2 for bad input or an output
// that could not be written. The cheap checks of the text options come first, so a mistyped
// address is reported before any device is opened.
int run_host(const HostOptions& o)
{
    // The status lines and the summary make way for a document on standard output.
    std::FILE* out = o.perfetto == "-" || o.json == "-" ? stderr : stdout;
    std::string error;
    auto address = lwip::parse_host_address(o.ip, &error);
    if (!address) {
        return bad_input("--ip " + o.ip + ": " + error);
    }
    uint32_t io_base = 0;
    try {
        size_t used = 0;
        // Base 0 takes the base from the prefix: 0x300 and 768 are the same port, while a leading
        // 0 means octal. The count of characters used catches trailing text: for 0x300z it is 5
        // out of 6. The throw joins stoul's own exceptions in the one handler below.
        unsigned long v = std::stoul(o.io_base, &used, 0);
        if (used != o.io_base.size() || v > 0xFFFF) {
            throw std::out_of_range("io base");
        }
        io_base = uint32_t(v);
    } catch (const std::exception&) {
        return bad_input("--io-base " + o.io_base + ": not a port address (e.g. 0x300)");
    }
    // Left empty when the option was not given; from here on these two, not the strings, say
    // whether a client is wanted.
    std::optional<lwip::Ip4Address> ping_target, echo_target;
    if (!o.ping.empty() && !(ping_target = lwip::parse_ip4(o.ping))) {
        return bad_input("--ping " + o.ping + ": not an IPv4 address");
    }
    if (!o.echo.empty() && !(echo_target = lwip::parse_ip4(o.echo))) {
        return bad_input("--echo " + o.echo + ": not an IPv4 address");
    }

    // Declared before the machine: they outlive it (its halt gives every
    // packet back to the host first).
    auto started = std::chrono::steady_clock::now();
    // Holds a reference to started, so setting started again further down moves the zero point for
    // every later caller, the status page included.
    auto uptime = [&started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    lwip::Host host(*address);
    // The callback takes the address of the object being built, and works out the uptime anew at
    // each call.
    lwip::Services services([&] { return lwip::status_page(host, &services, uptime()); });
    const cpu::Profile* profile = cpu::choose_profile(o.cpu, &error);
    if (profile == nullptr) {
        return bad_input(error);
    }
    machine::Machine m;
    m.processor().set_profile(*profile);
    machine::AdapterSpec fitting;
    fitting.board.io_base = io_base;
    fitting.board.slot_16bit = !o.byte_wide;
    fitting.board.station_address = station_for(address->address);
    fitting.irq = o.irq;
    fitting.setup.name = "vornix0";
    m.add_adapter(fitting);
    // The board and the driver's configuration are given the same base and interrupt; change one
    // and the other has to follow.
    m.adapter(0).config().set_hex("IoBaseAddress", io_base);
    m.adapter(0).config().set_hex("InterruptNumber", o.irq);
    if (m.load_driver() != STATUS_SUCCESS) {
        std::fprintf(stderr, "vornix host: the driver did not load\n");
        return 1;
    }
    NDIS_STATUS status = m.initialize(0);
    if (status != NDIS_STATUS_SUCCESS) {
        // Only the log's first line goes into the message. If there is no newline, find returns
        // npos and substr takes the whole text.
        std::string log = m.adapter(0).error_log().format();
        char text[120];
        std::snprintf(text, sizeof text, "the driver refused the adapter at 0x%X, IRQ %u (status 0x%08X)", io_base,
                      o.irq, unsigned(status));
        return bad_input(text + (log.empty() ? std::string() : "; error log: " + log.substr(0, log.find('\n'))));
    }
    // The adapter first: a configuration the driver refuses needs no port.
    std::unique_ptr<net::PortStation> port;
    // Kept outside the branches because the banner, the message about a lost device and the JSON
    // summary use it.
    std::string device = o.vde;  // for a TAP, the name the kernel gave it ("vnx%d" becomes vnx0)
    if (!o.tap.empty()) {
        auto tap = net::TapPort::open(m.segment(), o.tap, error);
        // Has to read the name before tap is moved into port on the next line, which leaves tap
        // empty. If opening failed, the name as given stands in.
        device = tap ? tap->device() : o.tap;
        port = std::move(tap);
    } else {
        // The command's closure has made sure that one of the two names is present, so an empty
        // TAP name means a VDE switch here.
        port = net::VdePort::open(m.segment(), o.vde, error);
    }
    if (!port) {
        return bad_input(error);
    }
    // From before the host binds, so that its requests are in it too.
    std::unique_ptr<perfetto::MachineRecorder> recorder;
    if (!o.perfetto.empty()) {
        recorder = std::make_unique<perfetto::MachineRecorder>(m, o.perfetto, "host", o.perfetto_limit);
        if (!recorder->ok()) {
            std::fprintf(stderr, "vornix host: cannot write the Perfetto trace to %s: %s\n",
                         scenario::output_name(o.perfetto).c_str(), recorder->error().c_str());
            return 2;
        }
        // The adapter is named before the recorder is attached, so the name is in place when
        // recording begins.
        recorder->name_adapter(0, fitting.setup.name);
        recorder->attach();
    }
    // Knows this host's own station and IPv4 addresses, and is shown the frames the port brings
    // in. The callback only looks; the warning is left to the loop's predicate.
    net::AddressConflictWatch conflict(station_for(address->address), address->address);
    port->on_frame_in = [&conflict](std::span<const uint8_t> frame) { conflict.look(frame); };
    bool conflict_told = false;
    // The order is fixed by the short circuit: the services start only once the host is attached
    // to the adapter, and a failure of either leaves its reason in error.
    if (!host.attach(m, 0, &error) || !services.start(&error)) {
        std::fprintf(stderr, "vornix host: %s\n", error.c_str());
        return 1;
    }
    // Uptime counts from here, so the time spent loading the driver and opening the port is not
    // part of it.
    started = std::chrono::steady_clock::now();
    std::fprintf(out, "vornix host: %s/%u on %s, station %s, adapter at 0x%X IRQ %u (%s); Ctrl-C stops\n",
                lwip::format_ip4(address->address).c_str(), address->prefix_length,
                one_line((o.tap.empty() ? "VDE " : "TAP ") + device).c_str(),
                wire::format_mac(host.station_address()).c_str(),
                io_base, o.irq, o.byte_wide ? "8-bit" : "16-bit");
    std::fflush(out);

    // Clients start once their targets answer ARP (a peer may still be
    // coming up), the echo after the pings so that the pings' round trips
    // are not spent queued behind the stream; each reports when done.
    std::unique_ptr<lwip::PingClient> ping;
    std::unique_ptr<lwip::EchoClient> echo;
    bool clients = ping_target || echo_target;
    bool clients_reported = false;
    // A client that was not asked for counts as done, one that is asked for but not yet created
    // does not. With no clients at all this is true, which is why the loop tests clients first.
    auto clients_done = [&] {
        return (!ping_target || (ping && ping->done())) && (!echo_target || (echo && echo->done()));
    };
    // Called on every client tick. The null checks make each client start once, and a target that
    // does not resolve yet is simply tried again at the next tick.
    auto start_clients = [&] {
        if (ping_target && !ping && host.resolve(*ping_target)) {
            ping = std::make_unique<lwip::PingClient>(
                m.clock(), lwip::PingConfig{.target = *ping_target, .count = o.ping_count, .payload = o.ping_size,
                                            .interval_ms = o.ping_interval_ms});
            ping->start();
        }
        if (echo_target && !echo && (!ping_target || (ping && ping->done())) && host.resolve(*echo_target)) {
            echo = std::make_unique<lwip::EchoClient>(m.clock(),
                                                      lwip::EchoConfig{.target = *echo_target, .bytes = o.echo_bytes});
            echo->start();
        }
        host.kick();
    };
    // Does nothing until all wanted clients are done, then prints their summaries a single time.
    // The flag it sets is also what lets the loop end.
    auto report_clients = [&] {
        if (clients_reported || !clients_done()) {
            return;
        }
        clients_reported = true;
        if (ping) {
            std::fprintf(out, "%s\n", ping->summary().c_str());
        }
        if (echo) {
            std::fprintf(out, "%s\n", echo->summary().c_str());
        }
        std::fflush(out);
    };
    std::unique_ptr<Ticker> client_ticker;
    if (clients) {
        client_ticker = std::make_unique<Ticker>(m, kClientTick, [&] {
            start_clients();
            report_clients();
        });
    }

    std::unique_ptr<Ticker> status_ticker, reset_ticker;
    // Baselines taken before serving. The summary subtracts them, so the processor figures leave
    // out what bringing up the adapter cost.
    const cpu::Load serving_load = m.processor().load();
    const cpu::LatencyHistogram serving_latency = m.processor().latency();
    if (recorder) {
        // The host's run starts when it serves (report/time_base.h).
        report::TimeBase base = report::TimeBase::starting(m.clock().now(), false);
        recorder->set_time_base(base.origin, base.wall_at_origin);
        recorder->mark("serving");
    }
    cpu::Load status_load = serving_load;
    if (!o.quiet && o.status_every_s > 0) {
        status_ticker = std::make_unique<Ticker>(m, o.status_every_s * hal::kSecond, [&] {
            cpu::Load now = m.processor().load();
            // The difference covers only the time since the last line; moving status_load forward
            // afterwards starts the next interval. Without that step the share would be an average
            // over the whole run.
            print_status_line(out, host, *port, uptime(), (now - status_load).busy_share());
            status_load = now;
        });
    }
    if (o.reset_every_ms > 0) {
        reset_ticker = std::make_unique<Ticker>(m, o.reset_every_ms * hal::kMillisecond, [&] { m.reset(0); },
                                                /*jitter=*/true);
    }

    machine::RealTimeLoop loop(m);
    loop.watch(*port);
    // Set just before the loop starts, so the wait for a target to answer ARP counts against it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.deadline_s);
    bool in_time = true;
    // No time limit is given to the loop itself; it ends when this predicate returns true.
    loop.run_until(
        [&] {
            if (clients && !clients_done() && std::chrono::steady_clock::now() >= deadline) {
                // Remembered so that the summary can tell a missed deadline from a run stopped
                // early for another reason.
                in_time = false;
                return true;
            }
            // Comes before the return below, so that with --strict the warning is printed in the
            // same pass that ends the run. The flag keeps later passes from repeating it.
            if (conflict.first() && !conflict_told) {
                warn_conflict(*conflict.first(), host, address->address);
                conflict_told = true;
            }
            // Tests clients_reported, not clients_done, so the loop does not leave between a
            // client's finish and the printing of its summary.
            return stop_requested() || port->closed() || (recorder && recorder->reader_gone()) || (clients && clients_reported && !o.stay) ||
                   (o.strict && conflict_told);
        },
        std::chrono::nanoseconds::max());
    // The tickers go before the halt, so no reset, status line or client start can fire while the
    // adapter is going down or after it.
    status_ticker.reset();
    reset_ticker.reset();
    client_ticker.reset();

    // The statistics are read from the running adapter, then it is halted.
    lwip::AdapterStatistics statistics = host.adapter_statistics();
    double ran_s = uptime();
    bool halted = m.halt(0);
    std::string perfetto_error;
    // Finished after the halt, so the recorder is still there while the adapter is halted. A run
    // without a recorder counts as written; a failure is kept and told after the summary.
    bool perfetto_written = !recorder || recorder->finish(&perfetto_error);
    if (recorder && recorder->reader_gone()) {
        // As head expects of a writer: no word, status 2.
        return 2;
    }
    // Read after the halt, so that what the halt itself brings up is included.
    std::string problems = m.problems();
    std::string log = m.adapter(0).error_log().format();

    if (port->closed()) {
        std::string what = (o.tap.empty() ? "the VDE switch at " : "the TAP device ") + device;
        std::fprintf(stderr, "vornix host: %s went away while the host ran; the adapter was halted\n",
                     one_line(what).c_str());
    }
    if (o.strict && conflict_told) {
        std::fprintf(stderr, "vornix host: stopped (--strict): another station uses this host's address\n");
    }
    std::fprintf(out, "vornix host: stopped after %.1f s%s\n", ran_s, halted ? ", adapter halted" : ", adapter was not running");
    std::fprintf(out, "  adapter  %s\n", lwip::format_adapter_statistics(statistics).c_str());
    std::fprintf(out, "  host     %s\n", lwip::format_host_counters(host.counters()).c_str());
    const lwip::ServiceCounters& sc = services.counters();
    std::fprintf(out, "  services %llu connections, %llu HTTP requests, %llu body bytes, %llu echoed, %llu discarded\n",
                (unsigned long long)sc.connections, (unsigned long long)sc.http_requests,
                (unsigned long long)sc.http_body_bytes, (unsigned long long)sc.echoed_bytes,
                (unsigned long long)sc.discarded_bytes);
    std::fprintf(out, "  port     %s\n", port_counters(*port).c_str());
    std::fprintf(out, "  segment  %s\n", segment_counters(m.segment()).c_str());
    // The load at the end less the baseline: if 3 s were busy by now and 1 s of that was before
    // serving, 2 s are reported.
    const cpu::Load served_load = m.processor().load() - serving_load;
    const cpu::LatencyHistogram served_latency = m.processor().latency().since(serving_latency);
    std::fprintf(out, "  processor %s\n",
                 cpu::format_load(m.processor().profile().name, served_load, served_latency).c_str());
    std::fprintf(out, "  clock    %s\n", clock_counters(loop).c_str());
    std::fprintf(out, "  error log %s\n", log.empty() ? "empty" : ("\n" + log).c_str());
    if (!problems.empty()) {
        std::fprintf(out, "problems:\n%s", problems.c_str());
    }
    // The base verdict; the client checks below can only turn it false. A stop by SIGINT or
    // SIGTERM does not count against the run by itself.
    bool good = halted && problems.empty() && !port->closed() && !(o.strict && conflict_told);
    // The loop ended before report_clients had printed, by the deadline, a signal or a lost
    // device. Whichever clients were started still show how far they got, and the run fails.
    if (clients && !clients_reported) {
        if (ping) {
            std::fprintf(out, "%s\n", ping->summary().c_str());
        }
        if (echo) {
            std::fprintf(out, "%s\n", echo->summary().c_str());
        }
        std::fprintf(out, "vornix host: the clients did not finish%s\n",
                    !in_time ? (" within " + std::to_string(o.deadline_s) + " s").c_str() : "");
        good = false;
    }
    if (ping) {
        // Needs every requested ping sent, answered and intact: with a count of 10, ten sent and
        // nine received gives status 1.
        good = good && ping->received() == ping->sent() && ping->sent() == o.ping_count && ping->corrupt() == 0;
    }
    if (echo) {
        good = good && echo->ok();
    }
    // Told only now so that the summary is printed even when the trace file fails; status 2 then
    // overrides the verdict, and no JSON is written.
    if (!perfetto_written) {
        std::fprintf(stderr, "vornix host: cannot write the Perfetto trace to %s: %s\n",
                     scenario::output_name(o.perfetto).c_str(), perfetto_error.c_str());
        return 2;
    }
    if (!o.json.empty()) {
        // The record points at counters owned by host, services, port and machine, and at the
        // clients, so it must be turned into text while all of these live. A client that was not
        // run is a null pointer.
        HostRun run{.ip = o.ip, .device = device, .station = wire::format_mac(host.station_address()),
                    .io_base = io_base, .irq = o.irq, .byte_wide = o.byte_wide, .ran_seconds = ran_s,
                    .halted = halted, .statistics = statistics, .host = &host.counters(), .services = &sc,
                    .port = &port->counters(), .segment = &m.segment().stats(), .ping = ping.get(),
                    .echo = echo.get(), .error_log = log, .problems = problems, .passed = good,
                    .cpu = report::cpu_json(m.processor().profile().name, served_load, served_latency)};
        if (std::string error; !scenario::write_text_file(o.json, report::json_text(host_json(run)), error)) {
            std::fprintf(stderr, "vornix host: cannot write the JSON summary to %s: %s\n",
                         scenario::output_name(o.json).c_str(), error.c_str());
            return 2;
        }
    }
    // Clients go before the stack's owner detaches.
    ping.reset();
    echo.reset();
    return good ? 0 : 1;
}

} // namespace

// The options are shared between the parser, which fills them, and the closure, which runs later.
// The closure returns -1 when another command was given, so the caller can tell that from an exit
// status.
const Registration host_command("host", [](CLI::App& app) -> std::function<int()> {
    auto o = std::make_shared<HostOptions>();
    CLI::App* cmd = app.add_subcommand(
        "host",
        "Runs the lwIP TCP/IP stack over the driver on one adapter, in real time, with the segment opened to a "
        "TAP device or a VDE switch: answers ARP and ping, serves TCP echo (7), discard (9) and HTTP/1.0 (80: "
        "GET / for a status page, GET /bytes/N for N generated bytes) until SIGINT or SIGTERM, then halts the "
        "adapter and prints its statistics and error log. Exits 0 when all went well, 1 when a check failed "
        "(a client's, a rule of the board model, or with --strict another station using this host's address) or "
        "the TAP device or VDE switch went away while it ran "
        "(at once, with a message on standard error), 2 for bad input (a bad option, a TAP that cannot be "
        "opened, a VDE switch that is not there, a configuration the driver refuses).");
    auto* tap = cmd->add_option("--tap", o->tap, "TAP device to open (created if absent; needs root)")
                    ->check(kNotEmpty)
                    ->type_name("NAME");
    auto* vde = cmd->add_option("--vde", o->vde, "VDE switch to plug into (its socket directory or a VDE URL)")
                    ->check(kNotEmpty)
                    ->type_name("PATH");
    // Giving both is refused by the parser; giving neither passes it and is caught in the closure
    // below.
    tap->excludes(vde);
    vde->excludes(tap);
    cmd->add_option("--ip", o->ip, "The host's address and prefix length, e.g. 10.99.0.2/24")
        ->type_name("ADDR/LEN")->required();
    cmd->add_flag("--byte-wide", o->byte_wide, "Board in an 8-bit slot (byte-wide data port)");
    cmd->add_option("--io-base", o->io_base, "The board's I/O base (the driver takes 0x300, 0x320, 0x340, 0x360)")
        ->type_name("PORT")->capture_default_str();
    add_number_option(*cmd, "--irq", o->irq, "The board's interrupt", 2, 15);
    cmd->add_flag("-q,--quiet", o->quiet, "No status line while running");
    cmd->add_flag("--strict", o->strict,
                  "Stop with status 1 when another station uses this host's address (frames from its own station "
                  "address, or ARP answers for its IPv4 address from another station); without it, a warning "
                  "once");
    add_cpu_option(*cmd, o->cpu);
    add_number_option(*cmd, "--status-every", o->status_every_s, "Seconds between status lines (0: none)", 0, 3600);
    add_number_option(*cmd, "--reset-every", o->reset_every_ms,
                      "Reset the adapter every MS milliseconds, +-10% (for tests; off unless given)", 1, 3600000)
        ->type_name("MS");
    cmd->add_option("--ping", o->ping, "Also ping this address once it answers ARP, then stop")
        ->type_name("ADDR")->group("Client");
    add_number_option(*cmd, "--count", o->ping_count, "Pings to send", 1, 100000)->group("Client");
    add_number_option(*cmd, "--size", o->ping_size, "Ping data bytes", 0, 1472)->group("Client");
    add_number_option(*cmd, "--interval", o->ping_interval_ms, "Milliseconds between pings", 1, 60000)
        ->group("Client");
    cmd->add_option("--echo", o->echo, "Also stream bytes through this address's TCP echo (port 7) and check them")
        ->type_name("ADDR")->group("Client");
    // The cast comes before the shift because 1 << 40 does not fit in an int; echo_bytes is 64
    // bits wide to hold such a count.
    add_number_option(*cmd, "--echo-bytes", o->echo_bytes, "Bytes to stream through echo", 1, uint64_t(1) << 40)
        ->group("Client");
    add_number_option(*cmd, "--deadline", o->deadline_s,
                      "Seconds the clients may take, waiting for their targets included", 1, 86400)
        ->group("Client");
    cmd->add_option("--json", o->json,
                    "When it stops, write its summary as JSON to this file (docs/vornix-report.schema.json); - writes it "
                    "to standard output and the status lines to standard error")
        ->type_name("FILE")
        ->check(kNotEmpty);
    cmd->add_option("--perfetto", o->perfetto,
                    "Write what ran as a Chrome Trace Event file for ui.perfetto.dev or chrome://tracing "
                    "(handlers, the IRQ line, ring fill, frames on the wire); - writes it to standard output and "
                    "the status lines to standard error")
        ->type_name("FILE")
        ->check(kNotEmpty);
    add_number_option(*cmd, "--perfetto-limit", o->perfetto_limit,
                      "Events the Perfetto file holds at most; past them it ends with a note", 1,
                      perfetto::kMostEvents);
    cmd->add_flag("--stay", o->stay, "Keep serving after the clients are done, until SIGINT or SIGTERM")
        ->group("Client");
    return [cmd, o]() {
        if (!cmd->parsed()) {
            return -1;
        }
        // Checked here and not in run_host, which relies on having one of the two.
        if (o->tap.empty() && o->vde.empty()) {
            return bad_input("one of --tap NAME or --vde PATH is needed");
        }
        // Two documents on one stream would run into each other and neither could be parsed. A
        // single one is fine, as run_host then moves its status lines to standard error.
        if (o->json == "-" && o->perfetto == "-") {
            return bad_input("--json - and --perfetto - both claim standard output; name a file for one");
        }
        return run_host(*o);
    };
}, StopSignals::Watched);

} // namespace vornix::tool
