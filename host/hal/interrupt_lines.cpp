/*
 * Keeps one record per connected line and answers level queries from it, by calling the device's
 * function or reading the level last driven. Connects, disconnects, touches and real level changes
 * all go through one routine that counts them and makes the attached bus's hook due. A line must
 * be connected before it is driven.
 */
#include "host/hal/interrupt_lines.h"

#include <algorithm>

#include "host/hal/port_bus.h"

namespace vornix::hal {

void InterruptLines::note_change()
{
    changes_++;
    if (notify_ != nullptr) {
        notify_->make_hook_due();
    }
}

const InterruptLines::Line* InterruptLines::find(unsigned line) const
{
    for (const Line& l : lines_) {
        if (l.number == line) {
            return &l;
        }
    }
    return nullptr;
}

InterruptLines::Line* InterruptLines::find(unsigned line)
{
    return const_cast<Line*>(static_cast<const InterruptLines*>(this)->find(line));
}

bool InterruptLines::connect(unsigned line, std::function<bool()> level)
{
    if (has_device(line)) {
        return false;
    }
    // Counted before the move below, which leaves `level` in an unspecified state.
    sampled_ += level ? 1 : 0;
    lines_.push_back({line, std::move(level)});
    note_change();
    return true;
}

bool InterruptLines::connect_driven(unsigned line)
{
    if (has_device(line)) {
        return false;
    }
    lines_.push_back({line, {}});
    note_change();
    return true;
}

void InterruptLines::drive(unsigned line, bool level)
{
    Line* l = find(line);
    // Driving low, high, high, low on a new line notes two changes: repeats keep the first edge's
    // time. Unconnected and sampled lines are ignored.
    if (l != nullptr && !l->level && l->driven_level != level) {
        l->driven_level = level;
        (level ? l->rose_at : l->fell_at) = stamp_ != nullptr ? stamp_->now() : 0;
        note_change();
    }
}

void InterruptLines::disconnect(unsigned line)
{
    auto it = std::find_if(lines_.begin(), lines_.end(), [line](const Line& l) { return l.number == line; });
    if (it != lines_.end()) {
        // Taken off before the erase invalidates `it`.
        sampled_ -= it->level ? 1 : 0;
        lines_.erase(it);
        note_change();
    }
}

bool InterruptLines::raised(unsigned line) const
{
    const Line* l = find(line);
    if (l == nullptr) {
        return false;
    }
    return l->level ? l->level() : l->driven_level;
}

Nanoseconds InterruptLines::raised_at(unsigned line) const
{
    const Line* l = find(line);
    Nanoseconds now = stamp_ != nullptr ? stamp_->now() : 0;
    // An unconnected line also reads as now; a driven line that never rose gives 0.
    return l == nullptr || l->level ? now : l->rose_at;
}

Nanoseconds InterruptLines::lowered_at(unsigned line) const
{
    const Line* l = find(line);
    Nanoseconds now = stamp_ != nullptr ? stamp_->now() : 0;
    return l == nullptr || l->level ? now : l->fell_at;
}

} // namespace vornix::hal
