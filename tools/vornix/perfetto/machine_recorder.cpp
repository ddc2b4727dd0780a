/*
 * Turns a running machine into trace events stamped with virtual time. Handler and protocol
 * callbacks open and close slices on the CPU track through the stack open_, while the segment's
 * sink callbacks give the frames and collisions on the wire. Most of these callbacks also call
 * sample(), which compares the boards with the state kept in lanes_ and writes only what changed.
 * The constructor watches the processor, attach() adds the dispatcher and the segment, and
 * finish() or the destructor takes all of them off again.
 */
#include "tools/vornix/perfetto/machine_recorder.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "host/wire/mac_address.h"
#include "host/wire/wire.h"
#include "tools/vornix/report/loss_causes.h"

namespace vornix::perfetto {
namespace {

// The PC and its tracks; the segment is a process of its own.
constexpr int kPcPid = 1;
constexpr int kCpuTid = 1;
constexpr int kAdapterTid = 10;  // + the adapter's index
constexpr int kWirePid = 2;
constexpr int kWireTid = 1;
// The same number as kAdapterTid does not clash, because these tracks belong to kWirePid and a
// track is known by its pid and tid together.
constexpr int kAttemptTid = 10;  // + the station's place among those that collided

// Flows bind to their slices by id: "0x1f".
std::string flow_id(uint64_t id)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)id);
    return text;
}

// Metadata events ("ph" M) give a process or a track its displayed name; for a process_name the
// callers pass tid 0.
Json metadata(const char* what, int pid, int tid, const std::string& name)
{
    return Json{{"ph", "M"}, {"name", what}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}};
}

const char* destination_kind(const std::array<uint8_t, 6>& d)
{
    // The broadcast test must come first, since an address of all 0xFF also has the group bit set.
    // A first byte of 0x01 gives multicast, 0x02 directed.
    if (std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0xFF; })) {
        return "broadcast";
    }
    return (d[0] & 1) ? "multicast" : "directed";
}

} // namespace

// stream_ has to be declared ahead of command_ in the class: members are initialised in
// declaration order, and command is moved from when command_ is made.
MachineRecorder::MachineRecorder(machine::Machine& machine, const std::string& path, std::string command,
                                 uint64_t limit)
    : m_(machine), stream_(path, command, limit), command_(std::move(command))
{
    emit(metadata("process_name", kPcPid, 0, "PC (vornix " + command_ + ")"), 0);
    emit(metadata("thread_name", kPcPid, kCpuTid, "CPU " + m_.processor().profile().name), 0);
    emit(metadata("process_name", kWirePid, 0, "segment"), 0);
    emit(metadata("thread_name", kWirePid, kWireTid, "wire"), 0);
    // Frames cut short before the recorder existed are taken as the baseline, so sample_wire()
    // does not report them.
    aborted_seen_ = m_.segment().stats().aborted;
    m_.processor().observe_kinds([this](cpu::Kind kind, bool entering) { work(kind, entering); });
}

MachineRecorder::~MachineRecorder()
{
    // The observers and the scheduled event capture this, so none may outlive the object. After
    // finish() these steps find nothing left to undo.
    m_.processor().observe_kinds(nullptr);
    detach();
    if (frame_event_ != 0) {
        m_.clock().cancel(frame_event_);
    }
}

void MachineRecorder::attach()
{
    if (attached_) {
        return;
    }
    attached_ = true;
    m_.wrapper().dispatcher().observe_handlers(
        [this](ndis::MiniportAdapter& a, ndis::Handler h, bool entering) { handler(a, h, entering); });
    m_.segment().add_sink(this);
}

void MachineRecorder::detach()
{
    if (!attached_) {
        return;
    }
    attached_ = false;
    m_.wrapper().dispatcher().observe_handlers(nullptr);
    m_.segment().remove_sink(this);
}

// Growing the lanes may move them, so do not hold a reference across a call with a larger index.
MachineRecorder::Lane& MachineRecorder::lane(size_t index)
{
    if (lanes_.size() <= index) {
        lanes_.resize(index + 1);
    }
    return lanes_[index];
}

