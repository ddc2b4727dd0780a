// The processor of the simulated PC, for every command that runs one:
// `--cpu PROFILE`, else a scenario's `cpu` key, else $VORNIX_CPU, else the
// program's default, a period PC (486dx2-66).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "host/cpu/profile.h"

namespace vornix::tool {

// Adds --cpu to a command; the name is checked against the profiles, and
// cpu::choose_profile gives the profile of a run from it.
CLI::Option* add_cpu_option(CLI::App& cmd, std::string& name);

} // namespace vornix::tool
