// A number from a summary the program printed: the first group of a
// pattern ("segment +(\d+) frames"); a failure, and 0, when it is not there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

namespace vornix::cli_test {

inline uint64_t summary_figure(const std::string& out, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for " << pattern << " in\n" << out;
        return 0;
    }
    return std::stoull(m[1]);
}

} // namespace vornix::cli_test
