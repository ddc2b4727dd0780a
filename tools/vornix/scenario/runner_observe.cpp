// Running and watching a run: the event loop up to each action, the trace
// and the timeline fed from handler calls and frames on the wire.
#include "tools/vornix/scenario/runner_state.h"

namespace vornix::scenario {

// Hands the port accesses gathered on the bus to the trace and clears them so that none is written
// twice. Callers flush before writing a line of their own, which keeps the accesses ahead of what
// followed them.
void ScenarioRunner::State::flush_trace()
{
    if (options.trace == nullptr) {
        return;
    }
    hal::PortBus& bus = machine->bus();
    for (const hal::TraceRecord& r : bus.trace()) {
        options.trace->access(r);
    }
    bus.clear_trace();
}

void ScenarioRunner::State::mark(AdapterRun& a, const std::string& text)
{
    flush_trace();
    hal::Nanoseconds now = machine->clock().now();
    if (options.trace) {
        options.trace->note(now, a.declared->name, text);
    }
    if (options.record_timeline && recording()) {
        timeline.lanes[a.lane].events.push_back({now - origin, text});
    }
    if (perfetto) {
        perfetto->instant(a.index, "scenario: " + text);
    }
}

void ScenarioRunner::State::sample(AdapterRun& a, bool record_may_be_read)
{
    board::Board& b = machine->board(a.index);
    hal::Nanoseconds now = machine->clock().now();
    bool overflow = b.ring_overflowed();
    if (overflow && !a.overflowed) {
        flush_trace();
        a.overwrites++;
        a.delivered_at_overwrite = a.delivered();
        if (options.record_timeline && recording()) {
            timeline.lanes[a.lane].overwrites.push_back(now - origin);
        }
        if (options.trace) {
            options.trace->note(now, a.declared->name, "receive ring overwritten");
        }
    }
    a.overflowed = overflow;
    if (!options.record_timeline || !recording()) {
        return;
    }
    TimelineLane& lane = timeline.lanes[a.lane];
    hal::Nanoseconds at = since_origin();
    auto put = [at](std::vector<TimelinePoint>& points, double v) {
        if (points.empty() || points.back().value != v) {
            points.push_back({at, v});
        }
    };
    put(lane.irq, b.irq() ? 1 : 0);
    const board::Dp8390State& r = b.registers();
    if (r.pstop > r.pstart) {
        unsigned size = r.pstop - r.pstart;
        unsigned next_read = r.bnry + 1u >= r.pstop ? r.pstart : r.bnry + 1u;
        unsigned used = (r.curr + size - next_read) % size;
        put(lane.ring_fill, overflow ? 1.0 : double(used) / size);
    }
    if (record_may_be_read) {
        const auto* record = static_cast<const ADAPTER*>(machine->context(a.index));
        if (record != nullptr) {
            unsigned full = 0;
            unsigned count = std::min<unsigned>(record->TransmitSlotCount, VORNIX_MAX_TRANSMIT_SLOTS);
            for (unsigned i = 0; i < count; i++) {
                full += record->SlotState[i] == SLOT_FULL ? 1 : 0;
            }
            lane.slot_count = count ? count : 12;
            put(lane.tx_slots, full);
        }
    }
}

// The driver completes a send once the frame is in card memory, before it
// is on the wire; a reset or halt empties the slots, and what was in them
// never goes out. The frame on the line when it begins finishes inside it.
void ScenarioRunner::State::count_dropped_sends(AdapterRun& a, ndis::Handler h, bool entering)
{
    if (entering) {
        a.completed_at_handler = a.completed_ok();
        return;
    }
    uint64_t accounted =
        machine->board(a.index).counters().frames_transmitted + a.dropped_by_reset + a.dropped_by_halt;
    uint64_t dropped = a.completed_at_handler > accounted ? a.completed_at_handler - accounted : 0;
    (h == ndis::Handler::Reset ? a.dropped_by_reset : a.dropped_by_halt) += dropped;
}

void ScenarioRunner::State::on_handler(ndis::MiniportAdapter& m, ndis::Handler h, bool entering)
{
    if (perfetto) {
        perfetto->handler(m, h, entering);
    }
    auto it = by_adapter.find(&m);
    if (it == by_adapter.end()) {
        return;
    }
    AdapterRun& a = *it->second;
    flush_trace();
    if (h == ndis::Handler::Reset || h == ndis::Handler::Halt) {
        count_dropped_sends(a, h, entering);
    }
    hal::Nanoseconds now = machine->clock().now();
    if (options.trace) {
        options.trace->handler(now, a.declared->name, ndis::handler_name(h), entering);
    }
    // The record exists from a successful initialize until halt frees it.
    bool readable = m.state() == ndis::AdapterState::Running && h != ndis::Handler::Halt &&
                    h != ndis::Handler::Initialize;
    sample(a, readable);
    if (!options.record_timeline || !recording()) {
        return;
    }
    if (entering) {
        a.handler_starts.push_back(now);
        return;
    }
    if (a.handler_starts.empty()) {
        return;
    }
    TimelineSpan span;
    span.start = a.handler_starts.back() > origin ? a.handler_starts.back() - origin : 0;
    span.end = since_origin();
    span.handler = int(h);
    a.handler_starts.pop_back();
    span.depth = a.handler_starts.empty() ? 0 : 1;
    timeline.lanes[a.lane].handlers.push_back(span);
}

// An unknown sender gets a lane of its own on first sight. This may grow timeline.lanes, so hold
// no reference to a lane across the call.
size_t ScenarioRunner::State::lane_for(const MacAddress& source)
{
    auto it = lane_of_address.find(source);
    if (it != lane_of_address.end()) {
        return it->second;
    }
    TimelineLane lane;
    lane.name = format_mac(source);
    lane.description = "other station";
    timeline.lanes.push_back(lane);
    lane_of_address[source] = timeline.lanes.size() - 1;
    return timeline.lanes.size() - 1;
}

// Losses happen as a frame ends: the counters moved since the stations
// took the previous frame belong to this one.
void ScenarioRunner::State::close_frame()
{
    for (auto& a : adapters) {
        sample(*a, false);
        const auto& c = machine->board(a->index).counters();
        // Every cause the board counts as the frame ends: ring full, not
        // listening, a runt, a CRC error.
        uint64_t seen = c.frames_missed + c.frames_lost + c.frames_runt + c.frames_errored;
        if (seen != a->losses_seen && last_frame) {
            a->losses_seen = seen;
            MacAddress destination = parse_mac(last_frame->destination).value_or(MacAddress{});
            if (destination == a->address || (destination[0] & 1) != 0) {
                last_frame->lost_at.push_back(a->lane);
            }
        }
        a->losses_seen = seen;
    }
    if (last_frame && options.record_timeline && recording() && last_frame->end >= origin) {
        last_frame->start = last_frame->start > origin ? last_frame->start - origin : 0;
        last_frame->end -= origin;
        timeline.frames.push_back(*last_frame);
    }
    last_frame.reset();
}

void ScenarioRunner::State::frame(hal::Nanoseconds at, std::span<const uint8_t> bytes)
{
    close_frame();
    wire_frames++;
    // The stations take the frame right after the sinks see it: what it did
    // to them is looked at in an event due at once, after theirs.
    machine->clock().schedule_at(at, [this] { close_frame(); });
    if (bytes.size() < 14) {
        return;
    }
    TimelineFrame f;
    f.end = at;
    f.start = at - std::min<hal::Nanoseconds>(at, net::wire_time(bytes.size()));
    f.length = bytes.size();
    f.kind = kind_of(bytes.data());
    f.destination = format_mac(mac_at(bytes.data()));
    f.source = format_mac(mac_at(bytes.data() + 6));
    f.lane = lane_for(mac_at(bytes.data() + 6));
    if (options.trace) {
        flush_trace();
        options.trace->frame(at, describe_frame(bytes, timeline.lanes[f.lane].name));
    }
    last_frame = f;
}

void ScenarioRunner::State::tick()
{
    // Flushes on each 1024th call, so the bus's records do not pile up through a long stretch
    // without handlers or marks.
    if ((++ticks & 0x3FF) == 0) {
        flush_trace();
    }
}

// Progress comes from the clock: under load the wrapper may go from one
// handler to the next for a long while without the event loop's turn.
void ScenarioRunner::State::progress_event()
{
    if (!options.progress) {
        return;
    }
    options.progress(since_origin(), wire_frames);
    // The event schedules its own successor until the duration is reached, and then the chain
    // ends.
    if (since_origin() < scenario.duration) {
        clock_events.push_back(machine->clock().schedule_after(kProgressEvery, [this] { progress_event(); }));
    }
}

// Runs the machine up to time t. False means that options.stop asked for an end; a time already
// reached returns true at once.
bool ScenarioRunner::State::run_to(hal::Nanoseconds t)
{
    hal::Nanoseconds now = machine->clock().now();
    if (t <= now) {
        return true;
    }
    bool stopped = machine->run_until(
        [this] {
            tick();
            return options.stop && options.stop();
        },
        t - now);
    if (stopped) {
        return false;
    }
    now = machine->clock().now();
    // If the clock is still short of t, the remainder is run without asking options.stop.
    if (now < t) {
        machine->run_for(t - now);
    }
    return true;
}

} // namespace vornix::scenario
