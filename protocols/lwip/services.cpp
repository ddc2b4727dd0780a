/*
 * Serves echo, discard and HTTP/1.0 connections from lwIP's callbacks. A listener's argument is
 * the Services object; accept gives the new pcb a Connection as its argument instead, and the on_
 * functions pass later events to received, sent, poll and failed. An HTTP request gathers until
 * its blank line, then respond sets up the answer and pump writes it as send space allows;
 * pump_echo does the same for echoed data. Both writers may end in close, which can delete the
 * Connection, so their callers touch nothing of it afterwards.
 */
#include "protocols/lwip/services.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "lwip/tcp.h"
#include "protocols/lwip/byte_pattern.h"
#include "protocols/lwip/status_page.h"
#include "protocols/lwip/tcp_copy.h"

namespace vornix::lwip {

// One accepted connection, created in accept and deleted in forget. owner and pcb lead from a
// callback's argument back to the service and to lwIP. The request, head and body fields are used
// only on the HTTP port, echo_pending only on the echo port.
struct Services::Connection {
    Services* owner = nullptr;
    struct tcp_pcb* pcb = nullptr;
    uint16_t port = 0;
    // HTTP: the request as it arrives, then the response: its head (and
    // the whole body of a text page), then generated body bytes.
    std::string request;
    bool responded = false;
    bool head_only = false;  // a HEAD request: the head as for GET, no body
    std::string head;
    // head_sent and body_sent are resume points: pump stops when lwIP takes no more and goes on
    // from them at its next call.
    size_t head_sent = 0;
    uint64_t body_length = 0;
    uint64_t body_sent = 0;
    // Echo: bytes received and not yet written back. The window opens only
    // as they are written, so this holds at most one window.
    std::vector<uint8_t> echo_pending;
    bool peer_closed = false;
    bool closing = false;  // a close lwIP had no memory for, retried from poll
};

namespace {

// Two ticks of 500 ms, so poll comes about once a second.
constexpr u8_t kPollInterval = 2;  // in TCP coarse ticks (500 ms)
// Largest single write. It sizes pump's stack buffer and keeps a length within the u16_t that
// tcp_write takes.
constexpr size_t kChunk = 4096;

using Connection = Services::Connection;

// The three listeners share one argument, the Services object, so the choice of callback is what
// tells accept the port.
err_t on_accept_echo(void* arg, struct tcp_pcb* pcb, err_t err);
err_t on_accept_discard(void* arg, struct tcp_pcb* pcb, err_t err);
err_t on_accept_http(void* arg, struct tcp_pcb* pcb, err_t err);

// A null p with ERR_OK is the peer's end of stream and is passed on. With an error the pbuf is
// freed here, since returning ERR_OK tells lwIP that the data was taken.
err_t on_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t err)
{
    auto* c = static_cast<Connection*>(arg);
    if (err != ERR_OK) {
        if (p != nullptr) {
            pbuf_free(p);
        }
        return ERR_OK;
    }
    return static_cast<err_t>(c->owner->received(*c, p));
}

err_t on_sent(void* arg, struct tcp_pcb*, u16_t) { return static_cast<err_t>(static_cast<Connection*>(arg)->owner->sent(*static_cast<Connection*>(arg))); }
err_t on_poll(void* arg, struct tcp_pcb*) { return static_cast<err_t>(static_cast<Connection*>(arg)->owner->poll(*static_cast<Connection*>(arg))); }
void on_err(void* arg, err_t) { static_cast<Connection*>(arg)->owner->failed(*static_cast<Connection*>(arg)); }

// The first line without its line end: "GET / HTTP/1.0\r\n" gives "GET / HTTP/1.0". Without a
// newline find returns npos and substr keeps the whole string.
std::string_view trim_line(std::string_view s)
{
    size_t end = s.find('\n');
    s = s.substr(0, end);
    if (!s.empty() && s.back() == '\r') {
        s.remove_suffix(1);
    }
    return s;
}

// Splits "GET /path HTTP/1.0" into its three words; false when it is not that.
bool request_line(std::string_view line, std::string_view& method, std::string_view& path)
{
    size_t a = line.find(' ');
    if (a == std::string_view::npos) {
        return false;
    }
    size_t b = line.find(' ', a + 1);
    method = line.substr(0, a);
    path = line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    // The version may be absent: "GET /cpu" alone passes, "GET /cpu FTP/1.0" does not.
    if (b != std::string_view::npos && line.substr(b + 1).rfind("HTTP/", 0) != 0) {
        return false;
    }
    return !method.empty() && !path.empty() && path[0] == '/';
}

} // namespace

