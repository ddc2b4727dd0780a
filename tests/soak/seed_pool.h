// Seeds run each in a process of its own, a few at a time: a run that
// aborts (a hang's watchdog, a failed assertion, a crash) takes only its
// own seed along, and every other seed still reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vornix::soak {

struct LostSeed {
    uint32_t seed;
    std::string how;  // "was killed by signal 6 (Aborted)", "exited with status 3"
};

// What one seed's process does: writes its lines to `out`, returns normally.
using SeedWork = std::function<void(uint32_t seed, FILE* out)>;
// Each line a seed's process wrote, without its newline, as it comes.
using SeedLine = std::function<void(uint32_t seed, const std::string& line)>;

// Runs `work` for the seeds first to last, at most `jobs` processes at a
// time, and returns the seeds whose process did not end normally (or could
// not be started), in the order they ended. Lines a lost seed wrote
// before it ended have been passed on.
std::vector<LostSeed> run_seeds(uint32_t first, uint32_t last, unsigned jobs, const SeedWork& work,
                                const SeedLine& line);

} // namespace vornix::soak
