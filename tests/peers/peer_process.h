// What the tests of `vornix host` with real peers need around the program:
// a network namespace of the test's own (made with `ip netns add`, every
// command and the host itself run in it with `ip netns exec`, removed when
// the test ends, failed or not), a scratch directory, and a process that
// runs in the background while the test talks to it, stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/program_runner.h"

namespace vornix::peers_test {

using cli_test::ProgramOptions;
using cli_test::ProgramRun;
using namespace std::chrono_literals;

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class Namespace {
public:
    explicit Namespace(const std::string& tag);
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    // False, with the reason, when the machine forbids namespaces.
    bool ok() const { return ok_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    // `ip netns exec NAME` followed by the command, as an argv.
    std::vector<std::string> inside(const std::vector<std::string>& command) const;
    // Runs a command inside and waits for it (bounded).
    ProgramRun run(const std::vector<std::string>& command, std::chrono::milliseconds timeout = 30s,
                   const std::string& stdin_data = {}) const;

private:
    std::string name_;
    std::string why_not_;
    bool ok_ = false;
};

ProgramOptions bounded(std::chrono::milliseconds timeout, const std::string& stdin_data = {});

// The path of `ip`.
std::string ip_program();

class BackgroundProcess {
public:
    // Starts argv[0] (a path) with its output going to `log_base`.out/.err;
    // standard input stays open (a pipe) until the process is stopped.
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_base);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits until standard output has `text` or the process ended; false
    // when the time ran out or it ended without printing it.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // The same for standard error.
    bool wait_for_error(const std::string& text, std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;
    // Sends the signal and waits for the end (SIGKILL after the timeout).
    ProgramRun stop(int signal, std::chrono::milliseconds timeout = 20s);
    // Waits for the process to end on its own (SIGKILL after the timeout).
    ProgramRun wait(std::chrono::milliseconds timeout);
    bool running();

private:
    ProgramRun collect(int status, bool timed_out);
    bool wait_for(std::string (BackgroundProcess::*stream)() const, const std::string& text,
                  std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string log_base_;
    bool reaped_ = false;
};

} // namespace vornix::peers_test
