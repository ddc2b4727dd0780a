// The run's summary as JSON, the same figures as the text, for scripts.
#pragma once

#include <string>

#include "tools/vornix/scenario/run_summary.h"

namespace vornix::scenario {

std::string stats_json(const RunSummary& summary);
// Writes it to a file; false with a reason when that fails.
bool write_stats_json(const RunSummary& summary, const std::string& path, std::string& error);

} // namespace vornix::scenario
