// The machine's interrupt request lines. A device either drives its line
// (it says when the level changes: the DP8390 board, whose level is
// ISR & IMR over the bits PRX to RDC) or connects a level function that is
// sampled whenever the line is looked at. The wrapper's interrupt object
// looks after every access and stall; changes() lets it skip the look when
// no driven line has moved and no line is sampled, and a flag set at each
// change lets the bus skip even that compare (see PortBus::watch_lines).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/hal/clock.h"

namespace vornix::hal {

class PortBus;

class InterruptLines {
public:
    // False when the line already has a device.
    bool connect(unsigned line, std::function<bool()> level);
    // A driven line starts low; drive() sets it.
    bool connect_driven(unsigned line);
    void drive(unsigned line, bool level);
    void disconnect(unsigned line);
    bool has_device(unsigned line) const { return find(line) != nullptr; }
    bool raised(unsigned line) const;

    // Counts driven-line changes, connects and disconnects, and touches.
    uint64_t changes() const { return changes_; }
    // Asks for a fresh look although no line moved (an ISR has just run, a
    // synchronised routine ended: a line still raised is due again).
    void touch() { note_change(); }
    // Every change from now on makes this bus's hook due (none: nullptr),
    // for the bus whose hook looks at the lines.
    void notify_on_change(PortBus* bus) { notify_ = bus; }
    // True while some line has a level function: then changes() tells nothing.
    bool any_sampled() const { return sampled_ != 0; }
    // Driven lines note the time they rise on this clock (none: they note 0).
    void stamp_with(const VirtualClock* clock) { stamp_ = clock; }
    // When the line last went from low to high, and from high to low (a
    // sampled line: now).
    Nanoseconds raised_at(unsigned line) const;
    Nanoseconds lowered_at(unsigned line) const;

private:
    struct Line {
        unsigned number;
        std::function<bool()> level;  // empty for a driven line
        bool driven_level = false;
        Nanoseconds rose_at = 0;
        Nanoseconds fell_at = 0;
    };
    void note_change();
    const Line* find(unsigned line) const;
    Line* find(unsigned line);

    std::vector<Line> lines_;
    uint64_t changes_ = 0;
    unsigned sampled_ = 0;
    PortBus* notify_ = nullptr;
    const VirtualClock* stamp_ = nullptr;
};

} // namespace vornix::hal
