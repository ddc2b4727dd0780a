// A network namespace of the test's own, made with `ip netns add` and
// entered by the calling thread; leaving the scope goes back and removes it.
// Whatever the test creates and sends inside (TAP devices, a VDE switch it
// starts) stays inside. A test process that crashed leaves its namespace
// behind; the next scope removes those whose process is gone.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vornix::ports_test {

class NetnsScope {
public:
    explicit NetnsScope(const std::string& tag)
        : name_("vnx-" + tag + "-" + std::to_string(getpid()))
    {
        remove_left_behind();
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) != 0) {
            why_not_ = "cannot create a network namespace here (ip netns add " + name_ + " failed)";
            return;
        }
        created_ = true;
        int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            why_not_ = "cannot enter network namespace " + name_;
        } else {
            entered_ = true;
            std::system("ip link set lo up");
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    ~NetnsScope()
    {
        if (entered_) {
            setns(home_, CLONE_NEWNET);
        }
        if (home_ >= 0) {
            close(home_);
        }
        if (created_) {
            std::system(("ip netns del " + name_).c_str());
        }
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

    bool ok() const { return entered_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }

private:
    // Names are vnx-TAG-PID: a PID with no process and no process inside
    // means a test that died before it could clean up.
    static void remove_left_behind()
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ignored)) {
            std::string name = entry.path().filename().string();
            size_t dash = name.rfind('-');
            if (name.rfind("vnx-", 0) != 0 || dash == std::string::npos || dash + 1 == name.size()) {
                continue;
            }
            pid_t pid = pid_t(std::strtol(name.c_str() + dash + 1, nullptr, 10));
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
                std::system(("test -z \"$(ip netns pids " + name + ")\" && ip netns del " + name).c_str());
            }
        }
    }

    std::string name_;
    std::string why_not_;
    int home_ = -1;
    bool created_ = false;
    bool entered_ = false;
};

} // namespace vornix::ports_test
