// Two `vornix host` processes on one VDE switch, all in a namespace of the
// test's own: each pings the other without loss, and one streams 1 MB
// through the other's echo service and checks every byte.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/peers/host_fixture.h"

namespace vornix::peers_test {
namespace {

// Host b carries both clients, ping and echo, while a only pings, so the echo totals checked at
// the end come from opposite sides: b as the client, a as the service.
TEST(HostsOnVde, PingEachOtherAndStreamAMegabyteThroughEcho)
{
    SKIP_WHERE_VDE_CANNOT_LOAD();
    // The order of these locals matters: the switch needs the namespace and the directory, and
    // destruction runs backwards, so hosts go first, then the switch, the logs and the namespace.
    Namespace ns("lwipvde");
    SKIP_WITHOUT_NAMESPACES(ns);
    ScratchDir dir;
    SwitchInNamespace vde(ns, dir);
    ASSERT_TRUE(vde.ready()) << vde.process.err();
    const std::string& socket = vde.socket;

    // Each host needs its own log name, because a starting process truncates the .out and .err
    // files of that name.
    auto host = [&](const char* ip, std::vector<std::string> clients, const char* log) {
        std::vector<std::string> command{cli_test::vornix_path(), "host", "--vde", socket, "--ip", ip, "--quiet",
                                         "--stay", "--deadline", "60"};
        command.insert(command.end(), clients.begin(), clients.end());
        return std::make_unique<BackgroundProcess>(ns.inside(command), dir.path(log));
    };
    auto a = host("10.98.0.1/24", {"--ping", "10.98.0.2", "--count", "50", "--interval", "10"}, "a");
    ASSERT_TRUE(a->wait_for_output("Ctrl-C stops", 20s)) << a->out() << a->err();
    auto b = host("10.98.0.2/24",
                  {"--ping", "10.98.0.1", "--count", "50", "--interval", "10", "--echo", "10.98.0.1", "--echo-bytes",
                   "1048576"},
                  "b");
    // These two waits use EXPECT, so after a timeout both hosts are still stopped and their full
    // output is still checked. Neither may be stopped earlier, since each one answers the other's
    // traffic.
    EXPECT_TRUE(b->wait_for_output("echo 10.98.0.1", 90s)) << b->out() << b->err();
    EXPECT_TRUE(a->wait_for_output("ping 10.98.0.2", 30s)) << a->out() << a->err();

    ProgramRun b_end = b->stop(SIGINT);
    ProgramRun a_end = a->stop(SIGINT);
    for (const ProgramRun* r : {&a_end, &b_end}) {
        EXPECT_EQ(r->exit_status, 0) << r->out << r->err;
        EXPECT_NE(r->out.find("50 sent, 50 received, 0 corrupt, 0% loss"), std::string::npos) << r->out;
        EXPECT_NE(r->out.find("adapter halted"), std::string::npos) << r->out;
    }
    EXPECT_NE(b_end.out.find("1048576 bytes sent, 1048576 back and checked"), std::string::npos) << b_end.out;
    EXPECT_NE(a_end.out.find("1048576 echoed"), std::string::npos) << a_end.out;
    // Prints the first line holding each word. The trailing space keeps "echo " from matching
    // "echoed", and a last line without a newline is printed up to the end of the text.
    for (const std::string& text : {a_end.out, b_end.out}) {
        for (const char* what : {"ping ", "echo "}) {
            size_t at = text.find(what);
            if (at != std::string::npos) {
                std::cout << text.substr(at, text.find('\n', at) - at) << "\n";
            }
        }
    }
}

} // namespace
} // namespace vornix::peers_test
