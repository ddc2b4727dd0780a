/*
 * Frames from the segment enter through receive(), which records them, answers ARP and echo
 * requests, and hands TCP segments to the TcpPeer registered under the destination port. The peer
 * updates its state in segment(), then replies through transmit() and the station's send_ip(), so
 * sending and receiving share one path. Data queued before the handshake waits in out_ until
 * push() may send it. A single clock timer covers both a lost SYN and lost data. Peers keep a
 * reference to their station and unregister on destruction, so the station must outlive them.
 */
#include "tests/lwip/peer_station.h"

#include <algorithm>

namespace vornix::lwip_test {

namespace {
// Sequence comparison modulo 2^32.
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
} // namespace

PeerStation::PeerStation(machine::Machine& machine, Mac mac, Ip ip) : machine_(machine), mac_(mac), ip_(ip)
{
    id_ = machine_.segment().attach("peer", [this](std::span<const uint8_t> f) { receive(f); });
}

PeerStation::~PeerStation() { machine_.segment().detach(id_); }

void PeerStation::send(const Bytes& frame) { machine_.segment().transmit(id_, frame); }

void PeerStation::send_ip(const Mac& to, const Ip& to_ip, uint8_t protocol, std::span<const uint8_t> payload)
{
    send(ethernet(to, mac_, kTypeIp, ipv4(ip_, to_ip, protocol, payload, ip_id_++)));
}

void PeerStation::receive(std::span<const uint8_t> frame)
{
    auto eth = read_ethernet(frame);
    if (!eth || (eth->to != mac_ && eth->to != kBroadcast)) {
        return;
    }
    // Recorded ahead of the protocol checks, so frames holds packets with a bad checksum or
    // another IP address too. on_frame also runs before any reply goes out.
    frames.emplace_back(frame.begin(), frame.end());
    if (on_frame) {
        on_frame(*eth);
    }
    if (eth->type == kTypeArp) {
        auto a = read_arp(eth->payload);
        if (a && a->op == 1 && a->target_ip == ip_) {
            send(ethernet(a->sender_mac, mac_, kTypeArp, arp(2, mac_, ip_, a->sender_mac, a->sender_ip)));
        }
        return;
    }
    auto ip = eth->type == kTypeIp ? read_ipv4(eth->payload) : std::nullopt;
    if (!ip || ip->to != ip_ || !ip->checksum_ok) {
        return;
    }
    if (ip->protocol == kProtoIcmp) {
        auto echo = read_icmp_echo(ip->payload);
        if (echo && echo->type == 8 && echo->checksum_ok) {
            // Counted even when answer_echo is off, so a test can see requests it leaves
            // unanswered.
            echo_requests++;
            if (answer_echo) {
                send_ip(eth->from, ip->from, kProtoIcmp, icmp_echo(0, echo->id, echo->seq, echo->data));
            }
        }
    } else if (ip->protocol == kProtoTcp) {
        auto s = read_tcp(*ip);
        if (s) {
            auto it = tcp_.find(s->dest_port);
            // A segment for a port without a peer is dropped silently; no RST goes back.
            if (it != tcp_.end()) {
                it->second->segment(*s);
            }
        }
    }
}

// ---- TcpPeer ---------------------------------------------------------------------

TcpPeer::TcpPeer(PeerStation& station, Mac host_mac, Ip host_ip, uint16_t host_port, uint16_t local_port)
    : station_(station), host_mac_(host_mac), host_ip_(host_ip), host_port_(host_port), local_port_(local_port),
      iss_(uint32_t(local_port) * 100000u)
{
    station_.add(*this, local_port_);
}

TcpPeer::~TcpPeer()
{
    // Unregistering keeps receive() from finding a dangling pointer, and the pending timer must go
    // because its callback holds this.
    station_.remove(local_port_);
    if (timer_ != 0) {
        station_.machine().clock().cancel(timer_);
    }
}

void TcpPeer::transmit(uint8_t flags, uint32_t seq, std::span<const uint8_t> data)
{
    TcpSegment s;
    s.source_port = local_port_;
    s.dest_port = host_port_;
    s.seq = seq;
    s.ack = established_ || fin_received_ ? rcv_nxt_ : 0;
    // The first SYN goes out without ACK, as nothing has been received yet. Testing established_
    // as well keeps the flag on when rcv_nxt_ has wrapped to exactly 0.
    s.flags = flags | (s.ack != 0 || established_ ? tcp_flag::ACK : 0);
    s.window = 65535;
    s.mss = (flags & tcp_flag::SYN) ? kMss : 0;
    s.data.assign(data.begin(), data.end());
    station_.send_ip(host_mac_, host_ip_, kProtoTcp, tcp(station_.ip(), host_ip_, s));
}

void TcpPeer::connect()
{
    // iss_ is the local port times 100000 modulo 2^32: port 40000 starts at 4000000000, while
    // 43000 wraps to 5032704. The SYN takes one sequence number, hence snd_nxt_ one further.
    snd_una_ = iss_;
    snd_nxt_ = iss_ + 1;
    syn_sent_ = true;
    transmit(tcp_flag::SYN, iss_, {});
    arm_timer();
}

void TcpPeer::send(std::span<const uint8_t> bytes)
{
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    push();
}

void TcpPeer::close()
{
    fin_queued_ = true;
    push();
}

// Sends what the host's window allows from snd_nxt_ on, then the FIN.
void TcpPeer::push()
{
    if (!established_) {
        return;
    }
    for (;;) {
        // Also the index in out_ of the next unsent byte, since out_ begins at snd_una_. With 4000
        // bytes queued and a window of 3000, the loop sends 1460, 1460 and 80, then stops. Once
        // the FIN is out, this exceeds out_.size() by one and no data is sent.
        uint32_t in_flight = snd_nxt_ - snd_una_;
        if (in_flight >= out_.size() || in_flight >= window_) {
            break;
        }
        size_t n = std::min<size_t>({kMss, out_.size() - in_flight, size_t(window_ - in_flight)});
        transmit(tcp_flag::PSH, snd_nxt_, std::span<const uint8_t>(out_).subspan(in_flight, n));
        snd_nxt_ += uint32_t(n);
    }
    if (fin_queued_ && !fin_sent_ && snd_nxt_ - snd_una_ == out_.size()) {
        transmit(tcp_flag::FIN, snd_nxt_, {});
        snd_nxt_++;
        fin_sent_ = true;
    }
    arm_timer();
}

void TcpPeer::segment(const TcpSegment& s)
{
    segments_in_++;
    if (s.flags & tcp_flag::RST) {
        reset_received_ = true;
        return;
    }
    // A repeated SYN+ACK means the host missed our ACK: the state stays as it is, but the ACK is
    // sent again.
    if ((s.flags & tcp_flag::SYN) && (s.flags & tcp_flag::ACK)) {
        if (syn_sent_ && !established_ && s.ack == iss_ + 1) {
            established_ = true;
            rcv_nxt_ = s.seq + 1;
            snd_una_ = iss_ + 1;
            window_ = s.window;
        }
        transmit(0, snd_nxt_, {});  // (again) the handshake's ACK
        push();
        return;
    }
    if (!established_) {
        return;
    }
    // Accepts only acknowledgements beyond snd_una_ and up to snd_nxt_, so old duplicates never
    // erase queued bytes.
    if ((s.flags & tcp_flag::ACK) && after(s.ack, snd_una_) && !after(s.ack, snd_nxt_)) {
        uint32_t acked = s.ack - snd_una_;
        // The FIN occupies a sequence number but no byte in out_. With 10 bytes and a FIN
        // outstanding, an ACK for 11 erases 10, and the extra one marks the FIN as acknowledged.
        size_t data_acked = std::min<size_t>(acked, out_.size());
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(data_acked));
        if (fin_sent_ && acked > data_acked) {
            fin_acked_ = true;
        }
        snd_una_ = s.ack;
    }
    if (s.flags & tcp_flag::ACK) {
        window_ = s.window;
    }
    bool carries = !s.data.empty() || (s.flags & tcp_flag::FIN);
    if (carries) {
        // Anything but the next expected byte is discarded, and the ACK below repeats the
        // unchanged rcv_nxt_ to tell the host where to resume. Segments without data or FIN get no
        // ACK, or two ends would acknowledge each other endlessly.
        if (s.seq == rcv_nxt_) {
            received_.insert(received_.end(), s.data.begin(), s.data.end());
            rcv_nxt_ += uint32_t(s.data.size());
            if (s.flags & tcp_flag::FIN) {
                rcv_nxt_++;
                fin_received_ = true;
            }
        } else {
            out_of_order_++;
        }
        transmit(0, snd_nxt_, {});
    }
    push();
}

void TcpPeer::arm_timer()
{
    bool waiting = !established_ || snd_nxt_ != snd_una_;
    // One timer at a time: a running one is not restarted by new data or ACKs.
    if (timer_ == 0 && waiting) {
        timer_ = station_.machine().clock().schedule_after(kRetransmit, [this] { on_timer(); });
    }
}

// Go back to the oldest unacknowledged byte and send everything again.
void TcpPeer::on_timer()
{
    // Cleared first, because arm_timer() schedules nothing while timer_ is nonzero.
    timer_ = 0;
    if (!established_) {
        if (syn_sent_) {
            retransmissions_++;
            transmit(tcp_flag::SYN, iss_, {});
            arm_timer();
        }
        return;
    }
    if (snd_nxt_ != snd_una_) {
        retransmissions_++;
        snd_nxt_ = snd_una_;
        if (!fin_acked_) {
            // Lets push() send the FIN again after the data.
            fin_sent_ = false;
        }
        push();
    }
}

} // namespace vornix::lwip_test
