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

std::string format_table(const std::vector<RowFigures>& rows, const BusCosts& costs);
std::string format_notes(const std::vector<RowFigures>& rows, const BusCosts& costs);
std::string format_json(const std::vector<RowFigures>& rows, const BusCosts& costs);
// Only the figures that are the same on every run of a build (virtual time,
// allocations), so that the README can be checked against them.
std::string format_markdown(const std::vector<RowFigures>& rows, const BusCosts& costs);

constexpr const char* kReadmeBegin = "<!-- figures:begin (make figures writes this section) -->";
constexpr const char* kReadmeEnd = "<!-- figures:end -->";
// The text with the section between the markers replaced; empty when the
// markers are missing.
std::string replace_section(const std::string& text, const std::string& section);

} // namespace vornix::bench
