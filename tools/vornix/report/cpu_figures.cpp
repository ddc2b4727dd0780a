/*
 * Turns a processor's load and interrupt latency into an ordered list of named figures, and that
 * list into a JSON object, so a figure added to the list appears in both.
 */
#include "tools/vornix/report/cpu_figures.h"

namespace vornix::report {

std::vector<std::pair<std::string, double>> cpu_figures(const cpu::Load& load, const cpu::LatencyHistogram& latency)
{
    // Shares become percentages, 0.25 giving 25, and latencies are divided by 1000 for the _us
    // keys, 2500 giving 2.5.
    return {{"busy_percent", 100.0 * load.busy_share()},
            {"interrupt_percent", 100.0 * load.share(cpu::Kind::Interrupt)},
            {"deferred_percent", 100.0 * load.share(cpu::Kind::Deferred)},
            {"handlers_percent", 100.0 * load.share(cpu::Kind::Handlers)},
            {"protocols_percent", 100.0 * load.share(cpu::Kind::Protocol)},
            {"interrupts", double(latency.count())},
            {"latency_median_us", latency.median() / 1000.0},
            {"latency_p99_us", latency.percentile(0.99) / 1000.0},
            {"latency_max_us", latency.max() / 1000.0}};
}

Json cpu_json(const std::string& profile, const cpu::Load& load, const cpu::LatencyHistogram& latency)
{
    Json j = Json::object();
    j["profile"] = profile;
    for (const auto& [name, value] : cpu_figures(load, latency)) {
        j[name] = number(value);
    }
    return j;
}

} // namespace vornix::report