void MachineRecorder::name_adapter(size_t index, std::string name)
{
    lane(index).name = std::move(name);
    // Clearing the flag makes name_tracks() write the track's name again, with the new text.
    lane(index).named = false;
}

std::optional<size_t> MachineRecorder::index_of(const ndis::MiniportAdapter& adapter) const
{
    // Adapters are told apart by address; one that is not this machine's gives nullopt, and
    // handler() ignores its calls.
    for (size_t i = 0; i < m_.adapter_count(); i++) {
        if (&m_.adapter(i) == &adapter) {
            return i;
        }
    }
    return std::nullopt;
}

// The adapter's track is named once its interrupt line is known.
void MachineRecorder::name_tracks(size_t index)
{
    Lane& l = lane(index);
    if (l.name.empty()) {
        l.name = "adapter " + std::to_string(index);
    }
    if (!l.line) {
        l.line = m_.wrapper().interrupts().line_of(m_.adapter(index));
    }
    if (l.named || !l.line) {
        return;
    }
    l.named = true;
    emit(metadata("thread_name", kPcPid, kAdapterTid + int(index), l.name + ": IRQ " + std::to_string(*l.line)),
         0);
}

// A complete event ("ph" X) carries its duration, so it can be written only once its end is known;
// the start time goes to emit() separately.
Json MachineRecorder::slice(std::string name, const char* category, int pid, int tid, hal::Nanoseconds dur)
{
    return Json{{"ph", "X"},   {"name", std::move(name)}, {"cat", category},
                {"pid", pid},  {"tid", tid},              {"dur", TraceEventStream::duration_micros(dur)}};
}

// The levels that move between handler calls and frames: each adapter's
// IRQ line, its ring fill and overwrite, and the wire's collisions.
void MachineRecorder::sample()
{
    hal::Nanoseconds now = m_.clock().now();
    for (size_t i = 0; i < m_.adapter_count(); i++) {
        Lane& l = lane(i);
        name_tracks(i);
        board::Board& b = m_.board(i);
        // The line's own stamps give its moves exactly (the board's level
        // until the interrupt is connected).
        bool irq = l.line ? m_.lines().raised(*l.line) : b.irq();
        // Only the level at each sample is compared, so a line that rises and falls again between
        // two samples leaves no step in the counter.
        if (irq != l.irq) {
            hal::Nanoseconds at = now;
            if (l.line) {
                at = irq ? m_.lines().raised_at(*l.line) : m_.lines().lowered_at(*l.line);
                // Keeps the counter's steps in time order: with the last step at 500 and now at
                // 900, a stamp of 300 is written as 500.
                at = std::clamp(at, l.irq_since, now);
            }
            l.irq = irq;
            l.irq_since = at;
            std::string counter = l.name + (l.line ? " IRQ " + std::to_string(*l.line) : " IRQ");
            emit(Json{{"ph", "C"}, {"name", counter}, {"pid", kPcPid}, {"args", {{"level", irq ? 1 : 0}}}}, at);
        }
        const board::Dp8390State& r = b.registers();
        bool overflow = b.ring_overflowed();
        // Skips a ring whose bounds are not set up yet, which would make size zero or wrong for
        // the modulo below.
        if (r.pstop > r.pstart) {
            unsigned size = r.pstop - r.pstart;
            // BNRY trails the next page to read by one and wraps at pstop. With pstart 0x46, pstop
            // 0x80, bnry 0x7F and curr 0x4A, size is 58, next_read is 0x46 and used is (74 + 58 -
            // 70) % 58 = 4. A full ring would come out as 0, like an empty one, so an overflow is
            // given the whole size.
            unsigned next_read = r.bnry + 1u >= r.pstop ? r.pstart : r.bnry + 1u;
            unsigned used = overflow ? size : (r.curr + size - next_read) % size;
            if (l.ring_pages != used) {
                l.ring_pages = used;
                emit(Json{{"ph", "C"}, {"name", l.name + " ring fill"}, {"pid", kPcPid}, {"args", {{"pages", used}}}},
                     now);
            }
        }
        // Marks only the change into overflow; the flag must clear before another mark is written.
        if (overflow && !l.overflowed) {
            instant(i, "receive ring overwritten");
        }
        l.overflowed = overflow;
    }
    sample_wire();
}

