// The TCP services of the lwIP host, on lwIP's raw API: echo (port 7),
// discard (port 9) and HTTP/1.0 (port 80), where `GET /bytes/N` returns N
// bytes of the pattern in byte_pattern.h and `GET /` a short status page.
// Every connection's state is kept here, so that stopping aborts them all.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

struct tcp_pcb;
struct pbuf;

namespace vornix::lwip {

struct ServiceCounters {
    uint64_t connections = 0;
    uint64_t echoed_bytes = 0;
    uint64_t discarded_bytes = 0;
    uint64_t http_requests = 0;
    uint64_t http_body_bytes = 0;   // body bytes handed to TCP
    uint64_t http_errors = 0;       // answered with 4xx or 5xx
};

class Services {
public:
    static constexpr uint16_t kEchoPort = 7;
    static constexpr uint16_t kDiscardPort = 9;
    static constexpr uint16_t kHttpPort = 80;
    static constexpr size_t kMaxRequest = 4096;
    // Largest N of /bytes/N.
    static constexpr uint64_t kMaxBody = 1'000'000'000'000ull;

    // `status_page` gives the text of `GET /`.
    explicit Services(std::function<std::string()> status_page);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Listens on the three ports; false and the reason when a port is taken.
    bool start(std::string* error = nullptr);
    // Closes the listeners and aborts every connection.
    void stop();
    const ServiceCounters& counters() const { return counters_; }
    size_t open_connections() const { return connections_.size(); }

    struct Connection;
    // ---- lwIP's callbacks land here ----
    int accept(uint16_t port, struct tcp_pcb* pcb);
    int received(Connection& c, struct pbuf* p);
    int sent(Connection& c);
    int poll(Connection& c);
    void failed(Connection& c);

private:
    bool listen(uint16_t port, std::string* error);
    void serve_request(Connection& c);
    void respond(Connection& c, int code, const char* reason, const std::string& type, uint64_t body_length,
                 std::string body_text);
    void pump(Connection& c);
    void pump_echo(Connection& c);
    void close(Connection& c);
    void forget(Connection& c);

    std::function<std::string()> status_page_;
    struct tcp_pcb* listeners_[3] = {};
    std::set<Connection*> connections_;
    ServiceCounters counters_;
};

} // namespace vornix::lwip
