/*
 * Runs programs for the peer tests and cleans up after them. Short commands block in
 * cli_test::run_program, while a BackgroundProcess is forked here, writes to two log files and is
 * polled. A Namespace only prefixes a command with `ip netns exec`, so the same argv suits both
 * ways. A background child's output is read by rereading its logs from the start, which also works
 * after it has ended. Each kill or waitpid is guarded by reaped_, which collect() sets, because a
 * reaped pid may belong to another process.
 */
#include "tests/peers/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vornix::peers_test {

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr auto kPollPause = 20ms;

} // namespace

ScratchDir::ScratchDir()
{
    // A writable array, because mkdtemp replaces the X's in place and returns this same buffer, or
    // null on failure.
    char pattern[] = "/tmp/vnx-peers-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

ScratchDir::~ScratchDir()
{
    // After a failed mkdtemp the path is the shared /tmp itself, which must not be emptied. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    if (path_ != "/tmp") {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

ProgramOptions bounded(std::chrono::milliseconds timeout, const std::string& stdin_data)
{
    ProgramOptions options;
    options.timeout = timeout;
    options.stdin_data = stdin_data;
    return options;
}

std::string ip_program()
{
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return "ip";
}

// The pid keeps test processes running side by side apart: tag "vdeperf" in process 4242 gives
// vnx-vdeperf-4242.
Namespace::Namespace(const std::string& tag) : name_("vnx-" + tag + "-" + std::to_string(getpid()))
{
    ProgramRun r = cli_test::run_program(ip_program(), {"netns", "add", name_}, bounded(10s));
    if (r.signalled || r.exit_status != 0) {
        why_not_ = "network namespaces are not allowed here (ip netns add " + name_ + ": " + r.err + ")";
        return;
    }
    ok_ = true;
    // Loopback starts down in a new network namespace. The result is dropped, so ok() does not
    // depend on it.
    run({ip_program(), "link", "set", "lo", "up"});
}

Namespace::~Namespace()
{
    if (ok_) {
        cli_test::run_program(ip_program(), {"netns", "delete", name_}, bounded(10s));
    }
}

std::vector<std::string> Namespace::inside(const std::vector<std::string>& command) const
{
    std::vector<std::string> argv{ip_program(), "netns", "exec", name_};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

ProgramRun Namespace::run(const std::vector<std::string>& command, std::chrono::milliseconds timeout,
                          const std::string& stdin_data) const
{
    std::vector<std::string> argv = inside(command);
    return cli_test::run_program(argv[0], {argv.begin() + 1, argv.end()},
                                 bounded(timeout, stdin_data));
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_base)
    : log_base_(log_base)
{
    int in[2];
    // Close-on-exec keeps both pipe ends out of every program started later. The dup2 copy on
    // descriptor 0 loses the flag, so the child keeps just its standard input.
    if (pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        int out = open((log_base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((log_base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // execv searches no PATH, so argv[0] must be a path. If it fails, _exit leaves with the
        // shell's "not found" status and skips the exit handlers and stdio buffers inherited from
        // the test.
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    stdin_fd_ = in[1];
}

BackgroundProcess::~BackgroundProcess()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
    }
}

bool BackgroundProcess::running()
{
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so wait() can still fetch its status. While the
    // child runs, waitid also returns 0 but si_pid stays 0.
    return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout)
{
    return wait_for(&BackgroundProcess::out, text, timeout);
}

bool BackgroundProcess::wait_for_error(const std::string& text, std::chrono::milliseconds timeout)
{
    return wait_for(&BackgroundProcess::err, text, timeout);
}

bool BackgroundProcess::wait_for(std::string (BackgroundProcess::*stream)() const, const std::string& text,
                                 std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if ((this->*stream)().find(text) != std::string::npos) {
            return true;
        }
        if (!running()) {
            // The child may have printed the text after the read above and then ended, so the log
            // is read once more.
            return (this->*stream)().find(text) != std::string::npos;  // it ended
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return false;
}

std::string BackgroundProcess::out() const { return read_file(log_base_ + ".out"); }
std::string BackgroundProcess::err() const { return read_file(log_base_ + ".err"); }

ProgramRun BackgroundProcess::collect(int status, bool timed_out)
{
    reaped_ = true;
    ProgramRun run;
    run.timed_out = timed_out;
    if (WIFSIGNALED(status)) {
        run.signalled = true;
        run.signal = WTERMSIG(status);
    } else {
        run.exit_status = WEXITSTATUS(status);
    }
    run.out = out();
    run.err = err();
    return run;
}

ProgramRun BackgroundProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0 || reaped_) {
        return {};
    }
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            return collect(status, false);
        }
        std::this_thread::sleep_for(kPollPause);
    }
    // Still unreaped, so the pid cannot have been reused. A zero timeout skips the loop and comes
    // straight here.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    return collect(status, true);
}

ProgramRun BackgroundProcess::stop(int signal, std::chrono::milliseconds timeout)
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, signal);
    }
    return wait(timeout);
}

} // namespace vornix::peers_test
