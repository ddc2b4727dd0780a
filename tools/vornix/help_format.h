// The help as a person reads it in a terminal: every line within 80
// columns, a long description wrapped under itself (an option's under its
// description column, a paragraph under its first word).
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace vornix::tool {

constexpr size_t kHelpWidth = 80;

// Wraps every line of `text` longer than `width` at spaces; the lines it
// continues start where the line's text (or its second column) starts.
std::string wrap_help(const std::string& text, size_t width = kHelpWidth);

// CLI11's formatter with its output wrapped; set on the program before its
// commands are made, so that they take it too.
std::shared_ptr<CLI::Formatter> make_help_formatter();

} // namespace vornix::tool
