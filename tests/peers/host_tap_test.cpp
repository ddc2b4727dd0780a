// `vornix host` on a TAP device, the kernel of a namespace of the test's
// own as its peer: ping of two sizes without loss, a 5 MB download with
// curl checked byte for byte, 64 KB through the echo service, and a
// download that lives through adapter resets every few hundred
// milliseconds. Round trips and goodput are printed for the notes.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#include "protocols/lwip/byte_pattern.h"
#include "tests/peers/host_fixture.h"

namespace vornix::peers_test {
namespace {

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HostOnTapBoard : public ::testing::TestWithParam<bool> {};

// On a 16-bit and on an 8-bit board: long echoes need NdisTransferData and
// go back as two-buffer packets.
TEST_P(HostOnTapBoard, KernelPingsTheHostWithoutLoss)
{
    TapHost t;
    SKIP_WITHOUT_NAMESPACES(t.ns);
    ASSERT_TRUE(t.start(GetParam() ? std::vector<std::string>{"--byte-wide"} : std::vector<std::string>{}));
    for (const char* size : {"56", "1400"}) {
        ProgramRun ping = t.ns.run({"ping", "-q", "-c", "50", "-i", "0.01", "-W", "2", "-s", size, kHostIp}, 60s);
        EXPECT_EQ(ping.exit_status, 0) << ping.out << ping.err;
        EXPECT_NE(ping.out.find("50 packets transmitted, 50 received, 0% packet loss"), std::string::npos)
            << ping.out;
        size_t rtt = ping.out.find("rtt ");
        std::cout << (GetParam() ? "8-bit board, " : "16-bit board, ") << "ping -s " << size << ": "
                  << (rtt == std::string::npos ? ping.out : ping.out.substr(rtt));
    }
    ProgramRun end = t.stop_host();
    EXPECT_NE(end.out.find("(50 chained"), std::string::npos) << end.out;
}

INSTANTIATE_TEST_SUITE_P(Boards, HostOnTapBoard, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByteWide" : "WordWide"; });

TEST(HostOnTap, CurlFetchesGeneratedBytesAndTheStatusPage)
{
    TapHost t;
    SKIP_WITHOUT_NAMESPACES(t.ns);
    ASSERT_TRUE(t.start());
    const uint64_t bytes = 5000000;
    std::string file = t.dir.path("bytes.bin");
    std::string url = std::string("http://") + kHostIp + "/bytes/" + std::to_string(bytes);
    ProgramRun curl = t.ns.run({"curl", "-s", "-S", "--max-time", "90", "-o", file, "-w",
                                "%{http_code} %{size_download} %{speed_download}", url},
                               120s);
    ASSERT_EQ(curl.exit_status, 0) << curl.err;
    std::vector<uint8_t> body = read_bytes(file);
    ASSERT_EQ(body.size(), bytes);
    EXPECT_EQ(lwip::pattern_mismatch(0, body), std::nullopt);
    std::cout << "curl " << url << ": code, bytes, bytes/s = " << curl.out << "\n";

    ProgramRun page = t.ns.run({"curl", "-s", "-S", "--max-time", "20", std::string("http://") + kHostIp + "/"});
    ASSERT_EQ(page.exit_status, 0) << page.err;
    EXPECT_NE(page.out.find("vornix lwIP host 10.99.0.2/24"), std::string::npos) << page.out;
    EXPECT_NE(page.out.find("XmitOk"), std::string::npos) << page.out;
    ProgramRun missing = t.ns.run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                   std::string("http://") + kHostIp + "/nothing"});
    EXPECT_EQ(missing.out, "404");
    ProgramRun end = t.stop_host();
    EXPECT_NE(end.out.find("3 HTTP requests"), std::string::npos) << end.out;
}

TEST(HostOnTap, EchoesSixtyFourKilobytes)
{
    TapHost t;
    SKIP_WITHOUT_NAMESPACES(t.ns);
    ASSERT_TRUE(t.start());
    std::string data(64 * 1024, '\0');
    lwip::fill_pattern(0, {reinterpret_cast<uint8_t*>(data.data()), data.size()});
    // -N: the client's end of the stream is a FIN; the service closes once
    // it has written everything back.
    ProgramRun nc = t.ns.run({"nc", "-N", kHostIp, "7"}, 60s, data);
    EXPECT_EQ(nc.exit_status, 0) << nc.err;
    EXPECT_EQ(nc.out.size(), data.size());
    EXPECT_TRUE(nc.out == data);
    ProgramRun end = t.stop_host();
    EXPECT_NE(end.out.find("65536 echoed"), std::string::npos) << end.out;
}

// The adapter is reset every 500 ms during the download: what the driver
// holds is given back aborted and frames on the wire meanwhile are lost;
// TCP's retransmissions finish the transfer, byte-exact, and nothing hangs.
TEST(HostOnTap, DownloadCompletesThroughAdapterResets)
{
    TapHost t;
    SKIP_WITHOUT_NAMESPACES(t.ns);
    ASSERT_TRUE(t.start({"--reset-every", "500"}));
    const uint64_t bytes = 1000000;
    std::string file = t.dir.path("bytes.bin");
    ProgramRun curl = t.ns.run({"curl", "-s", "-S", "--max-time", "90", "-o", file, "-w", "%{speed_download}",
                                std::string("http://") + kHostIp + "/bytes/" + std::to_string(bytes)},
                               120s);
    ASSERT_EQ(curl.exit_status, 0) << curl.err;
    std::vector<uint8_t> body = read_bytes(file);
    ASSERT_EQ(body.size(), bytes);
    EXPECT_EQ(lwip::pattern_mismatch(0, body), std::nullopt);
    std::cout << "curl through resets every 500 ms: " << curl.out << " bytes/s\n";
    ProgramRun end = t.stop_host();
    EXPECT_EQ(end.out.find("resets 0\n"), std::string::npos) << end.out;
}

// HEAD is answered with GET's head and no body; a ping in more fragments
// than lwIP's reassembly holds is counted, on the status lines too, which
// also show the port's drops (three parallel downloads fill its queue).
TEST(HostOnTap, StatusLinesCountEveryDropAndHeadIsAnswered)
{
    TapHost t;
    SKIP_WITHOUT_NAMESPACES(t.ns);
    t.quiet = false;
    ASSERT_TRUE(t.start({"--status-every", "1"}));
    ProgramRun head = t.ns.run({"nc", "-N", kHostIp, "80"}, 20s, "HEAD /bytes/1000 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.exit_status, 0) << head.err;
    EXPECT_EQ(head.out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head.out;
    EXPECT_NE(head.out.find("Content-Length: 1000\r\n"), std::string::npos) << head.out;
    EXPECT_EQ(head.out.size(), head.out.find("\r\n\r\n") + 4) << "no body: " << head.out;

    ProgramRun four = t.ns.run({"ping", "-q", "-c", "1", "-W", "5", "-s", "5000", kHostIp}, 20s);
    EXPECT_EQ(four.exit_status, 0) << four.out;
    ProgramRun seven = t.ns.run({"ping", "-q", "-c", "1", "-W", "2", "-s", "9000", kHostIp}, 20s);
    EXPECT_NE(seven.exit_status, 0) << "lwIP reassembles no datagram of seven fragments\n" << seven.out;
    EXPECT_TRUE(t.host->wait_for_output("reassembly 1;", 10s)) << t.host->out();

    std::string url = std::string("http://") + kHostIp + "/bytes/2000000";
    ProgramRun curls = t.ns.run({"/bin/sh", "-c", "for i in 1 2 3; do curl -s -S -o /dev/null --max-time 90 " + url +
                                                      " & done; wait"},
                                120s);
    EXPECT_EQ(curls.exit_status, 0) << curls.err;
    std::string lines = t.host->out();
    ProgramRun end = t.stop_host();
    EXPECT_NE(end.out.find("1 datagrams in more fragments than reassembly holds"), std::string::npos) << end.out;
    std::smatch status, port;
    std::regex status_line(R"(port dropped in ([0-9]+) \(queue full ([0-9]+)\) out ([0-9]+); resets)");
    std::string last;
    for (std::sregex_iterator m(lines.begin(), lines.end(), status_line), none; m != none; ++m) {
        last = (*m)[2];
    }
    ASSERT_FALSE(last.empty()) << lines;
    ASSERT_TRUE(std::regex_search(end.out, port, std::regex(R"(([0-9]+) queue full\))"))) << end.out;
    EXPECT_LE(std::stoull(last), std::stoull(port[1]));
    std::cout << "three parallel downloads: port queue full " << port[1] << " at the end, " << last
              << " on the last status line\n";
}

} // namespace
} // namespace vornix::peers_test

namespace vornix::peers_test {
namespace {

// "vnx%d" is the kernel's to fill in: the host names the device it made.
TEST(HostOnTap, AnnouncesTheDeviceTheKernelMade)
{
    Namespace ns("tapname");
    SKIP_WITHOUT_NAMESPACES(ns);
    ScratchDir dir;
    BackgroundProcess host(ns.inside({cli_test::vornix_path(), "host", "--tap", "vnx%d", "--ip", "10.99.0.2/24",
                                      "--quiet"}),
                           dir.path("host"));
    ASSERT_TRUE(host.wait_for_output("Ctrl-C stops", 20s)) << host.out() << host.err();
    EXPECT_NE(host.out().find("10.99.0.2/24 on TAP vnx0, station"), std::string::npos) << host.out();
    ProgramRun link = ns.run({ip_program(), "link", "show", "vnx0"});
    EXPECT_EQ(link.exit_status, 0) << link.err;
    ProgramRun r = host.stop(SIGINT);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

} // namespace
} // namespace vornix::peers_test
