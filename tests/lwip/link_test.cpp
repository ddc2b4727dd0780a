// The lwIP host as a protocol: what it asks of the adapter when it binds,
// how it answers ARP and ICMP echo of every size through the lookahead and
// NdisTransferData and through chained packets, its timers under a flood,
// and the one-stack rule.
#include <gtest/gtest.h>

#include "host/net/peers.h"
#include "lwip/igmp.h"
#include "lwip/timeouts.h"
#include "protocols/lwip/clients.h"
#include "tests/lwip/host_fixture.h"

namespace vornix::lwip_test {
namespace {

constexpr Mac kAllSystems{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

TEST(LwipHost, BindsWithTheStationAddressAFilterAndTheAllSystemsGroup)
{
    HostFixture f;
    f.bring_up();
    EXPECT_EQ(f.host_mac(), f.machine.board(0).config().station_address);
    std::vector<ndis::Binding*> bindings = f.machine.adapter(0).filter().open_bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0]->packet_filter(),
              ULONG(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST));
    EXPECT_EQ(bindings[0]->multicast_list(), std::vector<ndis::MacAddress>{kAllSystems});
    f.expect_clean();
}

TEST(LwipHost, AnswersArpForItsAddressOnly)
{
    HostFixture f;
    f.bring_up();
    for (Ip asked : {Ip{10, 0, 0, 3}, kHostIp}) {
        f.peer->send(ethernet(kBroadcast, kPeerMac, kTypeArp, arp(1, kPeerMac, kPeerIp, Mac{}, asked)));
    }
    f.machine.run_for(50 * hal::kMillisecond);
    std::vector<ArpView> replies;
    for (const Bytes& frame : f.peer->frames) {
        auto eth = read_ethernet(frame);
        auto a = eth && eth->type == kTypeArp ? read_arp(eth->payload) : std::nullopt;
        if (a && a->op == 2) {
            replies.push_back(*a);
        }
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sender_ip, kHostIp);
    EXPECT_EQ(replies[0].sender_mac, f.host_mac());
    EXPECT_EQ(replies[0].target_mac, kPeerMac);
    f.expect_clean();
}

Bytes echo_data(size_t n, uint16_t seq)
{
    Bytes d(n);
    for (size_t i = 0; i < n; i++) {
        d[i] = uint8_t(i * 13 + seq);
    }
    return d;
}

struct EchoCase {
    const char* name;
    bool byte_wide;
    std::vector<size_t> sizes;  // ICMP data bytes
};

class LwipHostEcho : public ::testing::TestWithParam<EchoCase> {};

// Sizes around the lookahead (a frame of 14 + 238 bytes comes whole in the
// lookahead; longer ones need a transfer), odd ones, and the largest. The
// replies of long frames go out as two-buffer packets: lwIP answers in the
// pbuf chain the request came in.
TEST_P(LwipHostEcho, RepliesByteForByte)
{
    const EchoCase& c = GetParam();
    HostFixture f;
    f.bring_up(c.byte_wide);
    std::map<uint16_t, Bytes> replies;
    f.peer->on_frame = [&](const EthernetView& eth) {
        auto ip = eth.type == kTypeIp ? read_ipv4(eth.payload) : std::nullopt;
        auto echo = ip && ip->protocol == kProtoIcmp ? read_icmp_echo(ip->payload) : std::nullopt;
        if (echo && echo->type == 0 && echo->id == 0x77 && echo->checksum_ok && ip->checksum_ok) {
            replies[echo->seq].assign(echo->data.begin(), echo->data.end());
        }
    };
    // One at a time, as ping does: a burst before ARP has resolved the
    // peer would overrun lwIP's queue of packets waiting for the address.
    uint16_t seq = 0;
    size_t long_ones = 0;
    for (size_t n : c.sizes) {
        f.peer->send_ip(f.host_mac(), kHostIp, kProtoIcmp, icmp_echo(8, 0x77, seq, echo_data(n, seq)));
        long_ones += 14 + 20 + 8 + n > 14 + 238 ? 1 : 0;
        seq++;
        ASSERT_TRUE(f.run_until([&] { return replies.size() == seq; })) << "no reply to size " << n;
    }
    for (uint16_t i = 0; i < seq; i++) {
        EXPECT_EQ(replies[i], echo_data(c.sizes[i], i)) << "size " << c.sizes[i];
    }
    EXPECT_EQ(f.host.counters().transfers, long_ones);
    EXPECT_GE(f.host.counters().chained_out, long_ones);
    f.machine.run_for(10 * hal::kMillisecond);
    EXPECT_EQ(f.host.sends_outstanding(), 0u);
    f.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Sizes, LwipHostEcho,
                         ::testing::Values(EchoCase{"WordMode", false, {0, 1, 56, 57, 209, 210, 211, 1000, 1001, 1400, 1472}},
                                           EchoCase{"ByteMode", true, {56, 211, 1401, 1472}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An echo request cut into fragments of 1480 bytes, as the kernel sends a
// long ping.
std::vector<Bytes> fragmented_echo(uint16_t id, size_t data_bytes)
{
    Bytes message = icmp_echo(8, id, 1, echo_data(data_bytes, 1));
    std::vector<Bytes> frames;
    constexpr size_t kPiece = 1480;
    for (size_t at = 0; at < message.size(); at += kPiece) {
        size_t n = std::min(kPiece, message.size() - at);
        Bytes ip = ipv4(kPeerIp, kHostIp, kProtoIcmp, std::span<const uint8_t>(message).subspan(at, n), id);
        uint16_t flags = uint16_t((at + n < message.size() ? 0x2000 : 0) | (at / 8));
        ip[6] = uint8_t(flags >> 8);
        ip[7] = uint8_t(flags);
        ip[10] = ip[11] = 0;
        uint16_t sum = checksum(std::span<const uint8_t>(ip).first(20));
        ip[10] = uint8_t(sum >> 8);
        ip[11] = uint8_t(sum);
        frames.push_back(ethernet(Mac{}, kPeerMac, kTypeIp, ip));  // the host's address goes in when sent
    }
    return frames;
}

// lwIP holds ten pbufs in reassembly, a full-size fragment takes two: a
// ping of five fragments is answered, one of six is dropped, and counted.
TEST(LwipHost, APingInMoreFragmentsThanReassemblyHoldsIsCounted)
{
    HostFixture f;
    f.bring_up();
    std::map<uint16_t, size_t> replies;
    f.peer->on_frame = [&](const EthernetView& eth) {
        auto ip = eth.type == kTypeIp ? read_ipv4(eth.payload) : std::nullopt;
        if (ip && ip->protocol == kProtoIcmp) {
            replies[uint16_t(ip->payload.size() > 6 ? ip->payload[4] << 8 | ip->payload[5] : 0)]++;
        }
    };
    lwip::PingClient warm(f.machine.clock(), {.target = kPeerIp, .count = 1});
    ASSERT_TRUE(warm.start());
    f.host.kick();
    ASSERT_TRUE(f.run_until([&] { return warm.done(); }));  // ARP resolved both ways
    struct Case {
        uint16_t id;
        size_t data_bytes;
        size_t fragments;
        bool answered;
    };
    const Case cases[] = {{0x501, 5 * 1480 - 8, 5, true}, {0x601, 5 * 1480 - 8 + 1, 6, false},
                          {0x901, 8 * 1480, 9, false}};
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        std::vector<Bytes> frames = fragmented_echo(c.id, c.data_bytes);
        ASSERT_EQ(frames.size(), c.fragments);
        const Mac host = f.host_mac();
        for (Bytes& frame : frames) {
            std::copy(host.begin(), host.end(), frame.begin());
            f.peer->send(frame);
        }
        f.machine.run_for(200 * hal::kMillisecond);
        EXPECT_EQ(replies.count(c.id) != 0, c.answered) << c.fragments << " fragments";
        dropped += c.answered ? 0 : 1;
        EXPECT_EQ(f.host.counters().reassembly_dropped, dropped) << c.fragments << " fragments";
    }
    f.expect_clean();
}

TEST(LwipHost, MulticastOutsideTheListNeverReachesTheStack)
{
    HostFixture f;
    f.bring_up();
    Bytes ping = ipv4(kPeerIp, {224, 0, 0, 1}, kProtoIcmp, icmp_echo(8, 1, 1, echo_data(20, 1)));
    f.peer->send(ethernet(Mac{0x01, 0x00, 0x5e, 0x00, 0x00, 0x02}, kPeerMac, kTypeIp, ping));
    f.machine.run_for(20 * hal::kMillisecond);
    EXPECT_EQ(f.host.counters().frames_in, 0u);
    f.peer->send(ethernet(kAllSystems, kPeerMac, kTypeIp, ping));
    f.machine.run_for(20 * hal::kMillisecond);
    EXPECT_EQ(f.host.counters().frames_in, 1u);
    f.expect_clean();
}

// A send made from outside lwIP's callbacks (a client starting) returns to
// the wrapper, which runs the deferred handler at once: the frame that
// arrived during the send is indicated while lwIP is still inside the
// client's call. It waits in the host's queue and is taken afterwards.
TEST(LwipHost, AFrameIndicatedWhileLwipIsBusyWaitsItsTurn)
{
    HostFixture f;
    f.bring_up();
    lwip::PingClient warm(f.machine.clock(), {.target = kPeerIp, .count = 1});
    ASSERT_TRUE(warm.start());
    f.host.kick();
    ASSERT_TRUE(f.run_until([&] { return warm.done(); }));  // ARP resolved both ways
    ASSERT_EQ(warm.received(), 1u);

    std::vector<uint16_t> replies;
    f.peer->on_frame = [&](const EthernetView& eth) {
        auto ip = eth.type == kTypeIp ? read_ipv4(eth.payload) : std::nullopt;
        auto echo = ip && ip->protocol == kProtoIcmp ? read_icmp_echo(ip->payload) : std::nullopt;
        if (echo && echo->type == 0 && echo->id == 0x99) {
            replies.push_back(echo->seq);
        }
    };
    // The request takes 0.85 ms on the wire; the client's 1442-byte frame
    // starts copying into the card half-way through and is still copying
    // when the request lands.
    f.peer->send_ip(f.host_mac(), kHostIp, kProtoIcmp, icmp_echo(8, 0x99, 1, echo_data(1000, 1)));
    f.machine.run_for(500 * hal::kMicrosecond);
    lwip::PingClient ping(f.machine.clock(), {.target = kPeerIp, .count = 1, .payload = 1400});
    ASSERT_TRUE(ping.start());
    f.host.kick();
    EXPECT_EQ(f.host.counters().rx_waited, 1u);
    ASSERT_TRUE(f.run_until([&] { return ping.done() && replies.size() == 1; }));
    EXPECT_EQ(ping.received(), 1u);
    f.expect_clean();
}

// Every group lwIP joins goes down in the multicast list; past the
// adapter's list size the host asks for all multicast instead, and goes
// back to the list when groups are left.
TEST(LwipHost, GroupsJoinedFillTheListThenAllMulticast)
{
    HostFixture f;
    f.bring_up();
    ULONG limit = 0;
    ASSERT_EQ(f.machine.adapter(0).filter().open_bindings()[0]->query(
                  OID_802_3_MAXIMUM_LIST_SIZE, {reinterpret_cast<uint8_t*>(&limit), sizeof limit}).status,
              NDIS_STATUS_SUCCESS);
    ASSERT_GE(limit, 2u);
    auto group = [](unsigned i) {
        ip4_addr_t g;
        IP4_ADDR(&g, 239, 1, 0, uint8_t(i));
        return g;
    };
    auto binding = [&] { return f.machine.adapter(0).filter().open_bindings()[0]; };
    for (unsigned i = 1; i < limit; i++) {  // 224.0.0.1 is in the list already
        ip4_addr_t g = group(i);
        ASSERT_EQ(igmp_joingroup_netif(f.host.interface(), &g), ERR_OK);
    }
    EXPECT_EQ(binding()->multicast_list().size(), limit);
    EXPECT_EQ(binding()->packet_filter() & NDIS_PACKET_TYPE_ALL_MULTICAST, 0u);
    ip4_addr_t extra = group(limit);
    ASSERT_EQ(igmp_joingroup_netif(f.host.interface(), &extra), ERR_OK);
    EXPECT_TRUE(binding()->multicast_list().empty());
    EXPECT_NE(binding()->packet_filter() & NDIS_PACKET_TYPE_ALL_MULTICAST, 0u);
    ASSERT_EQ(igmp_leavegroup_netif(f.host.interface(), &extra), ERR_OK);
    EXPECT_EQ(binding()->multicast_list().size(), limit);
    EXPECT_EQ(binding()->packet_filter() & NDIS_PACKET_TYPE_ALL_MULTICAST, 0u);
    EXPECT_EQ(binding()->multicast_list()[1], (ndis::MacAddress{0x01, 0x00, 0x5e, 0x01, 0x00, 0x01}));
    f.host.kick();
    f.machine.run_for(50 * hal::kMillisecond);  // the joins' IGMP reports
    f.expect_clean();
}

// A byte-wide board flooded with the shortest frames copies slower than
// its wire brings them: its deferred handler is queued again at every
// unmask for as long as the flood lasts. lwIP's timers fall inside its
// calls and take their turn at the wrapper's level between two of them.
TEST(LwipHost, ItsTimersRunDuringAFloodOfItsAdapter)
{
    HostFixture f;
    f.bring_up(/*byte_wide=*/true);
    net::SourceConfig flood;
    flood.to = f.host_mac();
    flood.sizes = net::FrameSizes::of(60);
    net::TrafficSource source(f.machine.clock(), f.machine.segment(), flood);
    hal::Nanoseconds began = 0, longest_call = 0;
    f.machine.wrapper().dispatcher().observe_handlers([&](ndis::MiniportAdapter&, ndis::Handler h, bool entering) {
        if (h == ndis::Handler::HandleInterrupt) {
            if (entering) {
                began = f.machine.clock().now();
            } else {
                longest_call = std::max(longest_call, f.machine.clock().now() - began);
            }
        }
    });

    // The timer falls 70 ms into a flood of 220 ms. The flood ends on the
    // clock: the byte-wide board cannot empty its ring while it lasts, so
    // its deferred handler is queued again at every unmask and the machine's
    // own loop gets control back only once it is over.
    struct Fired {
        hal::VirtualClock* clock;
        net::TrafficSource* source;
        hal::Nanoseconds at = 0;
        bool during_flood = false;
    } fired{&f.machine.clock(), &source};
    constexpr u32_t kDueMs = 70;
    hal::Nanoseconds due = f.machine.clock().now() + kDueMs * hal::kMillisecond;
    source.start();
    f.machine.clock().schedule_at(due + 150 * hal::kMillisecond, [&source] { source.stop(); });
    sys_timeout(kDueMs, [](void* arg) {
        auto* fired = static_cast<Fired*>(arg);
        fired->at = fired->clock->now();
        fired->during_flood = fired->source->running();
    }, &fired);
    f.host.kick();
    f.machine.run_for(220 * hal::kMillisecond);
    EXPECT_FALSE(source.running());
    f.machine.wrapper().dispatcher().observe_handlers(nullptr);

    ASSERT_NE(fired.at, 0) << "the timer waited for the flood";
    EXPECT_TRUE(fired.during_flood);
    // lwIP counts in whole milliseconds; the rest is what remained of the
    // deferred call it fell into.
    EXPECT_GE(fired.at + hal::kMillisecond, due);
    EXPECT_LE(fired.at, due + longest_call) << "the longest deferred call took " << longest_call << " ns";
    EXPECT_GT(f.machine.wrapper().interrupts().stats().work_runs, 0u);
    f.machine.run_for(50 * hal::kMillisecond);
    EXPECT_EQ(f.machine.problems(), "");
    f.expect_no_call_inside_a_handler();
}

TEST(LwipHost, OneStackPerProcessOneHostAtATime)
{
    HostFixture f;
    f.bring_up();
    lwip::Host second(lwip::HostAddress{{10, 0, 0, 3}, 24});
    std::string error;
    EXPECT_FALSE(second.attach(f.machine, 0, &error));
    EXPECT_NE(error.find("one stack per process"), std::string::npos) << error;
    f.host.detach();
    EXPECT_TRUE(second.attach(f.machine, 0, &error)) << error;
    second.detach();
}

TEST(LwipHost, AttachRefusesAnAdapterThatIsNotRunning)
{
    lwip::Host host(lwip::HostAddress{kHostIp, 24});
    machine::Machine m;
    m.add_adapter();
    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
    std::string error;
    EXPECT_FALSE(host.attach(m, 0, &error));
    EXPECT_EQ(error, "the adapter is not running");
    EXPECT_FALSE(host.attached());
}

} // namespace
} // namespace vornix::lwip_test
