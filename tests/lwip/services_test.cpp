// The host's TCP services driven by the scripted peer's hand-made TCP:
// HTTP with its generated bodies and status page, echo, discard, and a
// transfer that lives through adapter resets by TCP's retransmissions.
#include <gtest/gtest.h>

#include "protocols/lwip/byte_pattern.h"
#include "tests/lwip/host_fixture.h"

namespace vornix::lwip_test {
namespace {

struct HttpReply {
    std::string head;
    Bytes body;
};

HttpReply split(const Bytes& received)
{
    std::string text(received.begin(), received.end());
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        return {text, {}};
    }
    return {text.substr(0, end + 4), Bytes(received.begin() + std::ptrdiff_t(end + 4), received.end())};
}

// One request on a fresh connection, to the end of the response (the
// server closes an HTTP/1.0 connection).
HttpReply fetch(HostFixture& f, const std::string& request, uint16_t port = 40000)
{
    TcpPeer client(*f.peer, f.host_mac(), kHostIp, 80, port);
    client.connect();
    client.send(request);
    EXPECT_TRUE(f.run_until([&] { return client.fin_received() || client.reset_received(); }, 60 * hal::kSecond));
    EXPECT_FALSE(client.reset_received());
    client.close();
    f.run_until([&] { return client.all_acked(); });
    return split(client.received());
}

TEST(LwipServices, HttpBytesReturnsThePatternWithItsLength)
{
    HostFixture f;
    f.bring_up();
    uint16_t port = 40000;
    for (uint64_t n : {0ull, 1ull, 17ull, 100000ull}) {
        HttpReply r = fetch(f, "GET /bytes/" + std::to_string(n) + " HTTP/1.0\r\nHost: x\r\n\r\n", port++);
        EXPECT_EQ(r.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r.head;
        EXPECT_NE(r.head.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << r.head;
        ASSERT_EQ(r.body.size(), n);
        EXPECT_EQ(lwip::pattern_mismatch(0, r.body), std::nullopt);
    }
    EXPECT_EQ(f.services.counters().http_requests, 4u);
    EXPECT_EQ(f.services.open_connections(), 0u);
    f.expect_clean();
}

TEST(LwipServices, HttpStatusPageAndErrors)
{
    HostFixture f;
    f.bring_up();
    HttpReply page = fetch(f, "GET / HTTP/1.0\r\n\r\n", 40001);
    std::string body(page.body.begin(), page.body.end());
    EXPECT_EQ(page.head.rfind("HTTP/1.0 200 OK", 0), 0u);
    EXPECT_NE(body.find("10.0.0.2/24"), std::string::npos) << body;
    EXPECT_NE(body.find("XmitOk"), std::string::npos) << body;
    EXPECT_NE(body.find("RcvOk"), std::string::npos) << body;

    struct Case {
        std::string request;
        const char* status;
    };
    std::vector<Case> cases = {
        {"GET /nothing HTTP/1.0\r\n\r\n", "HTTP/1.0 404"},
        {"POST / HTTP/1.0\r\n\r\n", "HTTP/1.0 501"},
        {"GET /bytes/12x HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
        {"GET /bytes/99999999999999999999 HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
        {"nonsense\r\n\r\n", "HTTP/1.0 400"},
        {"GET / HTTP/1.0\r\n" + std::string(5000, 'x'), "HTTP/1.0 400"},
    };
    uint16_t port = 41000;
    for (const Case& c : cases) {
        HttpReply r = fetch(f, c.request, port++);
        EXPECT_EQ(r.head.rfind(c.status, 0), 0u) << c.request.substr(0, 40) << " -> " << r.head;
    }
    EXPECT_EQ(f.services.counters().http_errors, cases.size());
    f.expect_clean();
}

// HEAD is answered as GET would be, head only: the same status and
// Content-Length, no body.
TEST(LwipServices, HeadAnswersGetsHeadWithoutTheBody)
{
    HostFixture f;
    f.bring_up();
    uint16_t port = 42000;
    for (const char* path : {"/", "/bytes/100000", "/nothing"}) {
        HttpReply get = fetch(f, std::string("GET ") + path + " HTTP/1.0\r\n\r\n", port++);
        HttpReply head = fetch(f, std::string("HEAD ") + path + " HTTP/1.0\r\n\r\n", port++);
        auto length = [](const std::string& h) {
            size_t at = h.find("Content-Length: ");
            return at == std::string::npos ? std::string() : h.substr(at, h.find("\r\n", at) - at);
        };
        EXPECT_EQ(head.head.substr(0, 15), get.head.substr(0, 15)) << path;
        EXPECT_EQ(length(head.head), length(get.head)) << path;
        EXPECT_TRUE(head.body.empty()) << path << ": " << head.body.size() << " bytes of body";
        EXPECT_FALSE(get.body.empty()) << path;
    }
    f.expect_clean();
}

Bytes pattern(size_t n)
{
    Bytes b(n);
    lwip::fill_pattern(0, b);
    return b;
}

TEST(LwipServices, EchoReturnsSixtyFourKilobytes)
{
    HostFixture f;
    f.bring_up();
    TcpPeer client(*f.peer, f.host_mac(), kHostIp, 7, 42000);
    client.connect();
    Bytes data = pattern(64 * 1024);
    client.send(data);
    ASSERT_TRUE(f.run_until([&] { return client.received().size() >= data.size(); }, 30 * hal::kSecond))
        << client.received().size();
    EXPECT_EQ(client.received(), data);
    client.close();
    ASSERT_TRUE(f.run_until([&] { return client.fin_received() && client.all_acked(); }));
    EXPECT_EQ(f.services.counters().echoed_bytes, data.size());
    EXPECT_EQ(f.services.open_connections(), 0u);
    f.expect_clean();
}

TEST(LwipServices, DiscardTakesEverythingAndAnswersNothing)
{
    HostFixture f;
    f.bring_up();
    TcpPeer client(*f.peer, f.host_mac(), kHostIp, 9, 42001);
    client.connect();
    client.send(pattern(20000));
    client.close();
    ASSERT_TRUE(f.run_until([&] { return client.all_acked() && client.fin_received(); }));
    EXPECT_TRUE(client.received().empty());
    EXPECT_EQ(f.services.counters().discarded_bytes, 20000u);
    f.expect_clean();
}

// The processor copies what an application writes into a connection
// once, as lwIP takes it, and the head and lookahead of each frame that
// comes in; the segments it sends, headers and ACKs included, cost no copy
// of their own. A profile whose only cost is one cycle (1 ns) a byte
// copied shows exactly those bytes as the protocols' time.
TEST(LwipServices, TheProcessorCopiesWrittenBytesOnceAndNoSegmentAgain)
{
    cpu::Profile copy_only;
    copy_only.name = "copy only";
    copy_only.period_fs = 1000000;
    copy_only.copy_byte = cpu::cycles(1);
    HostFixture f;
    f.machine.processor().set_profile(copy_only);
    f.bring_up();
    HttpReply r = fetch(f, "GET /bytes/100000 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(r.body.size(), 100000u);
    EXPECT_GT(f.host.counters().frames_out, 70u);
    EXPECT_EQ(f.machine.processor().load().of(cpu::Kind::Protocol),
              hal::Nanoseconds(r.head.size() + r.body.size() + f.host.counters().bytes_in));
    f.expect_clean();
}

// Adapter resets every 250 to 650 ms during a download: what the driver
// held is given back aborted, frames on the wire meanwhile are lost, and
// TCP's retransmissions carry the transfer to its end while the resets go
// on, byte-exact.
TEST(LwipServices, DownloadSurvivesAdapterResets)
{
    HostFixture f;
    f.bring_up();
    constexpr uint64_t kBytes = 400000;
    TcpPeer client(*f.peer, f.host_mac(), kHostIp, 80, 43000);
    client.connect();
    client.send("GET /bytes/" + std::to_string(kBytes) + " HTTP/1.0\r\n\r\n");
    int resets = 0;
    ASSERT_TRUE(f.run_until([&] { return split(client.received()).body.size() > 20000; }));
    constexpr int kMostResets = 60;
    while (!client.fin_received() && resets < kMostResets) {
        resets++;
        ASSERT_EQ(f.machine.reset(0), NDIS_STATUS_SUCCESS);
        // Uneven gaps: resets at a fixed period lock onto lwIP's 500 ms
        // timer and cut each retransmission on the wire, forever.
        f.run_until([&] { return client.fin_received(); }, (250 + (resets * 137) % 400) * hal::kMillisecond);
    }
    EXPECT_LT(resets, kMostResets) << "the transfer ended only once the resets stopped";
    ASSERT_TRUE(f.run_until([&] { return client.fin_received(); }, 120 * hal::kSecond));
    HttpReply r = split(client.received());
    ASSERT_EQ(r.body.size(), kBytes);
    EXPECT_EQ(lwip::pattern_mismatch(0, r.body), std::nullopt);
    EXPECT_GE(resets, 5);
    // What the driver held at each reset came back aborted and was let go.
    EXPECT_GT(f.host.counters().sent_failed, 0u);
    EXPECT_EQ(f.host.counters().resets, uint64_t(resets));
    f.machine.run_for(100 * hal::kMillisecond);
    EXPECT_EQ(f.host.sends_outstanding(), 0u);
    EXPECT_EQ(f.machine.problems(), "");
    f.expect_no_call_inside_a_handler();
}

} // namespace
} // namespace vornix::lwip_test
