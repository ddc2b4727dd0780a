// The long soak's seeds, each in a process of its own: a seed that aborts
// or exits badly is reported with how it ended, and every other seed, also
// those that would have followed it in the same worker, still reports; a
// pool that is killed takes its running seeds along.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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

// The pool's process killed outright (SIGKILL: no handler of its own can
// run) while its seeds still work: they end with it. Each seed holds the
// write end of a pipe; the pipe reads its end once no process holds it.
// (The seeds' processes are not this test's children: the pool's are.)
TEST(SeedPool, SeedsEndWithTheirPool)
{
    int life[2];
    int started[2];
    ASSERT_EQ(pipe(life), 0);
    ASSERT_EQ(pipe(started), 0);
    pid_t pool = fork();
    ASSERT_GE(pool, 0);
    if (pool == 0) {
        close(life[0]);
        close(started[0]);
        run_seeds(
            1, 2, 2,
            [&](uint32_t, FILE*) {
                pid_t self = getpid();
                (void)!write(started[1], &self, sizeof self);
                for (;;) {
                    pause();  // works until it is killed
                }
            },
            [](uint32_t, const std::string&) {});
        _exit(0);
    }
    close(life[1]);
    close(started[1]);
    pid_t seeds[2];
    for (pid_t& seed : seeds) {
        ASSERT_EQ(read(started[0], &seed, sizeof seed), ssize_t(sizeof seed)) << "a seed did not start";
    }
    ASSERT_EQ(kill(pool, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pool, &status, 0), pool);
    // A bound on the wait, so that a seed left running fails the test
    // instead of hanging it.
    pollfd end{life[0], POLLIN, 0};
    char c;
    bool ended = poll(&end, 1, 10000) == 1 && read(life[0], &c, 1) == 0;
    EXPECT_TRUE(ended) << "a seed outlived its pool";
    if (!ended) {
        for (pid_t seed : seeds) {
            kill(seed, SIGKILL);  // not left behind by the failed test either
        }
    }
    close(life[0]);
    close(started[0]);
}

} // namespace
} // namespace vornix::soak
