#include "bench/figures/rows.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/figures/counting_allocator.h"
#include "host/machine/machine.h"
#include "host/net/peers.h"
#include "protocols/exchange.h"
#include "protocols/traffic_endpoint.h"

namespace vornix::bench {

namespace {

constexpr hal::Nanoseconds kDrain = 100 * hal::kMillisecond;  // after the window: the last frames
constexpr uint64_t kEndless = uint64_t(1) << 40;  // frames: more than any window sends
const net::MacAddress kSinkAddress{0x02, 0x00, 0x00, 0x00, 0x5E, 0x02};
const net::MacAddress kSourceAddress{0x02, 0x00, 0x00, 0x00, 0x5E, 0x01};

size_t min_length(Sizes s) { return s == Sizes::Max ? 1514 : 60; }
size_t max_length(Sizes s) { return s == Sizes::Min ? 60 : 1514; }

double per(double what, double frames) { return frames > 0 ? what / frames : 0; }

// Half the frames per second the line carries back to back with these
// sizes (mixed sizes: their mean length).
double half_line_rate(Sizes s)
{
    size_t mean = (min_length(s) + max_length(s)) / 2;
    return 0.5 * double(hal::kSecond) / double(net::wire_time(mean) + net::kInterFrameGap);
}

// What the figures are taken from, read at both ends of the window.
struct Snapshot {
    hal::Nanoseconds now = 0;
    std::chrono::steady_clock::time_point wall;
    hal::PortBus::Counts bus;
    PathCosts paths{};
    net::Segment::Stats line;
    uint64_t delivered = 0;
    uint64_t delivered_out = 0;
    uint64_t corrupt = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t missed = 0;
    uint64_t overwrites = 0;
    cpu::Load load;
    cpu::LatencyHistogram latency;
    HeapCounts heap;
};

// A machine whose boards are under test, and whatever sends and takes
// their frames; each workload fills in delivered() and corrupt().
class Rig {
public:
    virtual ~Rig() = default;
    virtual machine::Machine& machine() = 0;
    virtual bool ready() const = 0;
    virtual void start() = 0;
    // Ends the traffic: the deferred handler of a busy driver returns only
    // once nothing more comes in.
    virtual void stop() = 0;
    virtual uint64_t delivered() = 0;
    // Of them, those from the board under test (the first adapter's).
    virtual uint64_t delivered_out() = 0;
    virtual uint64_t corrupt() = 0;

    // The streams never end by themselves: closing the bindings first keeps
    // the halt from handing every aborted packet back to be sent again.
    void close_bindings()
    {
        machine::Machine& m = machine();
        for (size_t i = 0; i < m.adapter_count(); i++) {
            for (ndis::Binding* b : m.adapter(i).filter().open_bindings()) {
                b->close();
            }
        }
    }

    Snapshot snapshot()
    {
        machine::Machine& m = machine();
        Snapshot s;
        s.now = m.clock().now();
        s.bus = m.bus().counts();
        s.paths = path_costs();
        s.line = m.segment().stats();
        s.delivered = delivered();
        s.delivered_out = delivered_out();
        s.corrupt = corrupt();
        for (size_t i = 0; i < m.adapter_count(); i++) {
            const board::Board::Counters& c = m.board(i).counters();
            s.sent += c.frames_transmitted;
            s.received += c.frames_received;
            s.missed += c.frames_missed + c.frames_lost;
            s.overwrites += c.ring_overwrites;
        }
        s.load = m.processor().load();
        s.latency = m.processor().latency();
        s.heap = heap_counts();
        s.wall = std::chrono::steady_clock::now();
        return s;
    }
};

// One adapter, with a sink and a source beside it on the segment.
class OneAdapterRig : public Rig {
public:
    explicit OneAdapterRig(const RowSpec& row) : spec_(row)
    {
        if (row.processor != nullptr) {
            machine_.processor().set_profile(*row.processor);
        }
        machine::AdapterSpec fitting;
        fitting.board.slot_16bit = !row.byte_wide;
        fitting.board.station_address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
        machine_.add_adapter(fitting);
        machine_.adapter(0).config().set_hex("IoBaseAddress", fitting.board.io_base);
        machine_.adapter(0).config().set_hex("InterruptNumber", fitting.irq);
        ready_ = machine_.load_driver() == STATUS_SUCCESS && machine_.initialize(0) == NDIS_STATUS_SUCCESS;
        if (!ready_) {
            return;
        }
        bool sends = row.workload != Workload::Receive;
        bool receives = row.workload != Workload::Send;
        protocols::TrafficConfig c;
        c.stream = 1;
        c.destination = kSinkAddress;
        c.frames = sends ? kEndless : 0;
        c.min_length = min_length(row.sizes);
        c.max_length = max_length(row.sizes);
        c.random_chains = false;
        endpoint_ = std::make_unique<protocols::TrafficEndpoint>(c);
        ndis::Binding* binding = machine_.wrapper().bind(machine_.adapter(0), *endpoint_);
        ready_ = binding != nullptr;
        if (!ready_) {
            return;
        }
        endpoint_->attach(*binding);
        ready_ = binding->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED) == NDIS_STATUS_SUCCESS;
        sink_ = std::make_unique<net::TrafficSink>(machine_.segment(), net::SinkConfig{"sink", kSinkAddress, true});
        if (receives) {
            net::SourceConfig s;
            s.address = kSourceAddress;
            s.to = fitting.board.station_address;
            s.sizes = row.sizes == Sizes::Mixed ? net::FrameSizes::uniform(60, 1514)
                                                 : net::FrameSizes::of(min_length(row.sizes));
            s.stream = 2;
            if (row.workload == Workload::HalfBoth) {
                s.frames_per_second = half_line_rate(row.sizes);
            }
            source_ = std::make_unique<net::TrafficSource>(machine_.clock(), machine_.segment(), s);
        }
    }