Services::Services(std::function<std::string()> status_page) : status_page_(std::move(status_page)) {}

Services::~Services() { stop(); }

bool Services::listen(uint16_t port, std::string* error)
{
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr || tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        if (pcb != nullptr) {
            tcp_close(pcb);
        }
        if (error != nullptr) {
            *error = "cannot listen on TCP port " + std::to_string(port);
        }
        return false;
    }
    struct tcp_pcb* listener = tcp_listen(pcb);
    tcp_arg(listener, this);
    tcp_accept(listener, port == kEchoPort ? on_accept_echo : port == kDiscardPort ? on_accept_discard : on_accept_http);
    listeners_[port == kEchoPort ? 0 : port == kDiscardPort ? 1 : 2] = listener;
    return true;
}

bool Services::start(std::string* error)
{
    // A repeated start first gives up the old listeners and connections. The && chain ends at the
    // first port that fails, so error names that port, and the stop below closes the listeners
    // already opened.
    stop();
    if (listen(kEchoPort, error) && listen(kDiscardPort, error) && listen(kHttpPort, error)) {
        return true;
    }
    stop();
    return false;
}

void Services::stop()
{
    for (struct tcp_pcb*& l : listeners_) {
        if (l != nullptr) {
            tcp_close(l);
            l = nullptr;
        }
    }
    while (!connections_.empty()) {
        Connection* c = *connections_.begin();
        // forget deletes the Connection, so its pcb is read first. forget must also come before
        // tcp_abort, which calls the error callback: on_err would otherwise delete the Connection
        // and leave c dangling for forget.
        struct tcp_pcb* pcb = c->pcb;
        forget(*c);
        tcp_abort(pcb);
    }
}

namespace {

err_t accept_on(void* arg, struct tcp_pcb* pcb, err_t err, uint16_t port)
{
    if (err != ERR_OK || pcb == nullptr) {
        return ERR_VAL;
    }
    return static_cast<err_t>(static_cast<Services*>(arg)->accept(port, pcb));
}
err_t on_accept_echo(void* arg, struct tcp_pcb* pcb, err_t err) { return accept_on(arg, pcb, err, Services::kEchoPort); }
err_t on_accept_discard(void* arg, struct tcp_pcb* pcb, err_t err)
{
    return accept_on(arg, pcb, err, Services::kDiscardPort);
}
err_t on_accept_http(void* arg, struct tcp_pcb* pcb, err_t err) { return accept_on(arg, pcb, err, Services::kHttpPort); }

} // namespace

int Services::accept(uint16_t port, struct tcp_pcb* pcb)
{
    auto* c = new Connection;
    c->owner = this;
    c->pcb = pcb;
    c->port = port;
    connections_.insert(c);
    counters_.connections++;
    // The argument inherited from the listener is replaced before the callbacks are set, because
    // they cast it to a Connection.
    tcp_arg(pcb, c);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_poll(pcb, on_poll, kPollInterval);
    tcp_err(pcb, on_err);
    return ERR_OK;
}

