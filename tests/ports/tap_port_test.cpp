// A TAP device as a port, with the kernel of a namespace of the test's own
// on the other side: frames the kernel sends reach the segment (short ones
// padded, oversize ones dropped and counted), frames on the segment reach
// the kernel. The kernel will not send a frame shorter than its header; the
// VDE test covers undersize frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

#include "host/machine/machine.h"
#include "host/machine/realtime.h"
#include "host/net/tap_port.h"
#include "protocols/recording_protocol.h"
#include "tests/ports/fake_port.h"
#include "tests/ports/netns_scope.h"

namespace vornix::ports_test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kDevice = "vnxt0";
constexpr uint16_t kTestType = 0x88B5;

bool has_test_type(std::span<const uint8_t> f) { return f.size() >= 14 && f[12] == 0x88 && f[13] == 0xB5; }

// The kernel's end of the device: a packet socket bound to it.
struct KernelSide {
    int fd = -1;
    int index = 0;
    explicit KernelSide(const char* device)
    {
        index = int(if_nametoindex(device));
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = index;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~KernelSide()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    bool send_frame(std::span<const uint8_t> frame) const
    {
        return send(fd, frame.data(), frame.size(), 0) == ssize_t(frame.size());
    }
    // From now on the loop collects what comes in from the device.
    void collect_into(machine::RealTimeLoop& loop, std::vector<std::vector<uint8_t>>& into) const
    {
        loop.watch(fd, [this, &into] {
            take(into);
            return true;
        });
    }
    // Frames of the test's type that came in from the device.
    void take(std::vector<std::vector<uint8_t>>& into) const
    {
        uint8_t buffer[4096];
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        ssize_t n;
        while ((n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length)) >= 0) {
            std::span<const uint8_t> frame(buffer, size_t(n));
            if (from.sll_pkttype != PACKET_OUTGOING && has_test_type(frame)) {
                into.emplace_back(frame.begin(), frame.end());
            }
            length = sizeof from;
        }
    }
};

bool set_mtu(const char* device, int mtu)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    bool ok = ioctl(s, SIOCSIFMTU, &request) == 0;
    close(s);
    return ok;
}

TEST(TapPort, FramesCrossBetweenTheKernelAndTheSegment)
{
    NetnsScope ns("tap");
    if (!ns.ok()) {
        GTEST_SKIP() << ns.why_not();
    }
    machine::Machine m;
    std::vector<std::vector<uint8_t>> on_wire;
    auto listener = m.segment().attach("listener", [&](std::span<const uint8_t> f) {
        if (has_test_type(f)) {
            on_wire.emplace_back(f.begin(), f.end());
        }
    });
    std::string error;
    auto tap = net::TapPort::open(m.segment(), kDevice, error);
    ASSERT_TRUE(tap) << error;
    EXPECT_EQ(tap->device(), kDevice);
    // A larger MTU lets the kernel send a frame the port must refuse.
    ASSERT_TRUE(set_mtu(kDevice, 2000));
    KernelSide kernel(kDevice);
    ASSERT_GE(kernel.fd, 0) << std::strerror(errno);

    machine::RealTimeLoop loop(m);
    loop.watch(*tap);
    std::vector<std::vector<uint8_t>> at_kernel;
    kernel.collect_into(loop, at_kernel);

    auto short_frame = test_frame(42, 1), full = test_frame(1514, 2), oversize = test_frame(1600, 3);
    ASSERT_TRUE(kernel.send_frame(short_frame));
    ASSERT_TRUE(kernel.send_frame(oversize));
    ASSERT_TRUE(kernel.send_frame(full));
    ASSERT_TRUE(loop.run_until([&] { return on_wire.size() == 2 && tap->counters().dropped_long == 1; }, 10s))
        << "on the wire: " << on_wire.size() << ", dropped long: " << tap->counters().dropped_long;
    short_frame.resize(net::kMinWireFrame, 0);
    EXPECT_EQ(on_wire[0], short_frame);
    EXPECT_EQ(on_wire[1], full);
    EXPECT_GE(tap->counters().padded_in, 1u);

    auto from_segment = test_frame(300, 4);
    m.segment().transmit(listener, from_segment);
    ASSERT_TRUE(loop.run_until([&] { return !at_kernel.empty(); }, 10s));
    EXPECT_EQ(at_kernel[0], from_segment);
    EXPECT_EQ(tap->counters().write_errors, 0u);
}

// The whole stack in real time: the kernel's frame comes up through the
// board, the driver and the wrapper to a bound protocol; the protocol's
// frame goes down and out to the kernel.
TEST(TapPort, AnAdapterAndTheKernelExchangeFramesInRealTime)
{
    NetnsScope ns("tapstack");
    if (!ns.ok()) {
        GTEST_SKIP() << ns.why_not();
    }
    machine::Machine m;
    machine::AdapterSpec fitting;
    fitting.board.station_address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
    size_t adapter = m.add_adapter(fitting);
    m.adapter(adapter).config().set_hex("IoBaseAddress", fitting.board.io_base);
    m.adapter(adapter).config().set_hex("InterruptNumber", fitting.irq);
    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
    ASSERT_EQ(m.initialize(adapter), NDIS_STATUS_SUCCESS);
    protocols::RecordingProtocol protocol;
    ASSERT_TRUE(protocol.bind(m, adapter));
    protocol.transfer_frames({protocols::kRest});
    std::string error;
    auto tap = net::TapPort::open(m.segment(), kDevice, error);
    ASSERT_TRUE(tap) << error;
    KernelSide kernel(kDevice);
    ASSERT_GE(kernel.fd, 0);
    machine::RealTimeLoop loop(m);
    loop.watch(*tap);
    std::vector<std::vector<uint8_t>> at_kernel;
    kernel.collect_into(loop, at_kernel);

    auto up = test_frame(700, 6);
    std::copy_n(fitting.board.station_address.begin(), 6, up.begin());
    ASSERT_TRUE(kernel.send_frame(up));
    ASSERT_TRUE(loop.run_until([&] { return !protocol.indications().empty(); }, 10s));
    EXPECT_EQ(protocol.indications()[0].frame, up);

    auto down = test_frame(1200, 7);
    ASSERT_EQ(protocol.send(down), NDIS_STATUS_PENDING);
    ASSERT_TRUE(loop.run_until([&] { return !at_kernel.empty(); }, 10s));
    EXPECT_EQ(at_kernel[0], down);
    EXPECT_EQ(m.problems(), "");
}

TEST(TapPort, OpenFailuresSayWhy)
{
    hal::VirtualClock clock;
    net::Segment segment(clock);
    std::string error;
    EXPECT_FALSE(net::TapPort::open(segment, "a-name-far-too-long-for-linux", error));
    EXPECT_NE(error.find("bad TAP device name"), std::string::npos) << error;

    // Without root the control device does not open.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string why;
        // Run as root, the child gives it up first; otherwise it has none.
        if (getuid() == 0 && setuid(65534) != 0) {
            why = "setuid failed";
        } else if (net::TapPort::open(segment, kDevice, why)) {
            why = "opened";
        }
        ssize_t ignored = write(out[1], why.data(), why.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    char buffer[512] = {};
    ssize_t n = read(out[0], buffer, sizeof buffer - 1);
    close(out[0]);
    waitpid(child, nullptr, 0);
    std::string said(buffer, n > 0 ? size_t(n) : 0);
    EXPECT_NE(said.find("needs root"), std::string::npos) << said;
}

} // namespace
} // namespace vornix::ports_test
