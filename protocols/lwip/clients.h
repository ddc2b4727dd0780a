// Small clients on the lwIP host, so that one host can check another (two
// vornix processes on one VDE switch): ICMP echo on a raw pcb, and a TCP
// echo client that streams the byte pattern to port 7 and checks every byte
// that comes back. Both run from lwIP's callbacks and timers; call
// Host::kick() after starting one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/hal/clock.h"
#include "protocols/lwip/lwip_host.h"

struct raw_pcb;
struct tcp_pcb;
struct pbuf;

namespace vornix::lwip {

struct PingConfig {
    Ip4Address target{};
    unsigned count = 10;
    unsigned payload = 56;        // bytes after the ICMP header
    uint32_t interval_ms = 100;
    uint32_t wait_ms = 2000;      // for the last replies
};

class PingClient {
public:
    PingClient(hal::VirtualClock& clock, PingConfig config);
    ~PingClient();
    PingClient(const PingClient&) = delete;
    PingClient& operator=(const PingClient&) = delete;

    bool start(std::string* error = nullptr);
    bool done() const { return done_; }
    unsigned sent() const { return sent_; }
    unsigned received() const { return static_cast<unsigned>(rtts_.size()); }
    unsigned corrupt() const { return corrupt_; }
    // Round-trip times of the replies, in order of arrival.
    const std::vector<hal::Nanoseconds>& rtts() const { return rtts_; }
    std::string summary() const;

    // ---- lwIP's callbacks ----
    void send_next();
    void finish();
    bool reply(struct pbuf* p);

private:
    hal::VirtualClock& clock_;
    PingConfig config_;
    struct raw_pcb* pcb_ = nullptr;
    uint16_t id_;
    unsigned sent_ = 0;
    unsigned corrupt_ = 0;
    bool done_ = false;
    std::vector<hal::Nanoseconds> sent_at_;
    std::vector<bool> answered_;
    std::vector<hal::Nanoseconds> rtts_;
};

struct EchoConfig {
    Ip4Address target{};
    uint16_t port = 7;
    uint64_t bytes = 1 << 20;
};

class EchoClient {
public:
    EchoClient(hal::VirtualClock& clock, EchoConfig config);
    ~EchoClient();
    EchoClient(const EchoClient&) = delete;
    EchoClient& operator=(const EchoClient&) = delete;

    bool start(std::string* error = nullptr);
    bool done() const { return done_; }
    // Done with every byte back and matching.
    bool ok() const { return done_ && error_.empty(); }
    const std::string& error() const { return error_; }
    uint64_t bytes_sent() const { return written_; }
    uint64_t bytes_checked() const { return checked_; }
    hal::Nanoseconds elapsed() const { return finished_at_ - started_at_; }
    std::string summary() const;

    // ---- lwIP's callbacks ----
    int connected();
    int received(struct pbuf* p);
    void pump();
    void failed(const char* why);

private:
    void end(std::string error);

    hal::VirtualClock& clock_;
    EchoConfig config_;
    struct tcp_pcb* pcb_ = nullptr;
    uint64_t written_ = 0;
    uint64_t checked_ = 0;
    bool done_ = false;
    bool aborted_ = false;
    std::string error_;
    hal::Nanoseconds started_at_ = 0;
    hal::Nanoseconds finished_at_ = 0;
};

} // namespace vornix::lwip
