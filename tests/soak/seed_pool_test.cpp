// The long soak's seeds, each in a process of its own: a seed that aborts
// or exits badly is reported with how it ended, and every other seed, also
// those that would have followed it in the same worker, still reports.
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "tests/soak/seed_pool.h"

namespace vornix::soak {
namespace {

TEST(SeedPool, AnAbortedSeedTakesOnlyItselfAlong)
{
    std::map<uint32_t, std::vector<std::string>> lines;
    std::vector<LostSeed> lost = run_seeds(
        11, 16, 2,
        [](uint32_t seed, FILE* out) {
            std::fprintf(out, "seed %u begins\n", seed);
            std::fflush(out);
            if (seed == 12) {
                std::abort();  // as a hang's watchdog does
            }
            if (seed == 15) {
                _exit(3);
            }
            std::fprintf(out, "seed %u done", seed);  // the last line may lack its newline
        },
        [&lines](uint32_t seed, const std::string& line) { lines[seed].push_back(line); });

    ASSERT_EQ(lost.size(), 2u);
    std::map<uint32_t, std::string> how;
    for (const LostSeed& l : lost) {
        how[l.seed] = l.how;
    }
    EXPECT_EQ(how[12].rfind("was killed by signal 6 (", 0), 0u) << how[12];
    EXPECT_EQ(how[15], "exited with status 3");
    for (uint32_t seed = 11; seed <= 16; seed++) {
        std::vector<std::string> expected{"seed " + std::to_string(seed) + " begins"};
        if (seed != 12 && seed != 15) {
            expected.push_back("seed " + std::to_string(seed) + " done");
        }
        EXPECT_EQ(lines[seed], expected) << "seed " << seed;
    }
}

} // namespace
} // namespace vornix::soak
