// VDE switch ports: a vde_switch the test starts in a temporary directory
// (inside a network namespace of its own), two ports on it, each on its own
// segment, and a plain libvdeplug connection that plays any other peer.
#include <gtest/gtest.h>

// libvdeplug's header declares C functions without saying so.
extern "C" {
#include <libvdeplug.h>
}
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/hal/clock.h"
#include "host/net/vde_port.h"
#include "tests/ports/fake_port.h"
#include "tests/ports/netns_scope.h"

namespace vornix::ports_test {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

// libvdeplug loads its transports with dlopen(RTLD_DEEPBIND), which the
// AddressSanitizer runtime refuses: under it no VDE connection can open.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kVdeCannotLoad = true;
#else
constexpr bool kVdeCannotLoad = false;
#endif
#define SKIP_WHERE_VDE_CANNOT_LOAD()                                                                 \
    if (kVdeCannotLoad) {                                                                            \
        GTEST_SKIP() << "libvdeplug's RTLD_DEEPBIND plugins cannot load under AddressSanitizer";    \
    }

// vde_switch as a child of the test, in hub mode, until the scope ends.
class VdeSwitch {
public:
    VdeSwitch()
    {
        char pattern[] = "/tmp/vornix-vde-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "";
        socket_ = dir_ + "/switch";
        int console[2];
        if (dir_.empty() || pipe(console) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Its console reads standard input: a pipe held open keeps it running.
            dup2(console[0], 0);
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            close(console[0]);
            close(console[1]);
            execlp("vde_switch", "vde_switch", "-x", "-s", socket_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(console[0]);
        console_ = console[1];
        // Ready once its control socket is there (bounded wait).
        auto until = WallClock::now() + 5s;
        while (!std::filesystem::exists(socket_ + "/ctl") && WallClock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ready_ = std::filesystem::exists(socket_ + "/ctl");
    }
    ~VdeSwitch()
    {
        stop();
        if (console_ >= 0) {
            close(console_);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    // Ends the switch now; SIGKILL is a crash: nothing said to the ports.
    void stop(int signal = SIGTERM)
    {
        if (pid_ > 0) {
            kill(pid_, signal);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool ready() const { return ready_; }
    const std::string& path() const { return socket_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
    int console_ = -1;
    bool ready_ = false;
};

// One side: a segment in virtual time with a port and a listener on it.
struct Side {
    hal::VirtualClock clock;
    net::Segment segment{clock};
    std::vector<std::vector<uint8_t>> heard;
    net::Segment::StationId listener =
        segment.attach("listener", [this](std::span<const uint8_t> f) { heard.emplace_back(f.begin(), f.end()); });
    std::unique_ptr<net::VdePort> port;

    // Serves the port's input until done() holds or the bound passes.
    bool serve_until(const std::function<bool()>& done)
    {
        auto until = WallClock::now() + 5s;
        while (!done() && WallClock::now() < until) {
            pollfd p{port->fd(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                port->pump();
            }
            while (clock.run_next()) {
            }
        }
        return done();
    }
};

struct VdeFixture : ::testing::Test {
    void SetUp() override
    {
        SKIP_WHERE_VDE_CANNOT_LOAD();
        if (!ns.ok()) {
            GTEST_SKIP() << ns.why_not();
        }
        ASSERT_TRUE(vde_switch.ready()) << "vde_switch did not start";
        std::string error;
        a.port = net::VdePort::open(a.segment, vde_switch.path(), error);
        ASSERT_TRUE(a.port) << error;
        b.port = net::VdePort::open(b.segment, vde_switch.path(), error);
        ASSERT_TRUE(b.port) << error;
    }
    NetnsScope ns{"vde"};
    VdeSwitch vde_switch;
    Side a, b;
};

TEST_F(VdeFixture, TwoPortsExchangeFramesThroughTheSwitch)
{
    auto there = test_frame(1514, 1), back = test_frame(60, 2);
    a.segment.transmit(a.listener, there);
    while (a.clock.run_next()) {
    }
    ASSERT_TRUE(b.serve_until([&] { return !b.heard.empty(); }));
    EXPECT_EQ(b.heard[0], there);
    b.segment.transmit(b.listener, back);
    while (b.clock.run_next()) {
    }
    ASSERT_TRUE(a.serve_until([&] { return !a.heard.empty(); }));
    EXPECT_EQ(a.heard[0], back);
    EXPECT_EQ(a.port->counters().frames_out, 1u);
    EXPECT_EQ(b.port->counters().frames_in, 1u);
}

// A switch that dies sends nothing on the data connection: the port must
// still wake its poller and report itself closed, once what the switch
// sent before is read.
TEST_F(VdeFixture, ASwitchThatDiesClosesThePortsPluggedIntoIt)
{
    auto last = test_frame(100, 6);
    a.segment.transmit(a.listener, last);
    while (a.clock.run_next()) {
    }
    ASSERT_TRUE(b.serve_until([&] { return !b.heard.empty(); }));
    vde_switch.stop(SIGKILL);
    for (Side* side : {&a, &b}) {
        pollfd p{side->port->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no wakeup when the switch died";
        EXPECT_FALSE(side->port->pump());
        EXPECT_TRUE(side->port->closed());
        EXPECT_EQ(side->port->counters().read_errors, 1u);
    }
    EXPECT_EQ(b.heard.size(), 1u);
}

// vde_switch itself drops frames shorter than a header, so the odd peer is
// plugged in point to point (libvdeplug's ptp://), with no switch between.
TEST(VdePort, FramesOutOfBoundsFromAPeerAreDroppedAndCounted)
{
    SKIP_WHERE_VDE_CANNOT_LOAD();
    NetnsScope ns("vdeptp");
    if (!ns.ok()) {
        GTEST_SKIP() << ns.why_not();
    }
    char pattern[] = "/tmp/vornix-ptp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern, url = "ptp://" + dir + "/link";
    Side b;
    std::string error;
    b.port = net::VdePort::open(b.segment, url, error);
    ASSERT_TRUE(b.port) << error;
    vde_open_args args{};
    std::string description = "test peer";
    VDECONN* peer = vde_open(url.data(), description.data(), &args);
    ASSERT_NE(peer, nullptr);
    auto runt = test_frame(10, 3), oversize = test_frame(1600, 4), arp_size = test_frame(42, 5);
    for (const auto& f : {runt, oversize, arp_size}) {
        ASSERT_EQ(vde_send(peer, f.data(), f.size(), 0), ssize_t(f.size()));
    }
    ASSERT_TRUE(b.serve_until([&] { return !b.heard.empty(); }));
    auto padded = arp_size;
    padded.resize(net::kMinWireFrame, 0);
    EXPECT_EQ(b.heard[0], padded);
    EXPECT_EQ(b.port->counters().dropped_short, 1u);
    EXPECT_EQ(b.port->counters().dropped_long, 1u);
    EXPECT_EQ(b.port->counters().padded_in, 1u);
    EXPECT_EQ(b.port->counters().frames_in, 1u);
    vde_close(peer);
    b.port.reset();
    std::filesystem::remove_all(dir);
}

TEST(VdePort, NoSwitchThereSaysSo)
{
    SKIP_WHERE_VDE_CANNOT_LOAD();
    hal::VirtualClock clock;
    net::Segment segment(clock);
    std::string error;
    EXPECT_FALSE(net::VdePort::open(segment, "/tmp/vornix-no-such-switch", error));
    EXPECT_EQ(error, "no VDE switch at /tmp/vornix-no-such-switch: No such file or directory (start one with "
                     "vde_switch -s /tmp/vornix-no-such-switch)");
    // A URL is for libvdeplug to judge.
    EXPECT_FALSE(net::VdePort::open(segment, "vde:///tmp/vornix-no-such-switch", error));
    EXPECT_NE(error.find("cannot connect to the VDE switch at vde:///tmp/vornix-no-such-switch"), std::string::npos)
        << error;
}

} // namespace
} // namespace vornix::ports_test
