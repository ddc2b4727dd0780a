#include <algorithm>
#include <cstdio>

#include "lwip/tcp.h"
#include "protocols/lwip/byte_pattern.h"
#include "protocols/lwip/clients.h"
#include "protocols/lwip/tcp_copy.h"

namespace vornix::lwip {

namespace {

// Must fit the u16_t lengths that tcp_write and pbuf_copy_partial take.
constexpr size_t kChunk = 4096;
constexpr u8_t kPollInterval = 2;

EchoClient& client(void* arg) { return *static_cast<EchoClient*>(arg); }

err_t on_connected(void* arg, struct tcp_pcb*, err_t) { return static_cast<err_t>(client(arg).connected()); }
err_t on_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) { return static_cast<err_t>(client(arg).received(p)); }
err_t on_sent(void* arg, struct tcp_pcb*, u16_t)
{
    client(arg).pump();
    return ERR_OK;
}
// Picks up sending again when tcp_write was refused with nothing in flight, as no sent callback
// would then come. ERR_OK is right here because pump never closes the pcb.
err_t on_poll(void* arg, struct tcp_pcb*)
{
    client(arg).pump();
    return ERR_OK;
}
void on_err(void* arg, err_t err) { client(arg).failed(err == ERR_RST ? "connection reset" : "connection aborted"); }

} // namespace

EchoClient::EchoClient(hal::VirtualClock& clock, EchoConfig config) : clock_(clock), config_(config) {}

EchoClient::~EchoClient()
{
    // tcp_abort calls the error callback, so that is removed first, or it would reach a client
    // being destroyed.
    if (pcb_ != nullptr) {
        tcp_arg(pcb_, nullptr);
        tcp_err(pcb_, nullptr);
        tcp_abort(pcb_);
    }
}

bool EchoClient::start(std::string* error)
{
    pcb_ = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb_ == nullptr) {
        if (error != nullptr) {
            *error = "no TCP pcb";
        }
        return false;
    }
    tcp_arg(pcb_, this);
    tcp_err(pcb_, on_err);
    tcp_recv(pcb_, on_recv);
    tcp_sent(pcb_, on_sent);
    tcp_poll(pcb_, on_poll, kPollInterval);
    ip_addr_t target;
    IP_ADDR4(&target, config_.target[0], config_.target[1], config_.target[2], config_.target[3]);
    started_at_ = clock_.now();
    if (tcp_connect(pcb_, &target, config_.port, on_connected) != ERR_OK) {
        end("cannot connect");
        return false;
    }
    return true;
}

int EchoClient::connected()
{
    pump();
    return ERR_OK;
}

void EchoClient::pump()
{
    if (pcb_ == nullptr || done_) {
        return;
    }
    uint8_t chunk[kChunk];
    while (written_ < config_.bytes) {
        size_t n = std::min<uint64_t>({tcp_sndbuf(pcb_), kChunk, config_.bytes - written_});
        if (n == 0) {
            break;
        }
        fill_pattern(written_, {chunk, n});
        if (write_copied(pcb_, chunk, static_cast<u16_t>(n)) != ERR_OK) {
            break;
        }
        written_ += n;
    }
    tcp_output(pcb_);
}

int EchoClient::received(struct pbuf* p)
{
    // A null pbuf is lwIP's sign that the peer has closed its side.
    if (p == nullptr) {
        if (checked_ < config_.bytes) {
            end("the server closed after " + std::to_string(checked_) + " bytes");
        }
        return aborted_ ? ERR_ABRT : ERR_OK;
    }
    uint8_t chunk[kChunk];
    for (u16_t at = 0; at < p->tot_len && error_.empty();) {
        auto n = static_cast<u16_t>(std::min<size_t>(kChunk, p->tot_len - at));
        pbuf_copy_partial(p, chunk, n, at);
        // Tested before the contents, so checked_ never passes config_.bytes.
        if (checked_ + n > config_.bytes) {
            end("more bytes came back than were sent");
        } else if (auto bad = pattern_mismatch(checked_, {chunk, n})) {
            end("byte " + std::to_string(*bad) + " came back wrong");
        } else {
            checked_ += n;
        }
        at = static_cast<u16_t>(at + n);
    }
    // end may have given up the pcb in the loop. Otherwise the window is reopened before the final
    // end below, since tcp_close resets a connection whose received data was not reported through
    // tcp_recved.
    if (pcb_ != nullptr) {
        tcp_recved(pcb_, p->tot_len);
    }
    pbuf_free(p);
    if (error_.empty() && checked_ == config_.bytes) {
        end("");
    }
    // After tcp_abort the pcb is freed, and ERR_ABRT keeps lwIP from using it once this callback
    // returns.
    return aborted_ ? ERR_ABRT : ERR_OK;
}

void EchoClient::failed(const char* why)
{
    pcb_ = nullptr;  // lwIP has freed it
    if (!done_) {
        end(why);
    }
}

void EchoClient::end(std::string error)
{
    if (done_) {
        return;
    }
    done_ = true;
    error_ = std::move(error);
    finished_at_ = clock_.now();
    if (pcb_ != nullptr) {
        // After tcp_close lwIP may keep the pcb until the closing handshake is over, longer than
        // this client lives, so no callback may still point here.
        tcp_arg(pcb_, nullptr);
        tcp_recv(pcb_, nullptr);
        tcp_sent(pcb_, nullptr);
        tcp_poll(pcb_, nullptr, 0);
        tcp_err(pcb_, nullptr);
        if (tcp_close(pcb_) != ERR_OK) {
            tcp_abort(pcb_);
            aborted_ = true;  // the callback running now must say so
        }
        pcb_ = nullptr;
    }
}

std::string EchoClient::summary() const
{
    char text[200];
    // Nanoseconds to seconds; the rate prints as 0 when no time has passed, which avoids a
    // division by zero.
    double seconds = double(elapsed()) / 1e9;
    std::snprintf(text, sizeof text, "echo %s:%u: %llu bytes sent, %llu back and checked in %.3f s (%.0f bytes/s)%s%s",
                  format_ip4(config_.target).c_str(), config_.port, (unsigned long long)written_,
                  (unsigned long long)checked_, seconds, seconds > 0 ? double(checked_) / seconds : 0.0,
                  error_.empty() ? "" : ": ", error_.c_str());
    return text;
}

} // namespace vornix::lwip
