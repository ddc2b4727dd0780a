/*
 * Forks a process for a seed and gives it a pipe to write its lines to. A single-threaded loop in
 * run_seeds tops the pool up through start, then blocks in serve until some pipe has something to
 * read. The end of a pipe's output is what leads to the process being reaped; its wait status then
 * decides whether the seed counts as lost.
 */
#include "tests/soak/seed_pool.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vornix::soak {

namespace {

struct Running {
    uint32_t seed;
    pid_t pid;
    int fd;
    std::string buffer;
};

std::string how_it_ended(int status)
{
    if (WIFSIGNALED(status)) {
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

class Pool {
public:
    Pool(const SeedWork& work, const SeedLine& line) : work_(work), line_(line) {}

    void start(uint32_t seed)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            lost_.push_back({seed, std::string("could not be started: pipe: ") + std::strerror(errno)});
            return;
        }
        // Unwritten stdio output would be copied into the child by fork and could come out twice.
        std::fflush(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            lost_.push_back({seed, std::string("could not be started: fork: ") + std::strerror(errno)});
            close(fds[0]);
            close(fds[1]);
            return;
        }
        if (pid == 0) {
            // A seed ends with the pool: whatever ends the pool's process
            // (a signal sent to it alone, a crash) leaves no seed running on.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before prctl took effect, and then no death signal would
            // come; a changed parent pid shows it.
            if (getppid() != parent) {
                _exit(1);
            }
            close(fds[0]);
            for (const Running& r : running_) {
                close(r.fd);
            }
            FILE* out = fdopen(fds[1], "w");
            work_(seed, out);
            std::fclose(out);
            _exit(0);
        }
        // While the pool held this write end, read would never report the end of the output.
        close(fds[1]);
        running_.push_back({seed, pid, fds[0], {}});
    }

    bool busy() const { return !running_.empty(); }
    size_t size() const { return running_.size(); }

    // Waits for output from any process, passes its whole lines on, and
    // reaps the processes whose output has ended.
    void serve()
    {
        std::vector<pollfd> fds;
        for (const Running& r : running_) {
            fds.push_back({r.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            return;  // a signal came (EINTR): the caller looks again
        }
        // Backwards, because finish(k) erases entry k and shifts only those after it, so fds and
        // running_ still match for the indices to come.
        for (size_t k = running_.size(); k-- > 0;) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) && !read_from(running_[k])) {
                finish(k);
            }
        }
    }

    std::vector<LostSeed> lost() const { return lost_; }

private:
    // False once the process's output has ended.
    bool read_from(Running& r)
    {
        char chunk[4096];
        ssize_t n = read(r.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        r.buffer.append(chunk, size_t(n));
        size_t end;
        // One read may hold several lines or part of one: from "a\nb" the line "a" goes out and
        // "b" waits for more.
        while ((end = r.buffer.find('\n')) != std::string::npos) {
            line_(r.seed, r.buffer.substr(0, end));
            r.buffer.erase(0, end + 1);
        }
        return true;
    }

    void finish(size_t k)
    {
        Running r = std::move(running_[k]);
        running_.erase(running_.begin() + std::ptrdiff_t(k));
        close(r.fd);
        if (!r.buffer.empty()) {
            line_(r.seed, r.buffer);
        }
        int status = 0;
        while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            lost_.push_back({r.seed, how_it_ended(status)});
        }
    }

    const SeedWork& work_;
    const SeedLine& line_;
    std::vector<Running> running_;
    std::vector<LostSeed> lost_;
};

} // namespace

std::vector<LostSeed> run_seeds(uint32_t first, uint32_t last, unsigned jobs, const SeedWork& work,
                                const SeedLine& line)
{
    Pool pool(work, line);
    // Wider than a seed, so that with last at 4294967295 next can reach 4294967296 and end the
    // loop.
    uint64_t next = first;
    unsigned most = jobs == 0 ? 1 : jobs;
    while (next <= last || pool.busy()) {
        while (next <= last && pool.size() < most) {
            pool.start(uint32_t(next++));
        }
        // When no start succeeded nothing is running, and poll without descriptors or a timeout
        // would not wake for output.
        if (pool.busy()) {
            pool.serve();
        }
    }
    return pool.lost();
}

} // namespace vornix::soak