    machine::Machine& machine() override { return machine_; }
    bool ready() const override { return ready_; }
    // The source first: the endpoint's first send may keep the driver busy
    // for the whole run.
    void start() override
    {
        if (source_) {
            source_->start();
        }
        if (spec_.workload != Workload::Receive) {
            endpoint_->start();
        }
    }
    void stop() override
    {
        endpoint_->stop();
        if (source_) {
            source_->stop();
        }
    }
    // Frames from the adapter that reached the sink, and frames from the
    // source that reached the protocol, each checked byte for byte.
    uint64_t delivered() override { return sink_verified() + endpoint_->stats().verified; }
    uint64_t delivered_out() override { return sink_verified(); }
    uint64_t corrupt() override
    {
        const protocols::TrafficStats& e = endpoint_->stats();
        return sink_->stats().corrupt + sink_->stats().out_of_order + e.corrupt + e.out_of_order;
    }

private:
    // The sink sees the source's frames too; only the adapter's count.
    uint64_t sink_verified() { return sink_->stats().verified - (source_ ? source_->stats().completed : 0); }

    RowSpec spec_;
    // The endpoint outlives the machine, which unbinds it when it halts;
    // the peers go first of all.
    std::unique_ptr<protocols::TrafficEndpoint> endpoint_;
    machine::Machine machine_;
    bool ready_ = false;
    std::unique_ptr<net::TrafficSink> sink_;
    std::unique_ptr<net::TrafficSource> source_;
};

// Today's two-adapter exchange: each sends a stream to the other.
class ExchangeRig : public Rig {
public:
    explicit ExchangeRig(const RowSpec& row) : exchange_(config(row)) {}
    machine::Machine& machine() override { return exchange_.machine(); }
    bool ready() const override { return exchange_.ready(); }
    void start() override
    {
        exchange_.endpoint(0).start();
        exchange_.endpoint(1).start();
    }
    void stop() override
    {
        exchange_.endpoint(0).stop();
        exchange_.endpoint(1).stop();
    }
    uint64_t delivered() override { return exchange_.endpoint(0).stats().verified + exchange_.endpoint(1).stats().verified; }
    // The first adapter's frames, verified where they land.
    uint64_t delivered_out() override { return exchange_.endpoint(1).stats().verified; }
    uint64_t corrupt() override
    {
        uint64_t n = 0;
        for (size_t i = 0; i < 2; i++) {
            n += exchange_.endpoint(i).stats().corrupt + exchange_.endpoint(i).stats().out_of_order;
        }
        return n;
    }

private:
    static protocols::ExchangeConfig config(const RowSpec& row)
    {
        protocols::ExchangeConfig c;
        c.frames = kEndless;
        c.byte_wide = row.byte_wide;
        c.min_length = min_length(row.sizes);
        c.max_length = max_length(row.sizes);
        c.processor = row.processor;
        return c;
    }
    protocols::Exchange exchange_;
};


void fill(RowFigures& f, const Snapshot& a, const Snapshot& b, const hal::PortBus& bus)
{
    f.seconds = double(b.now - a.now) / hal::kSecond;
    f.frames = b.delivered - a.delivered;
    f.frames_out = b.delivered_out - a.delivered_out;
    f.frames_in = f.frames - f.frames_out;
    f.out_per_s = per(double(f.frames_out), f.seconds);
    f.in_per_s = per(double(f.frames_in), f.seconds);
    f.frames_sent = b.sent - a.sent;
    f.frames_received = b.received - a.received;
    f.line_frames = b.line.frames - a.line.frames;
    f.missed = b.missed - a.missed;
    f.overwrites = b.overwrites - a.overwrites;
    f.frames_per_s = per(double(f.frames), f.seconds);
    f.bytes_per_s = f.line_frames != 0 ? double(b.line.bytes - a.line.bytes) * double(f.frames) /
                                             double(f.line_frames) / f.seconds
                                       : 0;
    f.load = b.load - a.load;
    f.latency = b.latency.since(a.latency);
    hal::Nanoseconds busy = b.line.busy_ns - a.line.busy_ns;
    f.wire_utilisation = per(double(busy), double(b.now - a.now));

    hal::Nanoseconds cpu = 0;
    for (size_t p = 0; p < kPaths; p++) {
        f.paths[p] = b.paths[p] - a.paths[p];
        cpu += f.paths[p].cpu_ns(bus);
    }
    f.cpu_share = per(double(cpu), double(b.now - a.now));
    auto accesses = [&](Path p) { return double(f.paths[size_t(p)].accesses()); };
    f.send_accesses = per(accesses(Path::Send), double(f.frames_sent));
    f.completion_accesses = per(accesses(Path::TxComplete), double(f.frames_sent));
    f.receive_accesses = per(accesses(Path::Receive), double(f.frames_received));
    f.transfer_accesses = per(accesses(Path::Transfer), double(f.frames_received));
    f.interrupt_accesses = per(accesses(Path::Interrupt), double(f.frames_sent + f.frames_received));

    // The line back to back: every frame its wire time and one gap.
    double line_ns = double(busy) + double(f.line_frames) * double(net::kInterFrameGap);
    f.wire_ceiling_fps = per(double(f.line_frames) * hal::kSecond, line_ns);
    f.wire_ceiling_utilisation = per(double(busy), line_ns);
    // The driver's bus time and nothing else: what the frames' accesses and
    // pauses cost; each frame delivered is sent and/or received once.
    f.algorithm_ceiling_fps = per(double(f.frames) * hal::kSecond, double(cpu));
    double lower = std::min(f.wire_ceiling_fps, f.algorithm_ceiling_fps);
    f.ratio = per(f.frames_per_s, lower);

    f.allocations_per_frame = per(double(b.heap.allocations - a.heap.allocations), double(f.frames));
    f.heap_bytes_per_frame = per(double(b.heap.bytes_allocated - a.heap.bytes_allocated), double(f.frames));
    f.heap_growth = b.heap.live_bytes - a.heap.live_bytes;
    f.heap_live = b.heap.live_bytes;

    double wall_ns = std::chrono::duration<double, std::nano>(b.wall - a.wall).count();
    uint64_t events = (b.bus.accesses8 - a.bus.accesses8) + (b.bus.accesses16 - a.bus.accesses16) +
                      (b.bus.stalls - a.bus.stalls);
    f.host_ns_per_event = per(wall_ns, double(events));
    f.simulated_per_real = per(double(b.now - a.now), wall_ns);
}

std::unique_ptr<Rig> make_rig(const RowSpec& row)
{
    if (row.workload == Workload::Exchange) {
        return std::make_unique<ExchangeRig>(row);
    }
    return std::make_unique<OneAdapterRig>(row);
}

} // namespace

