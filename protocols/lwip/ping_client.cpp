/*
 * Sends ICMP echo requests at a fixed interval through a raw lwIP pcb and times the replies on the
 * virtual clock. start() opens the pcb and sends the first request; send_next() then rearms itself
 * through lwIP's timeouts until the configured count is out, and a last timeout bounds the wait
 * for stragglers. Replies enter through on_raw() and are matched by id and sequence number.
 * finish() ends the run early once all are answered.
 */
#include <cstdio>
#include <cstring>

#include "lwip/icmp.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/prot/ip4.h"
#include "lwip/raw.h"
#include "lwip/timeouts.h"
#include "protocols/lwip/clients.h"

namespace vornix::lwip {

namespace {

constexpr size_t kIcmpHeader = 8;
uint16_t next_id = 0x5678;

// Depends on the sequence number as well, so a reply carrying another request's data counts as
// corrupt. The sum wraps to a byte: seq 40, i 0 gives 280, stored as 24.
uint8_t payload_byte(uint16_t seq, size_t i) { return static_cast<uint8_t>(seq * 7 + i); }

void on_send_timer(void* arg) { static_cast<PingClient*>(arg)->send_next(); }
void on_wait_over(void* arg) { static_cast<PingClient*>(arg)->finish(); }

u8_t on_raw(void* arg, struct raw_pcb*, struct pbuf* p, const ip_addr_t*)
{
    // 1 tells lwIP the pbuf was taken, and then reply() must have freed it; 0 leaves it untouched
    // for lwIP to process further.
    return static_cast<PingClient*>(arg)->reply(p) ? 1 : 0;
}

} // namespace

PingClient::PingClient(hal::VirtualClock& clock, PingConfig config)
    : clock_(clock), config_(config), id_(next_id++), sent_at_(config.count), answered_(config.count)
{
}

PingClient::~PingClient()
{
    // Both timeouts and the raw pcb hold a bare pointer to this object, so they must be gone
    // before it is.
    sys_untimeout(on_send_timer, this);
    sys_untimeout(on_wait_over, this);
    if (pcb_ != nullptr) {
        raw_remove(pcb_);
    }
}

bool PingClient::start(std::string* error)
{
    pcb_ = raw_new(IP_PROTO_ICMP);
    if (pcb_ == nullptr) {
        if (error != nullptr) {
            *error = "no raw pcb for ICMP";
        }
        return false;
    }
    raw_recv(pcb_, on_raw, this);
    raw_bind(pcb_, IP4_ADDR_ANY);
    send_next();
    return true;
}

void PingClient::send_next()
{
    if (sent_ == config_.count) {
        return;
    }
    auto seq = static_cast<uint16_t>(sent_);
    struct pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(kIcmpHeader + config_.payload), PBUF_RAM);
    if (p != nullptr) {
        auto* echo = static_cast<struct icmp_echo_hdr*>(p->payload);
        ICMPH_TYPE_SET(echo, ICMP_ECHO);
        ICMPH_CODE_SET(echo, 0);
        echo->id = lwip_htons(id_);
        echo->seqno = lwip_htons(seq);
        echo->chksum = 0;
        auto* data = static_cast<uint8_t*>(p->payload) + kIcmpHeader;
        for (size_t i = 0; i < config_.payload; i++) {
            data[i] = payload_byte(seq, i);
        }
        // The checksum covers header and payload, so it comes last, with its own field still zero.
        // p->len is the whole message because a PBUF_RAM pbuf is one contiguous piece.
        echo->chksum = inet_chksum(echo, p->len);
        ip_addr_t target;
        IP_ADDR4(&target, config_.target[0], config_.target[1], config_.target[2], config_.target[3]);
        // Stamped before the send, so that a reply handled during raw_sendto already finds its
        // start time.
        sent_at_[seq] = clock_.now();
        raw_sendto(pcb_, p, &target);
        pbuf_free(p);
    }
    // Counted even when no pbuf was available: the sequence moves on and the request shows up as
    // loss.
    sent_++;
    if (sent_ < config_.count) {
        sys_timeout(config_.interval_ms, on_send_timer, this);
    } else {
        sys_timeout(config_.wait_ms, on_wait_over, this);
    }
}

// A raw pcb sees the whole IP datagram; only this client's echo replies are
// taken, everything else goes on to lwIP's own ICMP.
bool PingClient::reply(struct pbuf* p)
{
    if (p->tot_len < IP_HLEN) {
        return false;
    }
    auto* ip = static_cast<const struct ip_hdr*>(p->payload);
    size_t header = IPH_HL_BYTES(ip);
    struct icmp_echo_hdr echo;
    // The header length is read from the packet since IP options can lengthen it. The echo header
    // is copied out because it may span chained pbufs.
    if (p->tot_len < header + kIcmpHeader || pbuf_copy_partial(p, &echo, sizeof echo, static_cast<u16_t>(header)) != sizeof echo ||
        ICMPH_TYPE(&echo) != ICMP_ER || lwip_ntohs(echo.id) != id_) {
        return false;
    }
    uint16_t seq = lwip_ntohs(echo.seqno);
    if (seq < config_.count && !answered_[seq] && !done_) {
        std::vector<uint8_t> data(p->tot_len - header - kIcmpHeader);
        pbuf_copy_partial(p, data.data(), static_cast<u16_t>(data.size()), static_cast<u16_t>(header + kIcmpHeader));
        bool good = data.size() == config_.payload;
        for (size_t i = 0; good && i < data.size(); i++) {
            good = data[i] == payload_byte(seq, i);
        }
        // A corrupt reply leaves the request unanswered, so a good one arriving later still
        // counts.
        if (good) {
            answered_[seq] = true;
            rtts_.push_back(clock_.now() - sent_at_[seq]);
        } else {
            corrupt_++;
        }
        if (rtts_.size() == config_.count) {
            finish();
        }
    }
    // Duplicates, late replies and unknown sequence numbers with this id are swallowed here too,
    // without being counted.
    pbuf_free(p);
    return true;
}

void PingClient::finish()
{
    sys_untimeout(on_send_timer, this);
    sys_untimeout(on_wait_over, this);
    done_ = true;
}

std::string PingClient::summary() const
{
    hal::Nanoseconds lo = 0, hi = 0, sum = 0;
    for (size_t i = 0; i < rtts_.size(); i++) {
        // The first sample replaces the initial 0, which would otherwise stay the minimum.
        lo = i == 0 ? rtts_[i] : std::min(lo, rtts_[i]);
        hi = std::max(hi, rtts_[i]);
        sum += rtts_[i];
    }
    char text[200];
    unsigned got = received();
    std::snprintf(text, sizeof text,
                  "ping %s: %u sent, %u received, %u corrupt, %.0f%% loss; rtt min/avg/max %.3f/%.3f/%.3f ms",
                  format_ip4(config_.target).c_str(), sent_, got, corrupt_,
                  sent_ ? 100.0 * double(sent_ - got) / double(sent_) : 0.0, double(lo) / 1e6,
                  got ? double(sum) / double(got) / 1e6 : 0.0, double(hi) / 1e6);
    return text;
}

} // namespace vornix::lwip
