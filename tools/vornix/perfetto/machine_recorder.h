// What one simulated PC did, for the Perfetto UI: fed by the machine's own
// observers (the dispatcher's handler calls, the ones `--trace` prints as
// >> and <<, and the segment's frame sinks), it streams
//  - the handlers as nested slices on the processor's track, and the
//    protocols' work (the processor's own account of it) among them,
//  - each adapter's IRQ line and receive ring fill (pages in use) as
//    counters, and the time each interrupt waited for its ISR as a slice
//    on the adapter's track, with a flow (bind_id, flow_out, flow_in) from
//    there to the ISR and on to the deferred handler the ISR queued,
//  - every frame that crossed the wire whole as a slice on the wire's
//    track, with its length, destination and outcome,
//  - each attempt that ended in a collision as a slice on its station's
//    track of attempts, with an instant on the wire's track,
//  - instants for ring overwrites, frames cut short, resets and what the
//    caller marks (injected faults).
// Times are the machine's virtual clock from the run's start, in
// microseconds (TraceEventStream).
//
// A slice is written when it ends, after the slices it holds; one that
// began at the same moment as the slice holding it waits for that one to
// end, so that a reader sorting by start alone meets the outer one first.
//
// What it holds while it runs: the handlers and protocol work open now
// (their nesting) with the slices that wait for them (those of no time
// between two of the machine's steps, a few), per station a track number,
// per adapter the last levels and at most kPendingIsrs ISRs
// waiting for their deferred handler, and the frame last seen; nothing
// grows with the run.
//
//   MachineRecorder r(machine, "out.json", "demo");
//   r.name_adapter(0, "left"); r.attach();   ... run ...   r.finish(&error);
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/machine/machine.h"
#include "host/ndis/dispatcher.h"
#include "host/net/segment.h"
#include "tools/vornix/perfetto/trace_event_stream.h"

namespace vornix::perfetto {

class MachineRecorder : public net::FrameSink {
public:
    static constexpr size_t kPendingIsrs = 16;

    MachineRecorder(machine::Machine& machine, const std::string& path, std::string command,
                    uint64_t limit = TraceEventStream::kDefaultLimit);
    ~MachineRecorder() override;
    MachineRecorder(const MachineRecorder&) = delete;
    MachineRecorder& operator=(const MachineRecorder&) = delete;

    bool ok() const { return stream_.ok(); }
    const std::string& error() const { return stream_.error(); }
    bool reader_gone() const { return stream_.reader_gone(); }
    uint64_t events() const { return stream_.events(); }

    // The name the tracks of the machine's adapter `index` carry.
    void name_adapter(size_t index, std::string name);
    // Takes the dispatcher's handler observer and adds itself to the
    // segment's sinks, for a command where nothing else observes handlers.
    // A command that observes them itself calls handler() from its own
    // observer, and adds the recorder as a sink.
    void attach();
    void detach();

    // ---- what feeds it ----
    void handler(ndis::MiniportAdapter& adapter, ndis::Handler h, bool entering);
    void frame(hal::Nanoseconds at, std::span<const uint8_t> bytes) override;
    void collided(const net::CollidedAttempt& attempt) override;
    // An instant on the adapter's track ("injected fault: crda_stuck").
    void instant(size_t adapter, std::string_view what);
    // An instant across the whole PC ("scenario time 0").
    void mark(std::string_view what);
    // The run's start, which the file's times count from.
    void set_time_base(hal::Nanoseconds origin, hal::Nanoseconds wall_at_origin)
    {
        stream_.set_time_base(origin, wall_at_origin);
    }

    // Closes the last frame and the file. False, with error(), when it
    // could not be written.
    bool finish(std::string* error = nullptr);

private:
    struct Open {
        bool protocol;            // the protocols' work, else a handler
        ndis::Handler handler;
        size_t adapter;
        hal::Nanoseconds start;
        std::optional<uint64_t> flow_in;   // the interrupt's flow, into an ISR or deferred handler
        // Ended slices inside this one that began when it did: they go
        // into the file after it.
        std::vector<std::pair<Json, hal::Nanoseconds>> held = {};
    };
    struct Lane {
        std::string name;
        std::optional<unsigned> line;
        bool named = false;
        bool irq = false;
        hal::Nanoseconds irq_since = 0;     // when the line last rose
        hal::Nanoseconds last_isr = 0;      // entry of the last ISR
        std::optional<unsigned> ring_pages;
        bool overflowed = false;
        board::Board::Counters seen{};      // at the last frame closed
        std::vector<uint64_t> isrs;         // flows of the ISRs not yet served
    };
    struct WireFrame {
        hal::Nanoseconds end = 0;
        size_t length = 0;
        std::array<uint8_t, 6> destination{};
        std::array<uint8_t, 6> source{};
    };

    Lane& lane(size_t index);
    std::optional<size_t> index_of(const ndis::MiniportAdapter& adapter) const;
    void name_tracks(size_t index);
    void sample();
    void sample_wire();
    void work(cpu::Kind kind, bool entering);
    // The open entry that ends now, with any left open inside it.
    std::optional<Open> close(bool protocol, ndis::Handler h, size_t adapter);
    // Ends the slice of an entry just taken off open_.
    void end_slice(Open& o, hal::Nanoseconds end);
    Json slice_of(const Open& o, hal::Nanoseconds end) const;
    void close_frame();
    void emit(Json e, hal::Nanoseconds at) { stream_.event(std::move(e), at); }
    static Json slice(std::string name, const char* category, int pid, int tid, hal::Nanoseconds dur);

    machine::Machine& m_;
    TraceEventStream stream_;
    std::string command_;
    bool attached_ = false;
    bool finished_ = false;
    std::vector<Open> open_;
    std::vector<Lane> lanes_;
    std::optional<WireFrame> frame_;
    hal::VirtualClock::EventId frame_event_ = 0;
    std::map<std::string, int, std::less<>> attempt_tracks_;
    uint64_t aborted_seen_ = 0;
    uint64_t next_flow_ = 1;
    uint64_t wire_frames_ = 0;
};

} // namespace vornix::perfetto
