/*
 * Runs a program as a child with its three standard streams on pipes, while one poll loop in the
 * parent feeds its input, collects its output and watches the clock. The loop ends when both
 * output pipes reach their end or the time bound kills the child; the child is then reaped and its
 * status and peak memory are recorded. A stream that is finished has its descriptor set to -1,
 * which the loop condition, the poll set and the last cleanup all go by.
 */
#include "tests/cli/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vornix::cli_test {

namespace {

using Clock = std::chrono::steady_clock;

// Does one read per call, so the loop gets back to its clock and signal checks. End of file or a
// real error closes the descriptor and sets the caller's variable to -1; EINTR and EAGAIN leave it
// open for another round.
void drain(int& fd, std::string& into)
{
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, size_t(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
    }
}

} // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const ProgramOptions& options)
{
    ProgramRun run;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        run.err = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of in_pipe[1] above all: holding a write end itself, it
        // would never see the end of its standard input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // The signal mask and pending signals survive exec, so a signal raised while blocked waits
        // for the new program. Unblocked, it would act on the child before exec.
        if (options.signal_pending_at_start != 0) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, options.signal_pending_at_start);
            sigprocmask(SIG_BLOCK, &only, nullptr);
            raise(options.signal_pending_at_start);
        }
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and the stdio buffers copied from the parent by fork.
        _exit(127);
    }
    // While the parent held the write ends, its reads would never report end of file and the loop
    // would last until the timeout.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
    // A blocking write of a long input could stall against a child that is itself blocked on a
    // full output pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (options.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto start = Clock::now();
    bool signal_sent = false;
    // An empty text is there from the start.
    std::optional<Clock::time_point> text_seen;
    while (out_fd >= 0 || err_fd >= 0) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (elapsed >= options.timeout) {
            kill(pid, SIGKILL);
            run.timed_out = true;
            break;
        }
        // The whole output so far is searched, so a text split between two reads is still found.
        if (!text_seen && run.out.find(options.signal_when_out_has) != std::string::npos) {
            text_seen = Clock::now();
        }
        bool signal_due = options.signal_to_send != 0 && !signal_sent && text_seen &&
                          Clock::now() - *text_seen >= options.signal_after;
        if (signal_due) {
            kill(pid, options.signal_to_send);
            signal_sent = true;
        }
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // The 20 ms limit keeps the timeout and signal checks running while the child is silent.
        if (poll(fds, nfds_t(n), 20) <= 0) {
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == out_fd) {
                drain(out_fd, run.out);
            } else if (fds[i].fd == err_fd) {
                drain(err_fd, run.err);
            } else {
                ssize_t w = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
                if (w > 0) {
                    written += size_t(w);
                }
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    written = options.stdin_data.size();
                }
                if (written == options.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.max_rss_kb = usage.ru_maxrss;
    if (WIFSIGNALED(status)) {
        run.signalled = true;
        run.signal = WTERMSIG(status);
    } else {
        run.exit_status = WEXITSTATUS(status);
    }
    return run;
}

std::string vornix_path() { return VORNIX_PROGRAM; }

ProgramRun run_vornix(const std::vector<std::string>& args, const ProgramOptions& options)
{
    return run_program(vornix_path(), args, options);
}

} // namespace vornix::cli_test
