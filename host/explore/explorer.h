// The interrupt may preempt any handler that runs with the card unmasked,
// between any two of its port accesses, and on a processor whose code
// costs time also where a charge of that code ends (before an access or a
// wrapper call, at the handler's call and return). The explorer takes one
// handler path (a send, a set request, a reset), runs it once to count
// these points n (its port accesses alone on the ideal processor), and then
// for every k in 1..n runs it again on a fresh machine with an event raised
// right at point k: a frame arriving from the wire or the transmission on
// the wire finishing. Each schedule must leave
//  - the path's own port accesses as in the unpreempted run (a status read
//    may also show the event's bit);
//  - card and record, when the deferred handler starts, as after the
//    unpreempted path except for what the event and the ISR change: IMR 0
//    (masked by the ISR), the event's bit in ISR, and for a frame its ring
//    pages, CURR, CLDA, RSR and the board's receive count; for a
//    transmission TSR and the board's transmit count; nothing in the record;
//  - once served, card, record, indications, wire and completions exactly
//    as when the event comes after the unpreempted path;
//  - the ISR run once, never inside a synchronised routine, and no rule
//    violation, wrapper fault or error-log entry.
// A frame that arrives while the path has the controller stopped or in
// loopback is lost to the station, as on the real controller; such a
// schedule must end as the unpreempted run with one frame lost. One stored
// before a reset's first access is dropped with the ring: that schedule
// must end as the unpreempted run with one frame more received by the board.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/cpu/profile.h"

namespace vornix::explore {

class Run;

enum class Event { FrameArrives, TransmissionEnds };
const char* event_name(Event event);

struct Path {
    std::string id;    // a word: "send_word", "reset"
    std::string name;  // for people: "send, word mode"
    bool byte_wide = false;
    // A transmission is under way when the path begins, whatever the event.
    bool behind_transmission = false;
    std::vector<Event> events;
    // The path itself, on a running adapter with a protocol bound; its
    // result is checked as the unpreempted run's.
    std::function<uint32_t(Run&)> run;
    // The path sets the receive ring up afresh (a reset): a frame stored
    // before its first access (taken where the wrapper's call into it ends,
    // on a processor whose code costs time) goes with the ring, unindicated.
    bool drops_ring = false;
};

// The send, set and reset paths.
std::vector<Path> standard_paths();

struct Outcome {
    std::string path;
    Event event = Event::FrameArrives;
    uint64_t accesses = 0;    // port accesses of the unpreempted path
    uint64_t charges = 0;     // ... and ends of its code's charges (none on ideal)
    uint64_t schedules = 0;   // runs with the event right at point k, one per access or charge
    uint64_t taken = 0;       // ... in which the event raised the interrupt there
    uint64_t lost = 0;        // ... in which the controller could not take it
    uint64_t failed = 0;      // schedules with a check that did not hold
    std::vector<uint64_t> taken_after;  // the points k at which it was taken
    std::vector<std::string> failures;  // the first few, one line each
    bool passed() const { return failures.empty(); }
};

// Every machine of the exploration runs on `processor`.
Outcome explore(const Path& path, Event event, const cpu::Profile& processor = cpu::ideal_profile());

} // namespace vornix::explore
