// Two `vornix host` processes on one VDE switch, all in a namespace of the
// test's own: each pings the other without loss, and one streams 1 MB
// through the other's echo service and checks every byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "tests/cli/report_schema.h"
#include "tests/peers/host_fixture.h"

namespace vornix::peers_test {
namespace {

TEST(HostsOnVde, PingEachOtherAndStreamAMegabyteThroughEcho)
{
    SKIP_WHERE_VDE_CANNOT_LOAD();
    Namespace ns("lwipvde");
    SKIP_WITHOUT_NAMESPACES(ns);
    ScratchDir dir;
    SwitchInNamespace vde(ns, dir);
    ASSERT_TRUE(vde.ready()) << vde.process.err();
    const std::string& socket = vde.socket;

    auto host = [&](const char* ip, std::vector<std::string> clients, const char* log) {
        std::vector<std::string> command{cli_test::vornix_path(), "host", "--vde", socket, "--ip", ip, "--quiet",
                                         "--stay", "--deadline", "60"};
        command.insert(command.end(), clients.begin(), clients.end());
        return std::make_unique<BackgroundProcess>(ns.inside(command), dir.path(log));
    };
    // a's summary goes to standard output as JSON, its status lines to standard error.
    auto a = host("10.98.0.1/24", {"--ping", "10.98.0.2", "--count", "50", "--interval", "10", "--json", "-"}, "a");
    ASSERT_TRUE(a->wait_for_error("Ctrl-C stops", 20s)) << a->out() << a->err();
    std::string b_json = dir.path("b.json");
    auto b = host("10.98.0.2/24",
                  {"--ping", "10.98.0.1", "--count", "50", "--interval", "10", "--echo", "10.98.0.1", "--echo-bytes",
                   "1048576", "--json", b_json},
                  "b");
    EXPECT_TRUE(b->wait_for_output("echo 10.98.0.1", 90s)) << b->out() << b->err();
    EXPECT_TRUE(a->wait_for_error("ping 10.98.0.2", 30s)) << a->out() << a->err();

    ProgramRun b_end = b->stop(SIGINT);
    ProgramRun a_end = a->stop(SIGINT);
    for (const std::string* text : {&a_end.err, &b_end.out}) {
        EXPECT_NE(text->find("50 sent, 50 received, 0 corrupt, 0% loss"), std::string::npos) << *text;
        EXPECT_NE(text->find("adapter halted"), std::string::npos) << *text;
    }
    EXPECT_EQ(a_end.exit_status, 0) << a_end.out << a_end.err;
    EXPECT_EQ(b_end.exit_status, 0) << b_end.out << b_end.err;
    EXPECT_EQ(a_end.out.rfind("{", 0), 0u) << "standard output holds the JSON alone: " << a_end.out;
    std::string a_json = dir.path("a.json");
    std::ofstream(a_json) << a_end.out;
    EXPECT_NE(b_end.out.find("1048576 bytes sent, 1048576 back and checked"), std::string::npos) << b_end.out;
    EXPECT_NE(a_end.err.find("1048576 echoed"), std::string::npos) << a_end.err;
    // Its JSON summary is a valid host document, with the clients' figures.
    ProgramRun valid = cli_test::validate_reports({{b_json, "host"}, {a_json, "host"}});
    EXPECT_EQ(valid.exit_status, 0) << valid.out << valid.err;
    std::ifstream json(b_json);
    std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"bytes_checked\": 1048576"), std::string::npos) << text;
    EXPECT_NE(text.find("\"received\": 50"), std::string::npos) << text;
    for (const std::string& text : {a_end.err, b_end.out}) {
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

namespace vornix::peers_test {
namespace {

// Two hosts with the same --ip (so the same station address) on one switch:
// each sees the other's frames come in from its own station address. The
// first warns once and serves on; the second, --strict, stops with 1.
TEST(HostsOnVde, TheSameAddressTwiceIsToldOnceAndStrictEndsIt)
{
    SKIP_WHERE_VDE_CANNOT_LOAD();
    Namespace ns("vdetwin");
    SKIP_WITHOUT_NAMESPACES(ns);
    ScratchDir dir;
    SwitchInNamespace vde(ns, dir);
    ASSERT_TRUE(vde.ready()) << vde.process.err();
    auto host = [&](std::vector<std::string> extra, const char* log) {
        std::vector<std::string> command{cli_test::vornix_path(), "host", "--vde", vde.socket, "--ip",
                                         "10.98.0.1/24", "--quiet"};
        command.insert(command.end(), extra.begin(), extra.end());
        return std::make_unique<BackgroundProcess>(ns.inside(command), dir.path(log));
    };
    // The first keeps asking for an absent station, so the second hears it.
    auto first = host({"--ping", "10.98.0.9", "--stay", "--deadline", "60"}, "first");
    ASSERT_TRUE(first->wait_for_output("Ctrl-C stops", 20s)) << first->out() << first->err();
    auto second = host({"--strict"}, "second");
    ProgramRun strict = second->wait(30s);
    EXPECT_FALSE(strict.timed_out);
    EXPECT_EQ(strict.exit_status, 1) << strict.out << strict.err;
    const std::string warning = "vornix host: warning: another station uses this host's address (10.98.0.1; station "
                                "02:00:0a:62:00:01): frames from 02:00:0a:62:00:01, this host's own station address, "
                                "came in from outside\n";
    EXPECT_NE(strict.err.find(warning), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("stopped (--strict)"), std::string::npos) << strict.err;

    ProgramRun served = first->stop(SIGINT);
    EXPECT_NE(served.err.find(warning), std::string::npos) << served.err;
    EXPECT_EQ(served.err.find("warning"), served.err.rfind("warning")) << "told once\n" << served.err;
    EXPECT_NE(served.out.find("adapter halted"), std::string::npos) << served.out;
}

} // namespace
} // namespace vornix::peers_test
