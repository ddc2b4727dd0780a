// The timeline picture of a run, as SVG: one lane per station over virtual
// time. Every station's lane shows the frames it put on the wire (coloured
// by kind, outlined in red when a station they were for lost them) and red
// crosses where it lost a frame; an adapter's lane also shows its interrupt
// line, the handlers running (nested ones drawn inside), the receive ring's
// fill level with its overwrites marked, and the transmit slots in use.
// The picture has a viewBox, so a browser zooms it; a small script adds
// wheel zoom and drag along the time axis.
//
// Element classes a script (or a test) can count: "frame" (one per frame on
// the wire, plus "directed", "multicast" or "broadcast", and "lost"),
// "loss" (one per station that lost a frame), "overwrite" (one per ring
// overwrite), "handler", "irq", "ring", "slots", "event".
#pragma once

#include <string>

#include "tools/vornix/scenario/timeline_data.h"

namespace vornix::scenario {

std::string render_timeline_svg(const Timeline& timeline);
bool write_timeline_svg(const Timeline& timeline, const std::string& path, std::string& error);

} // namespace vornix::scenario
