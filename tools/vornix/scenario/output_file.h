// Writes one output of a run (statistics, timeline) to a file at once.
#pragma once

#include <string>

namespace vornix::scenario {

// False with the reason in `error` when the file cannot be written.
bool write_text_file(const std::string& path, const std::string& text, std::string& error);

} // namespace vornix::scenario
