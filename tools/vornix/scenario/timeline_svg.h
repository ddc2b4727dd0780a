// The timeline picture of a run, as SVG: one lane per station over virtual
// time. Every station's lane shows the frames it put on the wire (coloured
// by kind, outlined in red when a station they were for lost them) and red
// crosses where it lost a frame; an adapter's lane also shows its interrupt
// line, the handlers running (nested ones drawn inside), the receive ring's
// fill level with its overwrites marked, and the transmit slots in use.
// The picture has a viewBox, so a browser zooms it; a small script adds
// wheel zoom and drag along the time axis.
//
// It is drawn at its own resolution, 1600 pixel columns across the run:
// whatever falls in one column of a row is one mark with its count, so any
// run, however long, renders in bounded elements. Per lane at most 1600
// frame marks, 1600 loss crosses, 1600 overwrite marks and 1600 event
// marks, 3200 handler bars (two nesting depths) and three step paths
// (the IRQ line, ring fill and transmit slots keep only each tenth of a
// pixel's extremes): under 21,000 elements a lane, titles included, so
// rsvg-convert's limit of 1,000,000 elements takes runs of 45 lanes.
// Only frames that ended within the run are drawn (not those the peers send
// while the adapters halt after it), as the summary counts them.
//
// Element classes a script (or a test) can count: "frame" (a mark of the
// frames one station sent in one column, data-frames its count and
// data-lost those a station they were for lost; class "directed",
// "multicast", "broadcast" or "mixed", and "lost"), "loss" (data-count:
// frames a station lost in one column, any cause its board counts: ring
// full, not listening, runt, CRC error), "overwrite" and "event"
// (data-count), "handler", "irq", "ring", "slots".
#pragma once

#include <string>

#include "tools/vornix/scenario/timeline_data.h"

namespace vornix::scenario {

std::string render_timeline_svg(const Timeline& timeline);
bool write_timeline_svg(const Timeline& timeline, const std::string& path, std::string& error);

} // namespace vornix::scenario
