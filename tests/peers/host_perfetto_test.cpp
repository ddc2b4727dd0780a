// vornix host --perfetto: a host that pings another on a VDE switch (in a
// namespace of the test's own) writes a file whose slices nest and whose
// frames and interrupts are the ones its summary counts.
#include <gtest/gtest.h>


#include "tests/cli/perfetto_check.h"
#include "tests/peers/host_fixture.h"

namespace vornix::peers_test {
namespace {

TEST(HostPerfetto, APingingHostsTraceCountsAsItsSummary)
{
    SKIP_WHERE_VDE_CANNOT_LOAD();
    Namespace ns("vdeperf");
    SKIP_WITHOUT_NAMESPACES(ns);
    ScratchDir dir;
    SwitchInNamespace vde(ns, dir);
    ASSERT_TRUE(vde.ready()) << vde.process.err();
    auto host = [&](const char* ip, std::vector<std::string> extra, const char* log) {
        std::vector<std::string> command{cli_test::vornix_path(), "host", "--vde", vde.socket, "--ip", ip, "--quiet"};
        command.insert(command.end(), extra.begin(), extra.end());
        return std::make_unique<BackgroundProcess>(ns.inside(command), dir.path(log));
    };
    auto a = host("10.97.0.1/24", {}, "a");
    ASSERT_TRUE(a->wait_for_output("Ctrl-C stops", 20s)) << a->out() << a->err();
    std::string file = dir.path("b.json");
    auto b = host("10.97.0.2/24",
                  {"--ping", "10.97.0.1", "--count", "10", "--interval", "10", "--deadline", "30", "--perfetto", file},
                  "b");
    ProgramRun pinged = b->wait(60s);
    a->stop(SIGINT);
    ASSERT_EQ(pinged.exit_status, 0) << pinged.out << pinged.err;
    EXPECT_NE(pinged.out.find("10 sent, 10 received"), std::string::npos) << pinged.out;

    cli_test::Checked c;
    cli_test::check_trace(file, "serving", c);
    EXPECT_EQ(c.wire_slices, cli_test::summary_figure(pinged.out, R"(segment\s+(\d+) frames)"));
    EXPECT_EQ(c.isr_slices, cli_test::summary_figure(pinged.out, R"(\((\d+) interrupts\))"));
    EXPECT_GE(c.wire_slices, 20u);  // ARP, ten requests and ten replies
}

} // namespace
} // namespace vornix::peers_test
