/*
 * Builds test frames from the inside out and takes them apart from the outside in. An ICMP or TCP
 * message is wrapped by ipv4() and then ethernet(), while ARP goes straight into ethernet(); on
 * the way back, each reader is given the payload span of the view before it. Those spans point
 * into the caller's frame, which must outlive them, whereas read_tcp() copies its data. Builders
 * write a zero checksum field, sum the bytes and then patch the result in. A wrong IPv4 or ICMP
 * checksum is reported in the view, but a wrong TCP one rejects the segment.
 */
#include "tests/lwip/frames.h"

namespace vornix::lwip_test {

namespace {

void put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
// Reads in network byte order without a bounds check, so callers test the length first.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
uint32_t get32(std::span<const uint8_t> b, size_t at) { return (uint32_t(get16(b, at)) << 16) | get16(b, at + 2); }
void set16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

uint32_t pseudo_header_sum(const Ip& from, const Ip& to, uint8_t protocol, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < 4; i += 2) {
        sum += uint32_t(from[i] << 8 | from[i + 1]) + uint32_t(to[i] << 8 | to[i + 1]);
    }
    return sum + protocol + uint32_t(length);
}

} // namespace

// Ones' complement sum of big-endian words. Run over data that already contains its correct
// checksum it gives 0, which is how the readers verify.
uint16_t checksum(std::span<const uint8_t> bytes, uint32_t sum)
{
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    }
    // An odd last byte counts as the high half of a word padded with zero: 12 34 56 sums to 0x1234
    // + 0x5600 = 0x6834, giving 0x97cb.
    if (bytes.size() % 2) {
        sum += uint32_t(bytes.back() << 8);
    }
    // One fold can carry again: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return uint16_t(~sum);
}

