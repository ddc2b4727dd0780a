// The host's own clients against the scripted peer, the byte pattern the
// services and clients share, and the address syntax of `vornix host`.
#include <gtest/gtest.h>

#include "protocols/lwip/byte_pattern.h"
#include "protocols/lwip/clients.h"
#include "tests/lwip/host_fixture.h"

namespace vornix::lwip_test {
namespace {

TEST(LwipClients, PingGetsEveryReplyWithItsRoundTrip)
{
    HostFixture f;
    f.bring_up();
    lwip::PingClient ping(f.machine.clock(), {.target = kPeerIp, .count = 5, .payload = 1400, .interval_ms = 20});
    ASSERT_TRUE(ping.start());
    f.host.kick();
    ASSERT_TRUE(f.run_until([&] { return ping.done(); }));
    EXPECT_EQ(ping.sent(), 5u);
    EXPECT_EQ(ping.received(), 5u);
    EXPECT_EQ(ping.corrupt(), 0u);
    EXPECT_EQ(f.peer->echo_requests, 5u);
    // Two 1442-byte frames on a 10 Mbit/s wire take at least 2.3 ms.
    for (hal::Nanoseconds rtt : ping.rtts()) {
        EXPECT_GT(rtt, 2300 * hal::kMicrosecond);
        // The upper bound equals the client's 20 ms interval, so a reply that arrives only once
        // the next request is due fails the test.
        EXPECT_LT(rtt, 20 * hal::kMillisecond);
    }
    f.expect_clean();
}

TEST(LwipClients, PingWithoutAnswersEndsAfterItsWait)
{
    HostFixture f;
    f.bring_up();
    f.peer->answer_echo = false;
    lwip::PingClient ping(f.machine.clock(), {.target = kPeerIp, .count = 3, .interval_ms = 10, .wait_ms = 500});
    ASSERT_TRUE(ping.start());
    f.host.kick();
    // Three requests 10 ms apart and a 500 ms wait add up to about half a second of simulated
    // time, so the 2 s limit trips only if the client fails to end by itself.
    ASSERT_TRUE(f.run_until([&] { return ping.done(); }, 2 * hal::kSecond));
    EXPECT_EQ(ping.sent(), 3u);
    EXPECT_EQ(ping.received(), 0u);
    EXPECT_NE(ping.summary().find("100% loss"), std::string::npos) << ping.summary();
}

// The peer has no TCP: its SYNs go unanswered until lwIP gives up.
TEST(LwipClients, EchoClientEndsWithAnErrorWhenNobodyAnswers)
{
    HostFixture f;
    f.bring_up();
    lwip::EchoClient echo(f.machine.clock(), {.target = kPeerIp, .bytes = 1000});
    ASSERT_TRUE(echo.start());
    f.host.kick();
    // The fixture's default limit of 10 s of simulated time is too short here, because TCP spaces
    // its SYN retries further and further apart before the connection fails.
    ASSERT_TRUE(f.run_until([&] { return echo.done(); }, 200 * hal::kSecond));
    EXPECT_FALSE(echo.ok());
    EXPECT_EQ(echo.bytes_checked(), 0u);
}

// The pattern is made of 16-byte lines, each holding its own starting offset as 15 zero-padded
// digits and a newline, so misplaced data can be told from the right data.
TEST(BytePattern, LinesCarryTheirOffsets)
{
    uint8_t first[34];
    lwip::fill_pattern(0, first);
    EXPECT_EQ(std::string(first, first + 34), "000000000000000\n000000000000016\n00");
    uint8_t late[5];
    lwip::fill_pattern(1234567 * 16 + 12, late);
    EXPECT_EQ(std::string(late, late + 5), "072\n0");  // the line of offset 19753072
    // Offsets 15 and 999999 (62499 * 16 + 15) fall on a newline and 16 on the first digit of a
    // line, the places where a single-byte lookup could slip.
    for (uint64_t at : {0ull, 7ull, 15ull, 16ull, 999999ull}) {
        EXPECT_EQ(lwip::pattern_byte(at), [&] {
            uint8_t b;
            lwip::fill_pattern(at, {&b, 1});
            return b;
        }());
    }
    Bytes body(10000);
    lwip::fill_pattern(5, body);
    EXPECT_EQ(lwip::pattern_mismatch(5, body), std::nullopt);
    body[6000] ^= 1;
    // The result is an offset in the stream, not an index into the span: 5 + 6000.
    EXPECT_EQ(lwip::pattern_mismatch(5, body), 6005u);
    // A piece delivered at the wrong place shows at its first byte.
    EXPECT_EQ(lwip::pattern_mismatch(16 * 3, std::span<const uint8_t>(body).subspan(11, 16)), 16u * 3 + 13);  // "...016" against "...048"
}

TEST(HostAddress, ParsesAddressAndPrefix)
{
    struct Case {
        const char* text;
        bool ok;
    };
    for (Case c : {Case{"10.99.0.2/24", true}, Case{"192.168.1.1/30", true}, Case{"10.99.0.2", false},
                   Case{"10.99.0.2/", false}, Case{"10.99.0/24", false}, Case{"10.99.0.256/24", false},
                   Case{"10.99.0.0/24", false}, Case{"10.99.0.255/24", false}, Case{"10.99.0.2/31", false},
                   Case{"10.99.0.2/0", false}, Case{"224.0.0.5/8", false}, Case{"10.1.2.3/8x", false},
                   Case{" 10.1.2.3/8", false}}) {
        // Declared inside the loop so that a message from one refused case cannot carry over into
        // the next.
        std::string error;
        auto parsed = lwip::parse_host_address(c.text, &error);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        EXPECT_EQ(error.empty(), c.ok) << c.text;
    }
    auto a = lwip::parse_host_address("10.99.0.2/24");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, (lwip::Ip4Address{10, 99, 0, 2}));
    EXPECT_EQ(a->prefix_length, 24u);
}

} // namespace
} // namespace vornix::lwip_test
