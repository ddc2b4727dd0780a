// A scripted station on the machine's segment, in place of a second stack:
// it answers ARP for its address and ICMP echo requests, records every
// frame that reaches it, and carries minimal TCP clients (TcpPeer) built
// from hand-made segments: in-order receive with an ACK for every segment,
// go-back-N retransmission on a fixed timer. Enough to drive the lwIP host
// through handshakes, transfers, resets and closes in virtual time.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "host/machine/machine.h"
#include "tests/lwip/frames.h"

namespace vornix::lwip_test {

class TcpPeer;

class PeerStation {
public:
    PeerStation(machine::Machine& machine, Mac mac, Ip ip);
    ~PeerStation();

    void send(const Bytes& frame);
    void send_ip(const Mac& to, const Ip& to_ip, uint8_t protocol, std::span<const uint8_t> payload);
    const Mac& mac() const { return mac_; }
    const Ip& ip() const { return ip_; }
    machine::Machine& machine() { return machine_; }

    // Every frame addressed to this station or broadcast, as received.
    std::vector<Bytes> frames;
    // Replies to echo requests sent to this station; off: requests go unanswered.
    bool answer_echo = true;
    uint64_t echo_requests = 0;
    std::function<void(const EthernetView&)> on_frame;

    void add(TcpPeer& peer, uint16_t port) { tcp_[port] = &peer; }
    void remove(uint16_t port) { tcp_.erase(port); }

private:
    void receive(std::span<const uint8_t> frame);

    machine::Machine& machine_;
    Mac mac_;
    Ip ip_;
    net::Segment::StationId id_;
    uint16_t ip_id_ = 1;
    std::map<uint16_t, TcpPeer*> tcp_;
};

class TcpPeer {
public:
    static constexpr uint16_t kMss = 1460;
    static constexpr hal::Nanoseconds kRetransmit = 200 * hal::kMillisecond;

    TcpPeer(PeerStation& station, Mac host_mac, Ip host_ip, uint16_t host_port, uint16_t local_port);
    ~TcpPeer();

    void connect();
    void send(std::span<const uint8_t> bytes);
    void send(const std::string& text) { send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }
    // A FIN once everything queued is sent.
    void close();

    bool established() const { return established_; }
    bool fin_received() const { return fin_received_; }
    bool reset_received() const { return reset_received_; }
    bool all_acked() const { return out_.empty() && (!fin_queued_ || fin_acked_); }
    const Bytes& received() const { return received_; }
    std::string received_text() const { return {received_.begin(), received_.end()}; }
    uint64_t segments_in() const { return segments_in_; }
    uint64_t out_of_order() const { return out_of_order_; }
    uint64_t retransmissions() const { return retransmissions_; }

    void segment(const TcpSegment& s);

private:
    void transmit(uint8_t flags, uint32_t seq, std::span<const uint8_t> data);
    void push();
    void arm_timer();
    void on_timer();

    PeerStation& station_;
    Mac host_mac_;
    Ip host_ip_;
    uint16_t host_port_, local_port_;
    uint32_t iss_;
    uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
    uint16_t window_ = 0;
    Bytes out_;  // unacknowledged and unsent bytes, from snd_una_
    bool syn_sent_ = false, established_ = false;
    bool fin_queued_ = false, fin_sent_ = false, fin_acked_ = false;
    bool fin_received_ = false, reset_received_ = false;
    Bytes received_;
    uint64_t segments_in_ = 0, out_of_order_ = 0, retransmissions_ = 0;
    hal::VirtualClock::EventId timer_ = 0;
};

} // namespace vornix::lwip_test
