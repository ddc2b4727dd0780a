// The lwIP TCP/IP stack bound to an adapter through the wrapper, the way any
// protocol binds: its netif's link output turns a pbuf chain into an NDIS
// packet (one buffer per pbuf, the pbufs referenced until the send
// completes); a receive indication becomes a pbuf chain (header and
// lookahead copied, the rest fetched with NdisTransferData); the packet
// filter and the multicast list go down as set requests, the station address
// comes from a query. lwIP runs single-threaded from the machine's event
// loop: its clock is the machine's clock and its timers are events on it,
// run only while no miniport handler is running (one that falls inside a
// handler queues its work for the wrapper's level, where it runs in turn
// with the adapters' deferred handlers). lwIP is never entered
// twice: the wrapper may run the deferred handler (and so an indication)
// as soon as a send or a request made from inside lwIP returns, so a frame
// indicated while lwIP is busy waits in a queue until it is free.
//
// Debian's lwIP is one stack per process, so one Host is attached at a time.
// Destroy a host after its adapter halted (or its sends completed): the
// packets the miniport holds point into the host's buffers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cpu/processor.h"
#include "host/hal/clock.h"
#include "host/ndis/packets.h"
#include "host/ndis/work_queue.h"
#include "host/ndis/protocol.h"
#include "host/wire/mac_address.h"
#include "protocols/lwip/reassembly_watch.h"

struct netif;
struct pbuf;

namespace vornix::machine {
class Machine;
}
namespace vornix::ndis {
class Wrapper;
class MiniportAdapter;
}

namespace vornix::lwip {

using Ip4Address = std::array<uint8_t, 4>;
using wire::MacAddress;

struct HostAddress {
    Ip4Address address{};
    unsigned prefix_length = 24;
};
// "10.99.0.2/24"; the prefix length is required. Null and a reason on error.
std::optional<HostAddress> parse_host_address(std::string_view text, std::string* error = nullptr);
std::optional<Ip4Address> parse_ip4(std::string_view text);
std::string format_ip4(const Ip4Address& address);

// What the host saw on its side of the binding.
struct HostCounters {
    uint64_t frames_in = 0;       // indications taken into the stack
    uint64_t bytes_in = 0;
    uint64_t transfers = 0;       // indications that needed NdisTransferData
    uint64_t rx_dropped = 0;      // no pbuf, a short transfer, a bad length, a full queue
    uint64_t rx_waited = 0;       // indicated while lwIP was busy, taken later
    uint64_t frames_out = 0;      // packets handed to the miniport
    uint64_t bytes_out = 0;
    uint64_t chained_out = 0;     // of them, packets of more than one buffer
    uint64_t sent_ok = 0;         // completions with success
    uint64_t sent_failed = 0;     // other completions (a reset aborts what the driver held)
    uint64_t tx_dropped = 0;      // no NDIS packet or buffer free, or no binding
    uint64_t resets = 0;          // reset completions heard
    // IPv4 datagrams in more fragments than lwIP's reassembly holds (it
    // drops them uncounted; ReassemblyWatch).
    uint64_t reassembly_dropped = 0;
};

// The adapter's counters, read through query requests (absent: refused).
struct AdapterStatistics {
    std::optional<uint32_t> xmit_ok, rcv_ok, xmit_error, rcv_error, rcv_no_buffer;
    std::optional<uint32_t> rcv_alignment, one_collision, more_collisions;
};

class Host : public ndis::Protocol {
public:
    static constexpr size_t kSendPackets = 128;
    static constexpr size_t kBuffersPerPacket = 8;
    // Frames indicated while lwIP is busy, at most.
    static constexpr size_t kReceiveQueue = 256;

    explicit Host(HostAddress address);
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Binds to a running adapter and brings the interface up on it. False,
    // with the reason, when the adapter is not running, another host is
    // attached in this process, or a request was refused.
    bool attach(ndis::Wrapper& wrapper, ndis::MiniportAdapter& adapter, hal::VirtualClock& clock,
                std::string* error = nullptr);
    bool attach(machine::Machine& machine, size_t adapter, std::string* error = nullptr);
    // Takes the interface down and closes the binding.
    void detach();
    bool attached() const { return binding_ != nullptr; }

