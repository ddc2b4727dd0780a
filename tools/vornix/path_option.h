// File and device names on the command line: an empty one (a shell
// variable left unset) is refused for what it is, rather than taken as the
// option not given or passed on as a file that cannot be opened.
//
//   cmd->add_option("--stats", o.stats, "...")->check(kNotEmpty);
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace vornix::tool {

inline const CLI::Validator kNotEmpty(
    [](std::string& text) { return text.empty() ? std::string("an empty name; give a file or device") : std::string(); },
    "", "not empty");

} // namespace vornix::tool
