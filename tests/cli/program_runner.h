// Runs a program as a separate process, the way a person or a script runs
// it: arguments, optional standard input, a bound on wall time. Collects its
// standard output and error and how it ended. Used by the tests that check
// the vornix program from outside (exit status and output).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vornix::cli_test {

struct ProgramRun {
    int exit_status = -1;   // valid when !signalled
    int signal = 0;         // the signal that ended it, when signalled
    bool signalled = false;
    bool timed_out = false; // killed after the time bound
    long max_rss_kb = 0;    // the most memory it held (resident), from its resource usage
    std::string out;
    std::string err;
};

struct ProgramOptions {
    std::string stdin_data;
    std::chrono::milliseconds timeout{60000};
    // Sent (0: never) once this much wall time has passed, e.g. SIGINT to
    // test an interrupted run; the run then goes on until it ends or times out.
    int signal_to_send = 0;
    std::chrono::milliseconds signal_after{0};
    // When set, signal_after counts from the moment standard output first
    // has this text, not from the start.
    std::string signal_when_out_has;
    // Sent (0: never) before the program starts: blocked and raised in the
    // child before exec, so it is pending when the program's first line
    // runs and arrives as soon as the program unblocks it.
    int signal_pending_at_start = 0;
};

// Runs `program` with `args` (argv[1..]).
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const ProgramOptions& options = {});

// The vornix program of this build.
ProgramRun run_vornix(const std::vector<std::string>& args, const ProgramOptions& options = {});
std::string vornix_path();

} // namespace vornix::cli_test
