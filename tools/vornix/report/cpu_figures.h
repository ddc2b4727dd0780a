// The processor's load by kind and its interrupt latency as named figures:
// one set of keys for the JSON of run, demo and host.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/cpu/processor.h"
#include "tools/vornix/report/json_report.h"

namespace vornix::report {

std::vector<std::pair<std::string, double>> cpu_figures(const cpu::Load& load, const cpu::LatencyHistogram& latency);

// The same as a JSON object, with the profile's name.
Json cpu_json(const std::string& profile, const cpu::Load& load, const cpu::LatencyHistogram& latency);

} // namespace vornix::report