void MachineRecorder::sample_wire()
{
    const net::Segment::Stats& s = m_.segment().stats();
    // One mark can stand for several frames: it carries the number since the last sample and the
    // time of this sample, not of the cut.
    if (s.aborted != aborted_seen_) {
        emit(Json{{"ph", "i"},
                  {"s", "t"},
                  {"name", "frame cut short"},
                  {"cat", "wire"},
                  {"pid", kWirePid},
                  {"tid", kWireTid},
                  {"args", {{"frames", s.aborted - aborted_seen_}}}},
             m_.clock().now());
        aborted_seen_ = s.aborted;
    }
}

void MachineRecorder::collided(const net::CollidedAttempt& a)
{
    if (finished_) {
        return;
    }
    // Colliding attempts overlap in time, and slices on one track must nest, so each station gets
    // its own track in the order of first collision: 10, 11, 12 and so on.
    auto it = attempt_tracks_.find(a.station);
    if (it == attempt_tracks_.end()) {
        int tid = kAttemptTid + int(attempt_tracks_.size());
        it = attempt_tracks_.emplace(std::string(a.station), tid).first;
        emit(metadata("thread_name", kWirePid, tid, "attempts of " + std::string(a.station)), 0);
    }
    Json args{{"station", a.station}, {"outcome", "collided"}, {"attempt", a.attempts}, {"late", a.late},
              {"given_up", a.given_up}};
    Json s = slice("collided", "collision", kWirePid, it->second, a.stop - a.start);
    s["args"] = args;
    emit(std::move(s), a.start);
    emit(Json{{"ph", "i"}, {"s", "t"}, {"name", "collision"}, {"cat", "wire"}, {"pid", kWirePid}, {"tid", kWireTid},
              {"args", std::move(args)}},
         a.heard);
}

void MachineRecorder::work(cpu::Kind kind, bool entering)
{
    if (kind != cpu::Kind::Protocol || finished_) {
        return;
    }
    // The receive pass moves the ring's boundary between two indications.
    sample();
    if (entering) {
        // The handler and adapter are placeholders here, as close() ignores both for a protocol
        // entry.
        open_.push_back(Open{true, ndis::Handler::Send, 0, m_.clock().now(), std::nullopt});
    } else {
        close(true, ndis::Handler::Send, 0);
    }
}

std::optional<MachineRecorder::Open> MachineRecorder::close(bool protocol, ndis::Handler h, size_t adapter)
{
    auto match = [&](const Open& o) {
        return o.protocol == protocol && (protocol || (o.handler == h && o.adapter == adapter));
    };
    // The search runs from the innermost entry outwards. An exit without a recorded entry, such as
    // that of a call already running at attach(), leaves the stack as it was.
    auto it = std::find_if(open_.rbegin(), open_.rend(), match);
    if (it == open_.rend()) {
        return std::nullopt;
    }
    hal::Nanoseconds now = m_.clock().now();
    // Both nest with the calls that make them: nothing is left open
    // inside; should something be, it ends here too, inside its parent.
    while (!match(open_.back())) {
        Open inner = std::move(open_.back());
        open_.pop_back();
        end_slice(inner, now);
    }
    Open o = std::move(open_.back());
    open_.pop_back();
    // The entry must be off the stack by now, because end_slice() takes the top of open_ for its
    // parent. It empties held but keeps flow_in, which handler() reads from the returned copy.
    end_slice(o, now);
    return o;
}