    const HostAddress& address() const { return address_; }
    const MacAddress& station_address() const { return station_; }
    ULONG packet_filter() const { return filter_; }
    const std::vector<MacAddress>& multicast_list() const { return multicast_; }
    const HostCounters& counters() const { return counters_; }
    AdapterStatistics adapter_statistics();
    // Packets the miniport holds now.
    size_t sends_outstanding() const;
    struct netif* interface() { return netif_.get(); }

    // True when the address is in the ARP cache; otherwise asks for it (an
    // ARP request) and says false.
    bool resolve(const Ip4Address& address);

    // After calling into lwIP from outside its own callbacks (a client
    // starting, a test poking it): brings the timer event up to date.
    void kick() { schedule_timer(); }

    // ---- the binding's callbacks ----
    NDIS_STATUS receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override;
    void receive_complete(ndis::Binding& binding) override;
    void send_complete(ndis::Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override;
    void reset_complete(ndis::Binding& binding, NDIS_STATUS status) override;
    void unbound(ndis::Binding& binding) override;

    // ---- the netif's side (lwIP calls these through the netif) ----
    int link_output(struct pbuf* p);
    int update_multicast(const MacAddress& group, bool add);
    int init_netif(struct netif* n);

private:
    struct SendSlot {
        PNDIS_PACKET packet = nullptr;
        struct pbuf* frame = nullptr;
        bool busy = false;
    };
    bool fail(std::string* error, std::string why);
    bool request_filter(ULONG filter);
    bool push_multicast_list();
    std::optional<uint32_t> query_counter(NDIS_OID oid);
    void charge_stack(size_t frame_length);
    struct pbuf* take_frame(ndis::Binding& binding, std::span<const uint8_t> header,
                            std::span<const uint8_t> lookahead, UINT packet_size);
    void finish_send(SendSlot& slot, NDIS_STATUS status);
    // Feeds queued frames to lwIP, unless it is busy.
    void drain();
    void schedule_drain();
    void schedule_timer();
    void on_timer();
    void run_timers();
    // Runs `work` now if lwIP is free and no handler runs; else queues
    // `item` for the wrapper's level, or (lwIP busy) owes it until lwIP is
    // free again and queues it then.
    void run_when_free(ndis::WorkItem& item, bool& owed, void (Host::*work)());
    void queue_owed();
    void stop_timer();
    void stop_events();
    // Marks lwIP busy for the scope: entered by us, or calling out to the
    // wrapper from inside. Work that found it busy is queued once it is free.
    // lwIP at work: never entered twice, and its time is the protocols'.
    struct Busy {
        explicit Busy(Host& h) : host(h) { host.busy_++; }
        ~Busy()
        {
            if (--host.busy_ == 0) {
                host.queue_owed();
            }
        }
        Host& host;
        cpu::Scope work{cpu::Kind::Protocol};
    };

    HostAddress address_;
    ReassemblyWatch reassembly_;
    hal::VirtualClock* clock_ = nullptr;
    ndis::Wrapper* wrapper_ = nullptr;
    ndis::Binding* binding_ = nullptr;
    std::unique_ptr<struct netif> netif_;
    bool netif_added_ = false;
    MacAddress station_{};
    ULONG filter_ = 0;
    size_t list_limit_ = 0;
    bool multicast_refused_ = false;
    std::vector<MacAddress> groups_;      // one entry per join, repeats kept
    std::vector<MacAddress> multicast_;   // the list last set on the binding
    ndis::PacketPool packets_;
    ndis::BufferPool buffers_;
    std::vector<SendSlot> slots_;
    PNDIS_PACKET receive_packet_ = nullptr;
    std::deque<struct pbuf*> received_;
    int busy_ = 0;
    ndis::WorkItem drain_work_{[this] { run_when_free(drain_work_, drain_owed_, &Host::drain); }};
    ndis::WorkItem timer_work_{[this] { run_when_free(timer_work_, timer_owed_, &Host::run_timers); }};
    bool drain_owed_ = false;  // found lwIP busy; queued when it is free
    bool timer_owed_ = false;
    hal::VirtualClock::EventId timer_event_ = 0;
    hal::Nanoseconds timer_at_ = 0;
    HostCounters counters_;
};

} // namespace vornix::lwip
