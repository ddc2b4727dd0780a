// The benchmark table three ways: for people (with notes on what bounds
// each figure that stays below its target), as JSON, and as the Markdown
// section the README carries between its figures markers.
#pragma once

#include <string>
#include <vector>

#include "bench/figures/rows.h"
#include "host/hal/port_bus.h"

namespace vornix::bench {

struct BusCosts {
    hal::Nanoseconds cost8 = 0;
    hal::Nanoseconds cost16 = 0;
};

// rows: the table on the ideal processor (the bus's and the driver's own
// ceilings); on_default: the same rows on the program's default processor,
// for their CPU load; at_load: the throughput-at-CPU-load rows.
std::string format_table(const std::vector<RowFigures>& rows, const BusCosts& costs);
std::string format_load_table(const std::vector<RowFigures>& at_load);
std::string format_notes(const std::vector<RowFigures>& rows, const BusCosts& costs);
std::string format_json(const std::vector<RowFigures>& rows, const std::vector<RowFigures>& on_default,
                        const std::vector<RowFigures>& at_load, const BusCosts& costs);
// Only the figures that are the same on every run of a build (virtual time,
// allocations), so that the README can be checked against them.
std::string format_markdown(const std::vector<RowFigures>& rows, const std::vector<RowFigures>& on_default,
                            const std::vector<RowFigures>& at_load, const BusCosts& costs);

constexpr const char* kReadmeBegin = "<!-- figures:begin (make figures writes this section) -->";
constexpr const char* kReadmeEnd = "<!-- figures:end -->";
// The text with the section between the markers replaced; empty when the
// markers are missing.
std::string replace_section(const std::string& text, const std::string& section);

} // namespace vornix::bench
