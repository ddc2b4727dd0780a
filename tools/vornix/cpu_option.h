// The processor of the simulated PC, for every command that runs one:
// `--cpu PROFILE`, else a scenario's `cpu` key, else $VORNIX_CPU, else the
// program's default, a period PC (486dx2-66). The checkers (conform,
// explore) run on the ideal processor unless --cpu names another, whatever
// $VORNIX_CPU says, so that their figures and CI runs stay as they are.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "host/cpu/profile.h"

namespace vornix::tool {

// Adds --cpu to a command; the name is checked against the profiles, and
// cpu::choose_profile gives the profile of a run from it.
CLI::Option* add_cpu_option(CLI::App& cmd, std::string& name);

// --cpu for a checker, whose default is ideal.
CLI::Option* add_checker_cpu_option(CLI::App& cmd, std::string& name);
// The profile a checker runs on: the one named (checked by the option), else ideal.
const cpu::Profile& checker_profile(const std::string& name);

} // namespace vornix::tool