Bytes ethernet(const Mac& to, const Mac& from, uint16_t type, std::span<const uint8_t> payload)
{
    Bytes f(to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    put16(f, type);
    f.insert(f.end(), payload.begin(), payload.end());
    if (f.size() < 60) {
        f.resize(60, 0);  // a station pads to the shortest frame
    }
    return f;
}

Bytes arp(uint16_t op, const Mac& sender_mac, const Ip& sender_ip, const Mac& target_mac, const Ip& target_ip)
{
    Bytes a;
    put16(a, 1);        // Ethernet
    put16(a, kTypeIp);  // IPv4
    a.push_back(6);
    a.push_back(4);
    put16(a, op);
    a.insert(a.end(), sender_mac.begin(), sender_mac.end());
    a.insert(a.end(), sender_ip.begin(), sender_ip.end());
    a.insert(a.end(), target_mac.begin(), target_mac.end());
    a.insert(a.end(), target_ip.begin(), target_ip.end());
    return a;
}

Bytes ipv4(const Ip& from, const Ip& to, uint8_t protocol, std::span<const uint8_t> payload, uint16_t id)
{
    Bytes p;
    // Version 4 and a header of five 32-bit words, hence the 20 in the total length below.
    p.push_back(0x45);
    p.push_back(0);
    put16(p, uint16_t(20 + payload.size()));
    put16(p, id);
    put16(p, 0x4000);  // don't fragment
    p.push_back(64);
    p.push_back(protocol);
    put16(p, 0);
    p.insert(p.end(), from.begin(), from.end());
    p.insert(p.end(), to.begin(), to.end());
    // Must come before the payload is appended, since the IPv4 checksum covers the header alone.
    set16(p, 10, checksum(p));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> data)
{
    Bytes m{type, 0, 0, 0};
    put16(m, id);
    put16(m, seq);
    m.insert(m.end(), data.begin(), data.end());
    set16(m, 2, checksum(m));
    return m;
}

Bytes tcp(const Ip& from, const Ip& to, const TcpSegment& s)
{
    Bytes t;
    put16(t, s.source_port);
    put16(t, s.dest_port);
    put32(t, s.seq);
    put32(t, s.ack);
    // The MSS option adds four bytes. The length is stored in 32-bit words in the upper nibble, so
    // 20 becomes 0x50 and 24 becomes 0x60.
    size_t header = s.mss ? 24 : 20;
    t.push_back(uint8_t((header / 4) << 4));
    t.push_back(s.flags);
    put16(t, s.window);
    put16(t, 0);
    put16(t, 0);
    if (s.mss) {
        t.push_back(2);
        t.push_back(4);
        put16(t, s.mss);
    }
    t.insert(t.end(), s.data.begin(), s.data.end());
    // The addresses are part of the sum, so ipv4() must be given the same pair or read_tcp() will
    // reject the segment.
    set16(t, 16, checksum(t, pseudo_header_sum(from, to, kProtoTcp, t.size())));
    return t;
}

std::optional<EthernetView> read_ethernet(std::span<const uint8_t> f)
{
    if (f.size() < 14) {
        return std::nullopt;
    }
    EthernetView v;
    std::copy(f.begin(), f.begin() + 6, v.to.begin());
    std::copy(f.begin() + 6, f.begin() + 12, v.from.begin());
    v.type = get16(f, 12);
    v.payload = f.subspan(14);
    return v;
}

std::optional<ArpView> read_arp(std::span<const uint8_t> a)
{
    // Longer input is accepted because a padded 60-byte frame leaves 46 bytes here for a 28-byte
    // ARP message.
    if (a.size() < 28 || get16(a, 0) != 1 || get16(a, 2) != kTypeIp) {
        return std::nullopt;
    }
    ArpView v;
    v.op = get16(a, 6);
    std::copy(a.begin() + 8, a.begin() + 14, v.sender_mac.begin());
    std::copy(a.begin() + 14, a.begin() + 18, v.sender_ip.begin());
    std::copy(a.begin() + 18, a.begin() + 24, v.target_mac.begin());
    std::copy(a.begin() + 24, a.begin() + 28, v.target_ip.begin());
    return v;
}

std::optional<Ipv4View> read_ipv4(std::span<const uint8_t> p)
{
    if (p.size() < 20 || (p[0] >> 4) != 4) {
        return std::nullopt;
    }
    size_t header = size_t(p[0] & 0x0f) * 4;
    size_t total = get16(p, 2);
    // These bounds keep the header span and the subtraction below within the packet.
    if (header < 20 || total < header || total > p.size()) {
        return std::nullopt;
    }
    Ipv4View v;
    std::copy(p.begin() + 12, p.begin() + 16, v.from.begin());
    std::copy(p.begin() + 16, p.begin() + 20, v.to.begin());
    v.protocol = p[9];
    v.checksum_ok = checksum(p.first(header)) == 0;
    v.payload = p.subspan(header, total - header);  // Ethernet padding left out
    return v;
}

std::optional<IcmpEchoView> read_icmp_echo(std::span<const uint8_t> m)
{
    if (m.size() < 8) {
        return std::nullopt;
    }
    return IcmpEchoView{m[0], get16(m, 4), get16(m, 6), checksum(m) == 0, m.subspan(8)};
}

std::optional<TcpSegment> read_tcp(const Ipv4View& ip)
{
    std::span<const uint8_t> t = ip.payload;
    // The size test comes first so that no header field is read from a short segment. The sum
    // assumes TCP, so the caller checks the protocol beforehand.
    if (t.size() < 20 || checksum(t, pseudo_header_sum(ip.from, ip.to, kProtoTcp, t.size())) != 0) {
        return std::nullopt;
    }
    size_t header = size_t(t[12] >> 4) * 4;
    if (header < 20 || header > t.size()) {
        return std::nullopt;
    }
    TcpSegment s;
    s.source_port = get16(t, 0);
    s.dest_port = get16(t, 2);
    s.seq = get32(t, 4);
    s.ack = get32(t, 8);
    s.flags = t[13];
    s.window = get16(t, 14);
    // Starting at the header length skips any options; they are not parsed, so mss stays 0 even if
    // the segment carried one.
    s.data.assign(t.begin() + std::ptrdiff_t(header), t.end());
    return s;
}

} // namespace vornix::lwip_test
