// `vornix host` whose outside goes away while it serves: the VDE switch it
// is plugged into is killed, or its TAP device is deleted. It must notice
// by itself, halt the adapter, say so on standard error and exit 1.
#include <gtest/gtest.h>

#include "tests/peers/host_fixture.h"

namespace vornix::peers_test {
namespace {

// The host ends on its own, well before this.
constexpr auto kNoticeWithin = 10s;

void expect_ended_for_lost_outside(const ProgramRun& r, const std::string& message)
{
    EXPECT_FALSE(r.timed_out) << "the host ran on without its outside\n" << r.out << r.err;
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(message + " went away while the host ran; the adapter was halted"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("adapter halted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error log empty"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("problems:"), std::string::npos) << r.out;
}

TEST(HostOutsideGone, AKilledVdeSwitchEndsTheHost)
{
    SKIP_WHERE_VDE_CANNOT_LOAD();
    Namespace ns("lwipgone");
    SKIP_WITHOUT_NAMESPACES(ns);
    ScratchDir dir;
    SwitchInNamespace vde(ns, dir);
    ASSERT_TRUE(vde.ready()) << vde.process.err();
    const std::string& socket = vde.socket;
    BackgroundProcess host(ns.inside({cli_test::vornix_path(), "host", "--vde", socket, "--ip", "10.97.0.1/24",
                                      "--quiet"}),
                           dir.path("host"));
    ASSERT_TRUE(host.wait_for_output("Ctrl-C stops", 20s)) << host.out() << host.err();

    vde.process.stop(SIGKILL);
    expect_ended_for_lost_outside(host.wait(kNoticeWithin), "the VDE switch at " + socket);
}

TEST(HostOutsideGone, ADeletedTapDeviceEndsTheHost)
{
    TapHost t;
    SKIP_WITHOUT_NAMESPACES(t.ns);
    ASSERT_TRUE(t.start());
    ProgramRun ping = t.ns.run({"ping", "-q", "-c", "3", "-i", "0.05", "-W", "2", kHostIp}, 20s);
    EXPECT_EQ(ping.exit_status, 0) << ping.out << ping.err;

    ProgramRun del = t.ns.run({ip_program(), "link", "del", "vnx0"});
    ASSERT_EQ(del.exit_status, 0) << del.err;
    expect_ended_for_lost_outside(t.host->wait(kNoticeWithin), "the TAP device vnx0");
}

} // namespace
} // namespace vornix::peers_test