const char* workload_name(Workload w)
{
    switch (w) {
    case Workload::Send: return "send to a sink";
    case Workload::Receive: return "receive from a source";
    case Workload::Both: return "send and receive";
    case Workload::HalfBoth: return "send, receive at half the line";
    case Workload::Exchange: return "two-adapter exchange";
    }
    return "?";
}

const char* sizes_name(Sizes s)
{
    switch (s) {
    case Sizes::Min: return "60";
    case Sizes::Max: return "1514";
    case Sizes::Mixed: return "60..1514";
    }
    return "?";
}

std::string row_name(const RowSpec& row)
{
    return std::string(row.byte_wide ? "8-bit" : "16-bit") + ", " + sizes_name(row.sizes) + ", " +
           workload_name(row.workload);
}

RowFigures run_row(const RowSpec& row, const RowTiming& timing)
{
    RowFigures f;
    f.row = row;
    std::unique_ptr<Rig> rig = make_rig(row);
    machine::Machine& m = rig->machine();
    if (!rig->ready()) {
        f.problems = "the adapters did not come up\n" + m.problems();
        return f;
    }
    meter_bus(&m.bus());
    // A driver kept busy never hands control back to the event loop, so the
    // window is read and the traffic ended from the clock itself.
    Snapshot a, b;
    hal::Nanoseconds start = m.clock().now();
    m.clock().schedule_at(start + timing.warmup, [&] {
        a = rig->snapshot();
        reset_heap_peak();
    });
    m.clock().schedule_at(start + timing.warmup + timing.window, [&] {
        b = rig->snapshot();
        rig->stop();
    });
    rig->start();
    m.run_for(timing.warmup + timing.window + kDrain);
    fill(f, a, b, m.bus());
    uint64_t corrupt = b.corrupt;
    f.problems = m.problems();
    if (corrupt != 0) {
        f.problems += std::to_string(corrupt) + " frames corrupt or out of order\n";
    }
    f.ok = f.problems.empty();
    meter_bus(nullptr);
    rig->close_bindings();
    return f;
}

} // namespace vornix::bench
