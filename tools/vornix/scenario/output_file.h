// Writes one output of a run (statistics, timeline) to a file at once; the
// name "-" is standard output, as for every output the program writes.
#pragma once

#include <string>

namespace vornix::scenario {

inline bool is_standard_output(const std::string& path) { return path == "-"; }

// False with the reason in `error` when the file cannot be written.
bool write_text_file(const std::string& path, const std::string& text, std::string& error);

// The path as messages name it ("standard output" for "-").
std::string output_name(const std::string& path);

} // namespace vornix::scenario