void MachineRecorder::handler(ndis::MiniportAdapter& adapter, ndis::Handler h, bool entering)
{
    if (finished_) {
        return;
    }
    auto index = index_of(adapter);
    if (!index) {
        return;
    }
    hal::Nanoseconds now = m_.clock().now();
    // Sampling first brings the lane into being and looks up its interrupt line, both of which are
    // used below.
    sample();
    Lane& l = lane(*index);
    if (entering) {
        Open o{false, h, *index, now, std::nullopt};
        if (h == ndis::Handler::Isr && l.line) {
            // The wait from the line's rise (or the last ISR, for a line
            // that stayed up) to this ISR; one flow id runs from it through
            // the ISR to the deferred handler that ISR queued.
            hal::Nanoseconds rose = std::clamp(m_.lines().raised_at(*l.line), l.last_isr, now);
            uint64_t id = next_flow_++;
            Json wait = slice("IRQ " + std::to_string(*l.line) + " waiting", "interrupt", kPcPid,
                              kAdapterTid + int(*index), now - rose);
            wait["bind_id"] = flow_id(id);
            wait["flow_out"] = true;
            emit(std::move(wait), rose);
            o.flow_in = id;
            l.last_isr = now;
        }
        if (h == ndis::Handler::HandleInterrupt && !l.isrs.empty()) {
            // The first ISR since the last deferred handler queued this one.
            o.flow_in = l.isrs.front();
            // The later ISRs were served by the same deferred handler: with ids 5, 6 and 7
            // pending, it is joined to 5 and the others are dropped.
            l.isrs.clear();
        }
        if (h == ndis::Handler::Reset) {
            instant(*index, "reset");
        }
        open_.push_back(std::move(o));
        return;
    }
    std::optional<Open> o = close(false, h, *index);
    // The limit keeps the list from growing while ISRs come without a deferred handler; as only
    // the first id is used, the ones left out change nothing.
    if (o && o->flow_in && h == ndis::Handler::Isr && l.isrs.size() < kPendingIsrs) {
        l.isrs.push_back(*o->flow_in);
    }
}

void MachineRecorder::end_slice(Open& o, hal::Nanoseconds end)
{
    std::vector<std::pair<Json, hal::Nanoseconds>> out;
    out.reserve(1 + o.held.size());
    out.emplace_back(slice_of(o, end), o.start);
    std::move(o.held.begin(), o.held.end(), std::back_inserter(out));
    o.held.clear();
    // Puts an outer slice ahead of inner ones that began at the same instant. If both start at 100
    // and the inner ends at 150, it waits in the outer's held until the outer ends at 300, and
    // then the outer is written first.
    if (!open_.empty() && open_.back().start == o.start) {
        auto& into = open_.back().held;
        std::move(out.begin(), out.end(), std::back_inserter(into));
        return;
    }
    for (auto& [e, at] : out) {
        emit(std::move(e), at);
    }
}

Json MachineRecorder::slice_of(const Open& o, hal::Nanoseconds end) const
{
    if (o.protocol) {
        return slice("protocols", "protocol", kPcPid, kCpuTid, end - o.start);
    }
    // Read directly because lane() may grow the list and is not const; the sample at the handler's
    // entry has already made this lane.
    const Lane& l = lanes_[o.adapter];
    Json s = slice(l.name + ": " + ndis::handler_name(o.handler), "handler", kPcPid, kCpuTid, end - o.start);
    s["args"] = {{"adapter", l.name}};
    if (o.flow_in) {
        s["bind_id"] = flow_id(*o.flow_in);
        s["flow_in"] = true;
        if (o.handler == ndis::Handler::Isr) {
            s["flow_out"] = true;  // on to the deferred handler it queued
        }
    }
    return s;
}

void MachineRecorder::instant(size_t adapter, std::string_view what)
{
    if (finished_) {
        return;
    }
    name_tracks(adapter);
    emit(Json{{"ph", "i"},
              {"s", "t"},
              {"name", std::string(what)},
              {"cat", "adapter"},
              {"pid", kPcPid},
              {"tid", kAdapterTid + int(adapter)},
              {"args", {{"adapter", lane(adapter).name}}}},
         m_.clock().now());
}

void MachineRecorder::mark(std::string_view what)
{
    if (finished_) {
        return;
    }
    // Scope "g" draws the mark across all tracks, where the "t" of instant() stays on one.
    emit(Json{{"ph", "i"}, {"s", "g"}, {"name", std::string(what)}, {"cat", "run"}, {"pid", kPcPid},
              {"tid", kCpuTid}},
         m_.clock().now());
}

