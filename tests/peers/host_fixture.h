// `vornix host` on a TAP device in a namespace of the test's own, with the
// kernel there as its peer: the host at 10.99.0.2, the kernel's side of the
// device at 10.99.0.1.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "tests/peers/peer_process.h"

namespace vornix::peers_test {

constexpr const char* kHostIp = "10.99.0.2";

// libvdeplug loads its plugins with RTLD_DEEPBIND, which AddressSanitizer's
// runtime refuses: a sanitized program cannot open a VDE port.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#define SKIP_WHERE_VDE_CANNOT_LOAD()                                                                          \
    do {                                                                                                      \
        if (kSanitized) {                                                                                     \
            GTEST_SKIP() << "libvdeplug loads its plugins with RTLD_DEEPBIND, which AddressSanitizer's runtime " \
                            "refuses";                                                                        \
        }                                                                                                     \
    } while (0)

// vde_switch in the namespace, its sockets in the scratch directory, until
// the scope ends (or stop()).
struct SwitchInNamespace {
    std::string socket;
    BackgroundProcess process;

    SwitchInNamespace(const Namespace& ns, const ScratchDir& dir)
        : socket(dir.path("switch")), process(ns.inside({"vde_switch", "-s", socket}), dir.path("switch-log"))
    {
    }
    // Waits (bounded) for its control socket; false when it never came.
    bool ready()
    {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(socket + "/ctl") && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        return std::filesystem::exists(socket + "/ctl");
    }
};

struct TapHost {
    Namespace ns{"lwip"};
    ScratchDir dir;
    std::unique_ptr<BackgroundProcess> host;
    bool quiet = true;  // false: status lines

    // Starts the host and gives the kernel's side its address; false (with
    // a failure recorded) when it did not come up.
    bool start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> command{cli_test::vornix_path(), "host", "--tap", "vnx0", "--ip",
                                         std::string(kHostIp) + "/24"};
        if (quiet) {
            command.push_back("--quiet");
        }
        command.insert(command.end(), extra.begin(), extra.end());
        host = std::make_unique<BackgroundProcess>(ns.inside(command), dir.path("host"));
        if (!host->wait_for_output("Ctrl-C stops", 20s)) {
            ADD_FAILURE() << "the host did not come up\n" << host->out() << host->err();
            return false;
        }
        ProgramRun address = ns.run({ip_program(), "addr", "add", "10.99.0.1/24", "dev", "vnx0"});
        ProgramRun up = ns.run({ip_program(), "link", "set", "vnx0", "up"});
        EXPECT_EQ(address.exit_status, 0) << address.err;
        EXPECT_EQ(up.exit_status, 0) << up.err;
        return address.exit_status == 0 && up.exit_status == 0;
    }
    // SIGINT: the host halts the adapter and prints what it saw.
    ProgramRun stop_host()
    {
        ProgramRun r = host->stop(SIGINT);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("adapter halted"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("error log empty"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("problems:"), std::string::npos) << r.out;
        return r;
    }
};

#define SKIP_WITHOUT_NAMESPACES(ns)                                \
    do {                                                           \
        if (!(ns).ok()) {                                          \
            GTEST_SKIP() << (ns).why_not();                        \
        }                                                          \
    } while (0)

} // namespace vornix::peers_test
