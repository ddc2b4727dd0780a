// Checks vornix --json documents against the schema in docs/ with Debian's
// python3-jsonschema (tests/cli/validate_report.py).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/program_runner.h"

namespace vornix::cli_test {

// Each file with the command its document must name; the run's output says
// what is wrong.
inline ProgramRun validate_reports(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    std::vector<std::string> args{(here / "validate_report.py").string(),
                                  (here / "../../docs/vornix-report.schema.json").string()};
    for (const auto& [path, command] : files) {
        args.push_back(path);
        args.push_back(command);
    }
    return run_program("/usr/bin/python3", args);
}

} // namespace vornix::cli_test
