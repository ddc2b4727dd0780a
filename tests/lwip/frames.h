// Frames built and read by hand for the scripted peer: Ethernet, ARP, IPv4,
// ICMP echo and TCP segments with their checksums, independent of lwIP so
// that the host is checked against a second implementation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornix::lwip_test {

using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;
using Bytes = std::vector<uint8_t>;

constexpr Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint16_t kTypeIp = 0x0800;
constexpr uint16_t kTypeArp = 0x0806;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;

namespace tcp_flag {
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
}

uint16_t checksum(std::span<const uint8_t> bytes, uint32_t sum = 0);

Bytes ethernet(const Mac& to, const Mac& from, uint16_t type, std::span<const uint8_t> payload);
Bytes arp(uint16_t op, const Mac& sender_mac, const Ip& sender_ip, const Mac& target_mac, const Ip& target_ip);
Bytes ipv4(const Ip& from, const Ip& to, uint8_t protocol, std::span<const uint8_t> payload, uint16_t id = 1);
Bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> data);

struct TcpSegment {
    uint16_t source_port = 0, dest_port = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    uint16_t mss = 0;   // an MSS option when non-zero
    Bytes data;
};
Bytes tcp(const Ip& from, const Ip& to, const TcpSegment& segment);

// ---- reading ----
struct EthernetView {
    Mac to, from;
    uint16_t type;
    std::span<const uint8_t> payload;
};
std::optional<EthernetView> read_ethernet(std::span<const uint8_t> frame);

struct ArpView {
    uint16_t op;
    Mac sender_mac;
    Ip sender_ip;
    Mac target_mac;
    Ip target_ip;
};
std::optional<ArpView> read_arp(std::span<const uint8_t> payload);

struct Ipv4View {
    Ip from, to;
    uint8_t protocol;
    bool checksum_ok;
    std::span<const uint8_t> payload;
};
std::optional<Ipv4View> read_ipv4(std::span<const uint8_t> payload);

struct IcmpEchoView {
    uint8_t type;
    uint16_t id, seq;
    bool checksum_ok;
    std::span<const uint8_t> data;
};
std::optional<IcmpEchoView> read_icmp_echo(std::span<const uint8_t> payload);

// Null when the segment's checksum is wrong.
std::optional<TcpSegment> read_tcp(const Ipv4View& ip);

} // namespace vornix::lwip_test