int Services::received(Connection& c, struct pbuf* p)
{
    // With a close waiting for its retry, late data is thrown away, but its window is given back
    // and its pbuf freed.
    if (c.closing) {
        if (p != nullptr) {
            tcp_recved(c.pcb, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    if (p == nullptr) {
        // End of stream from the peer. An echo with bytes pending and an HTTP answer under way
        // stay open until pump_echo or pump has written the rest; discard, an empty echo and an
        // unfinished request close now.
        c.peer_closed = true;
        if (c.port != kEchoPort || c.echo_pending.empty()) {
            if (c.port != kHttpPort || !c.responded) {
                close(c);
            }
        }
        return ERR_OK;
    }
    u16_t length = p->tot_len;
    if (c.port == kEchoPort) {
        // tcp_recved is not called on this path: pump_echo calls it for the bytes written back,
        // which holds the sender to the pace of the echo.
        size_t old = c.echo_pending.size();
        c.echo_pending.resize(old + length);
        pbuf_copy_partial(p, c.echo_pending.data() + old, length, 0);
        pbuf_free(p);
        pump_echo(c);
        return ERR_OK;
    }
    if (c.port == kDiscardPort) {
        counters_.discarded_bytes += length;
    } else if (!c.responded) {
        // The request is capped at 4100 bytes: with 4090 held and 100 arriving, take is 10. The
        // subtraction cannot wrap, because serve_request answers any request longer than
        // kMaxRequest, complete or not, and this branch then no longer runs.
        size_t take = std::min<size_t>(length, kMaxRequest + 4 - c.request.size());
        size_t old = c.request.size();
        c.request.resize(old + take);
        pbuf_copy_partial(p, c.request.data() + old, static_cast<u16_t>(take), 0);
    }
    // The whole length counts as read, including bytes beyond the cap and those that follow an
    // answered request; otherwise the window would shrink for good.
    tcp_recved(c.pcb, length);
    pbuf_free(p);
    if (c.port == kHttpPort && !c.responded) {
        serve_request(c);
    }
    return ERR_OK;
}

void Services::serve_request(Connection& c)
{
    // Bare newlines are accepted as well as CRLF. The search covers all that has arrived, so a
    // blank line split between two segments is still found.
    bool complete = c.request.find("\r\n\r\n") != std::string::npos || c.request.find("\n\n") != std::string::npos;
    if (!complete) {
        // Such a request counts as an HTTP error but not in http_requests, which counts complete
        // ones.
        if (c.request.size() > kMaxRequest) {
            respond(c, 400, "Bad Request", "text/plain", 0, "request too long\n");
        }
        return;
    }
    counters_.http_requests++;
    std::string_view method, path;
    if (!request_line(trim_line(c.request), method, path)) {
        respond(c, 400, "Bad Request", "text/plain", 0, "bad request line\n");
        return;
    }
    // HTTP/1.0 asks GET and HEAD of every server; HEAD is answered with
    // GET's head alone.
    c.head_only = method == "HEAD";
    if (method != "GET" && !c.head_only) {
        respond(c, 501, "Not Implemented", "text/plain", 0, "only GET and HEAD are served\n");
        return;
    }
    if (path == "/") {
        respond(c, 200, "OK", "text/plain", 0, status_page_ ? status_page_() : std::string("vornix\n"));
        return;
    }
    if (path == "/cpu") {
        respond(c, 200, "OK", "text/plain", 0, processor_page());
        return;
    }
    constexpr std::string_view kBytes = "/bytes/";
    if (path.rfind(kBytes, 0) == 0) {
        std::string_view digits = path.substr(kBytes.size());
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // from_chars must consume the whole rest of the path: "12x" stops early, an empty string
        // or "-5" does not parse, and a number beyond 64 bits is an error, so these get the 400
        // below. N of 0 is valid and gives an empty body.
        if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && n <= kMaxBody) {
            respond(c, 200, "OK", "application/octet-stream", n, {});
            return;
        }
        respond(c, 400, "Bad Request", "text/plain", 0,
                "N must be a decimal number of bytes up to " + std::to_string(kMaxBody) + "\n");
        return;
    }
    respond(c, 404, "Not Found", "text/plain", 0, "try /, /cpu or /bytes/N\n");
}

// A non-empty body_text wins over body_length and travels inside head; otherwise pump generates
// body_length bytes. HEAD /bytes/500 announces Content-Length 500 but sets body_length to 0, so
// pump sends the head and closes.
void Services::respond(Connection& c, int code, const char* reason, const std::string& type, uint64_t body_length,
                       std::string body_text)
{
    if (code >= 400) {
        counters_.http_errors++;
    }
    uint64_t length = body_text.empty() ? body_length : body_text.size();
    c.head = "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\nServer: vornix-lwip\r\nContent-Type: " + type +
             "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" +
             (c.head_only ? std::string() : body_text);
    c.body_length = body_text.empty() && !c.head_only ? body_length : 0;
    c.responded = true;
    // serve_request's method and path are views into this string, so they must not be read after
    // respond.
    c.request.clear();
    pump(c);
}

// Writes what the send buffer takes: the head, then generated bytes; closes
// once everything is queued (TCP still delivers what is queued).
void Services::pump(Connection& c)
{
    uint8_t chunk[kChunk];
    while (c.head_sent < c.head.size() || c.body_sent < c.body_length) {
        // No send space ends the loop; sent resumes it once an ACK has freed some.
        size_t room = std::min<size_t>(tcp_sndbuf(c.pcb), kChunk);
        if (room == 0) {
            break;
        }
        size_t n;
        if (c.head_sent < c.head.size()) {
            n = std::min(room, c.head.size() - c.head_sent);
            std::memcpy(chunk, c.head.data() + c.head_sent, n);
        } else {
            // body_sent moves only after a successful write, so a refused chunk is generated again
            // from the same offset. With full room, /bytes/10000 goes out as 4096, 4096 and 1808
            // bytes.
            n = static_cast<size_t>(std::min<uint64_t>(room, c.body_length - c.body_sent));
            fill_pattern(c.body_sent, {chunk, n});
        }
        if (write_copied(c.pcb, chunk, static_cast<u16_t>(n), TCP_WRITE_FLAG_MORE) != ERR_OK) {
            break;  // the segment queue is full; the next ACK calls again
        }
        // head_sent has not moved since the chunk was filled, so this takes the same branch as
        // above. Text bodies are part of head and do not count in http_body_bytes.
        if (c.head_sent < c.head.size()) {
            c.head_sent += n;
        } else {
            c.body_sent += n;
            counters_.http_body_bytes += n;
        }
    }
    // tcp_write only queues; tcp_output is what sends, and it must come before close can forget
    // the connection.
    tcp_output(c.pcb);
    if (c.head_sent == c.head.size() && c.body_sent == c.body_length) {
        close(c);
    }
}

void Services::pump_echo(Connection& c)
{
    size_t done = 0;
    while (done < c.echo_pending.size()) {
        size_t n = std::min<size_t>({tcp_sndbuf(c.pcb), kChunk, c.echo_pending.size() - done});
        if (n == 0 || write_copied(c.pcb, c.echo_pending.data() + done, static_cast<u16_t>(n)) != ERR_OK) {
            break;
        }
        done += n;
    }
    if (done > 0) {
        // Only what lwIP took leaves the buffer. The rest stays in order for the next sent or
        // poll.
        c.echo_pending.erase(c.echo_pending.begin(), c.echo_pending.begin() + static_cast<std::ptrdiff_t>(done));
        counters_.echoed_bytes += done;
        // The window opens by what went back.
        for (size_t left = done; left > 0;) {
            // tcp_recved takes a u16_t, so 70000 bytes would be given back as 65535 and then 4465.
            auto step = static_cast<u16_t>(std::min<size_t>(left, 0xFFFF));
            tcp_recved(c.pcb, step);
            left -= step;
        }
        tcp_output(c.pcb);
    }
    if (c.peer_closed && c.echo_pending.empty()) {
        close(c);
    }
}

// An ACK has freed send space, so the port's writer goes on. Discard, and HTTP before its answer,
// have nothing to write.
int Services::sent(Connection& c)
{
    if (c.closing) {
        return ERR_OK;
    }
    if (c.port == kHttpPort && c.responded) {
        pump(c);
    } else if (c.port == kEchoPort) {
        pump_echo(c);
    }
    return ERR_OK;
}

int Services::poll(Connection& c)
{
    // Retries what a full queue or a failed close left undone.
    if (c.closing) {
        close(c);
        return ERR_OK;
    }
    return sent(c);
}

void Services::close(Connection& c)
{
    // Set before the attempt: if tcp_close fails, the Connection stays, received and sent do no
    // more work for it, and poll tries again.
    c.closing = true;
    if (tcp_close(c.pcb) == ERR_OK) {
        forget(c);
    }
}

// lwIP keeps the pcb (closing, or already freed after an error); the
// connection's state goes.
void Services::forget(Connection& c)
{
    // The pcb is null when failed calls this. Otherwise the callbacks are cleared along with the
    // argument, since they use it without a null check.
    if (c.pcb != nullptr) {
        tcp_arg(c.pcb, nullptr);
        tcp_recv(c.pcb, nullptr);
        tcp_sent(c.pcb, nullptr);
        tcp_poll(c.pcb, nullptr, 0);
        tcp_err(c.pcb, nullptr);
    }
    connections_.erase(&c);
    delete &c;
}

void Services::failed(Connection& c)
{
    c.pcb = nullptr;  // lwIP has freed it
    forget(c);
}

} // namespace vornix::lwip