void MachineRecorder::frame(hal::Nanoseconds at, std::span<const uint8_t> bytes)
{
    if (finished_) {
        return;
    }
    // A frame still pending is closed before the new one replaces it, so that losses counted up to
    // now are charged to the earlier frame.
    close_frame();
    wire_frames_++;
    WireFrame f;
    f.end = at;
    f.length = bytes.size();
    // A frame too short to hold both addresses keeps the defaults of WireFrame.
    if (bytes.size() >= 12) {
        std::memcpy(f.destination.data(), bytes.data(), 6);
        std::memcpy(f.source.data(), bytes.data() + 6, 6);
    }
    frame_ = f;
    // The stations take the frame right after the sinks see it: what it
    // did to them is looked at in an event due at once, after theirs.
    frame_event_ = m_.clock().schedule_at(at, [this] {
        // Cleared first, so that close_frame() does not cancel the event that is running.
        frame_event_ = 0;
        close_frame();
    });
}

// The frame's slice, with what the boards counted since the last one:
// a station that missed it or was not listening, a runt, a damaged frame.
void MachineRecorder::close_frame()
{
    if (!frame_) {
        return;
    }
    WireFrame f = *frame_;
    frame_.reset();
    if (frame_event_ != 0) {
        m_.clock().cancel(frame_event_);
        frame_event_ = 0;
    }
    Json losses = Json::array();
    for (size_t i = 0; i < m_.adapter_count(); i++) {
        Lane& l = lane(i);
        const board::Board::Counters& c = m_.board(i).counters();
        auto moved = [&](uint64_t now, uint64_t before, report::LossCause cause) {
            // A counter that moved by more than one still gives a single entry for its station and
            // cause.
            if (now != before) {
                losses.push_back({{"station", l.name}, {"cause", report::loss_cause(cause).id}});
            }
        };
        moved(c.frames_runt, l.seen.frames_runt, report::LossCause::Runt);
        moved(c.frames_errored, l.seen.frames_errored, report::LossCause::CrcError);
        moved(c.frames_lost, l.seen.frames_lost, report::LossCause::NotListening);
        moved(c.frames_missed, l.seen.frames_missed, report::LossCause::RingFull);
        moved(c.frames_received_long, l.seen.frames_received_long, report::LossCause::TooLong);
        l.seen = c;
    }
    // The sink is told of a frame at its end, so the start is worked out backwards; the minimum
    // keeps it from falling before time zero.
    hal::Nanoseconds on_line = std::min(f.end, wire::wire_time(f.length));
    // A loss at one station is enough for "lost", even if others took the frame. A short frame
    // that no board counted as a loss is still "delivered".
    const char* outcome = losses.empty() ? "delivered" : f.length < 60 ? "runt" : "lost";
    std::string dest = wire::format_mac(f.destination);
    Json s = slice(std::to_string(f.length) + " B to " + destination_kind(f.destination), "wire", kWirePid, kWireTid,
                   on_line);
    Json args;
    args["length"] = f.length;
    args["destination"] = dest;
    args["source"] = wire::format_mac(f.source);
    args["kind"] = destination_kind(f.destination);
    args["outcome"] = outcome;
    args["losses"] = std::move(losses);
    s["args"] = std::move(args);
    emit(std::move(s), f.end - on_line);
    // Shows at once what the frame did to the rings and interrupt lines.
    sample();
}

bool MachineRecorder::finish(std::string* error)
{
    if (!finished_) {
        // The last frame is closed before finished_ is set, because an instant() reached through
        // its sample would write nothing afterwards.
        close_frame();
        finished_ = true;
        detach();
        m_.processor().observe_kinds(nullptr);
        Json other{{"command", "vornix " + command_},
                   {"time", "virtual time from the run's start"},
                   {"wire_frames", wire_frames_},
                   {"cpu", m_.processor().profile().name}};
        stream_.finish(std::move(other));
    }
    if (!stream_.ok() && error != nullptr) {
        *error = stream_.error();
    }
    // Later calls skip the closing work and report the stream's state again; error may be null.
    return stream_.ok();
}

} // namespace vornix::perfetto
