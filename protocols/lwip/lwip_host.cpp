#include "protocols/lwip/lwip_host.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "host/machine/machine.h"
#include "host/ndis/wrapper.h"
#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/igmp.h"
#include "lwip/netif.h"
#include "lwip/timeouts.h"
#include "netif/ethernet.h"
#include "protocols/lwip/lwip_clock.h"
#include "protocols/lwip/lwip_stack.h"

namespace vornix::lwip {

// ---- addresses ------------------------------------------------------------------

std::optional<Ip4Address> parse_ip4(std::string_view text)
{
    Ip4Address out{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (size_t i = 0; i < 4; i++) {
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        // from_chars takes no sign or space for an unsigned, so "+1" and " 1" fail here. The
        // three-digit limit rejects "0001", while "010" passes and is read as decimal 10.
        if (ec != std::errc{} || next == p || next - p > 3 || value > 255) {
            return std::nullopt;
        }
        out[i] = static_cast<uint8_t>(value);
        p = next;
        if (i < 3) {
            if (p == end || *p != '.') {
                return std::nullopt;
            }
            p++;
        }
    }
    if (p != end) {
        return std::nullopt;
    }
    return out;
}

std::optional<HostAddress> parse_host_address(std::string_view text, std::string* error)
{
    auto bad = [&](const char* why) -> std::optional<HostAddress> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return bad("expected ADDRESS/LENGTH, e.g. 10.99.0.2/24");
    }
    auto ip = parse_ip4(text.substr(0, slash));
    if (!ip) {
        return bad("not an IPv4 address");
    }
    std::string_view len = text.substr(slash + 1);
    unsigned prefix = 0;
    auto [next, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
    if (ec != std::errc{} || next != len.data() + len.size() || len.empty() || prefix < 1 || prefix > 30) {
        return bad("the prefix length must be 1 to 30");
    }
    uint32_t host_bits = ~0u >> prefix;
    uint32_t value = (uint32_t(ip->at(0)) << 24) | (uint32_t(ip->at(1)) << 16) | (uint32_t(ip->at(2)) << 8) | ip->at(3);
    if ((value & host_bits) == 0 || (value & host_bits) == host_bits || ip->at(0) == 0 || ip->at(0) >= 224 ||
        ip->at(0) == 127) {
        return bad("not a usable host address in its network");
    }
    return HostAddress{*ip, prefix};
}

std::string format_ip4(const Ip4Address& a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

// ---- the netif's function pointers ----------------------------------------------------

namespace {

// The state is the `this` that attach() hands to netif_add; a netif added with another state must
// not reach these functions.
Host& host_of(struct netif* n) { return *static_cast<Host*>(n->state); }

err_t netif_link_output(struct netif* n, struct pbuf* p) { return static_cast<err_t>(host_of(n).link_output(p)); }

err_t netif_igmp_filter(struct netif* n, const ip4_addr_t* group, enum netif_mac_filter_action action)
{
    // 01:00:5e and the group's low 23 bits.
    uint32_t g = lwip_ntohl(ip4_addr_get_u32(group));
    MacAddress mac{0x01, 0x00, 0x5e, uint8_t((g >> 16) & 0x7f), uint8_t(g >> 8), uint8_t(g)};
    return static_cast<err_t>(host_of(n).update_multicast(mac, action == NETIF_ADD_MAC_FILTER));
}

err_t netif_init(struct netif* n) { return static_cast<err_t>(host_of(n).init_netif(n)); }

constexpr ULONG kFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
constexpr size_t kEthernetAddressLength = 6;

} // namespace

// ---- the host -----------------------------------------------------------------

Host::Host(HostAddress address)
    : address_(address),
      reassembly_(IP_REASS_MAX_PBUFS, IP_REASS_MAXAGE * 1000u),
      packets_(kSendPackets + 1),
      buffers_(kSendPackets * kBuffersPerPacket + 1),
      slots_(kSendPackets)
{
    for (size_t i = 0; i < slots_.size(); i++) {
        slots_[i].packet = packets_.allocate();
        std::memcpy(slots_[i].packet->ProtocolReserved, &i, sizeof i);
    }
    receive_packet_ = packets_.allocate();
}

Host::~Host()
{
    // Detaching first clears the binding, so no new send can start while the loop below finishes
    // the slots that are still busy.
    detach();
    // Anything still held by a miniport that went away without completing.
    for (SendSlot& s : slots_) {
        if (s.busy) {
            finish_send(s, NDIS_STATUS_REQUEST_ABORTED);
        }
    }
}

bool Host::fail(std::string* error, std::string why)
{
    if (error != nullptr) {
        *error = std::move(why);
    }
    detach();
    return false;
}

bool Host::attach(machine::Machine& machine, size_t adapter, std::string* error)
{
    return attach(machine.wrapper(), machine.adapter(adapter), machine.clock(), error);
}

bool Host::attach(ndis::Wrapper& wrapper, ndis::MiniportAdapter& adapter, hal::VirtualClock& clock,
                  std::string* error)
{
    if (attached()) {
        return fail(error, "the host is attached already");
    }
    // Refused without fail(): this host has set nothing up yet, so there is nothing for detach()
    // to undo.
    if (!claim_stack(this)) {
        if (error != nullptr) {
            *error = "another lwIP host is attached in this process (one stack per process)";
        }
        return false;
    }
    ensure_stack();
    wrapper_ = &wrapper;
    binding_ = wrapper.bind(adapter, *this);
    if (binding_ == nullptr) {
        return fail(error, "the adapter is not running");
    }
    clock_ = &clock;
    bind_clock(clock_);

    // station_ has to be filled before netif_add, which calls init_netif to copy it into the
    // netif.
    ndis::RequestResult r = binding_->query(OID_802_3_CURRENT_ADDRESS, station_);
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes != kEthernetAddressLength) {
        return fail(error, "the adapter refused the station address query");
    }
    // A refused query gives a limit of 0, so the first group joined already exceeds it and
    // push_multicast_list falls back to all-multicast. The limit must be known before netif_add,
    // since lwIP can join groups from there on.
    list_limit_ = query_counter(OID_802_3_MAXIMUM_LIST_SIZE).value_or(0);
    if (!request_filter(kFilter)) {
        return fail(error, "the adapter refused the packet filter");
    }

    netif_ = std::make_unique<struct netif>();
    ip4_addr_t ip, mask, gateway;
    IP4_ADDR(&ip, address_.address[0], address_.address[1], address_.address[2], address_.address[3]);
    // For /24 the shift is 8 and the mask 0xffffff00. A prefix of 0 would shift by 32, which is
    // undefined; parse_host_address admits 1 to 30.
    ip4_addr_set_u32(&mask, lwip_htonl(~0u << (32 - address_.prefix_length)));
    ip4_addr_set_zero(&gateway);
    if (netif_add(netif_.get(), &ip, &mask, &gateway, this, netif_init, ethernet_input) == nullptr) {
        netif_.reset();
        return fail(error, "lwIP refused the interface");
    }
    netif_added_ = true;
    netif_set_default(netif_.get());
    netif_set_link_up(netif_.get());
    netif_set_up(netif_.get());
    // Groups joined while the interface was added and brought up went through update_multicast,
    // which notes a refusal in this flag because the calls above do not report it. The binding is
    // tested again in case unbound() ran meanwhile.
    if (multicast_refused_ || binding_ == nullptr) {
        return fail(error, "the adapter refused the multicast list");
    }
    schedule_timer();
    return true;
}

int Host::init_netif(struct netif* n)
{
    n->name[0] = 'v';
    n->name[1] = 'x';
    // With the 14-byte Ethernet header this makes 1514 bytes, the longest frame take_frame
    // accepts.
    n->mtu = 1500;
    n->hwaddr_len = kEthernetAddressLength;
    std::memcpy(n->hwaddr, station_.data(), kEthernetAddressLength);
    // The up and link-up flags are left out here; attach() sets those states once the netif is
    // added.
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_IGMP;
    n->output = etharp_output;
#if LWIP_IPV6
    n->output_ip6 = ethip6_output;
#endif
    n->linkoutput = netif_link_output;
    netif_set_igmp_mac_filter(n, netif_igmp_filter);
    return ERR_OK;
}

void Host::detach()
{
    if (netif_added_) {
        // Down first: the aborts below then send no resets through it.
        netif_set_down(netif_.get());
        abort_tcp_connections();
        drop_partial_datagrams();
        netif_remove(netif_.get());
        netif_added_ = false;
    }
    netif_.reset();
    if (binding_ != nullptr) {
        binding_->close();  // unbound() clears binding_ and the events
    }
    stop_events();
    for (struct pbuf* frame : received_) {
        pbuf_free(frame);
    }
    received_.clear();
    if (clock_ != nullptr) {
        bind_clock(nullptr);
        clock_ = nullptr;
    }
    wrapper_ = nullptr;
    groups_.clear();
    multicast_.clear();
    multicast_refused_ = false;
    release_stack(this);
}

// ---- requests -------------------------------------------------------------------

bool Host::request_filter(ULONG filter)
{
    if (binding_ == nullptr || binding_->set_packet_filter(filter) != NDIS_STATUS_SUCCESS) {
        return false;
    }
    // Changed on success alone, so push_multicast_list can compare against the last accepted
    // filter and skip a needless request.
    filter_ = filter;
    return true;
}

// The list goes down whole on every change; past the adapter's list size
// the host takes every multicast frame instead.
bool Host::push_multicast_list()
{
    std::vector<MacAddress> list;
    for (const MacAddress& g : groups_) {
        if (std::find(list.begin(), list.end(), g) == list.end()) {
            list.push_back(g);
        }
    }
    // With a limit of 32, 33 distinct addresses send an empty list and add the all-multicast bit
    // to the filter.
    bool fits = list.size() <= list_limit_;
    if (!fits) {
        list.clear();
    }
    if (binding_ == nullptr || binding_->set_multicast_list(list) != NDIS_STATUS_SUCCESS) {
        return false;
    }
    multicast_ = list;
    // When the groups fit again, the adapter already has the list before it loses all-multicast,
    // so joined groups are not missed in between.
    ULONG filter = fits ? kFilter : (kFilter | NDIS_PACKET_TYPE_ALL_MULTICAST);
    return filter == filter_ || request_filter(filter);
}

int Host::update_multicast(const MacAddress& group, bool add)
{
    Busy busy(*this);
    if (add) {
        groups_.push_back(group);
    } else {
        auto it = std::find(groups_.begin(), groups_.end(), group);
        if (it == groups_.end()) {
            return ERR_ARG;
        }
        groups_.erase(it);
    }
    if (!push_multicast_list()) {
        multicast_refused_ = true;
        return ERR_IF;
    }
    return ERR_OK;
}

std::optional<uint32_t> Host::query_counter(NDIS_OID oid)
{
    Busy busy(*this);
    if (binding_ == nullptr) {
        return std::nullopt;
    }
    uint32_t value = 0;
    ndis::RequestResult r = binding_->query(oid, {reinterpret_cast<uint8_t*>(&value), sizeof value});
    // A reply of any size but four bytes counts as refused, so a partly written value is not
    // returned.
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes != sizeof value) {
        return std::nullopt;
    }
    return value;
}

AdapterStatistics Host::adapter_statistics()
{
    AdapterStatistics s;
    // The queries are independent: a refused one leaves its own field empty and the others are
    // still read.
    s.xmit_ok = query_counter(OID_GEN_XMIT_OK);
    s.rcv_ok = query_counter(OID_GEN_RCV_OK);
    s.xmit_error = query_counter(OID_GEN_XMIT_ERROR);
    s.rcv_error = query_counter(OID_GEN_RCV_ERROR);
    s.rcv_no_buffer = query_counter(OID_GEN_RCV_NO_BUFFER);
    s.rcv_alignment = query_counter(OID_802_3_RCV_ERROR_ALIGNMENT);
    s.one_collision = query_counter(OID_802_3_XMIT_ONE_COLLISION);
    s.more_collisions = query_counter(OID_802_3_XMIT_MORE_COLLISIONS);
    return s;
}

bool Host::resolve(const Ip4Address& address)
{
    if (!netif_added_ || binding_ == nullptr) {
        return false;
    }
    ip4_addr_t ip;
    IP4_ADDR(&ip, address[0], address[1], address[2], address[3]);
    struct eth_addr* mac = nullptr;
    const ip4_addr_t* found = nullptr;
    // A negative result means no usable entry. The reply to the request comes in as an ordinary
    // received frame, so the caller must let the machine run and ask again.
    if (etharp_find_addr(netif_.get(), &ip, &mac, &found) >= 0) {
        return true;
    }
    etharp_request(netif_.get(), &ip);
    schedule_timer();
    return false;
}

void Host::reset_complete(ndis::Binding&, NDIS_STATUS) { counters_.resets++; }

// The binding is gone (an unbind, or the adapter halted): the interface
// loses its link and lwIP stops following the machine's clock, which may
// go away next.
void Host::unbound(ndis::Binding&)
{
    // Cleared first, so link_output refuses whatever lwIP tries to send from here on. stop_events
    // needs clock_ to cancel the timer event, so the clock is dropped after it. The netif stays
    // added until detach().
    binding_ = nullptr;
    stop_events();
    if (netif_added_) {
        netif_set_link_down(netif_.get());
    }
    bind_clock(nullptr);
    clock_ = nullptr;
    wrapper_ = nullptr;
}

// ---- lwIP's timers as events on the machine's clock ------------------------------------

void Host::schedule_timer()
{
    if (clock_ == nullptr || binding_ == nullptr) {
        return;
    }
    if (timer_work_.queued() || timer_owed_) {
        return;  // the timers run soon and schedule the next themselves
    }
    u32_t sleep = sys_timeouts_sleeptime();
    if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
        stop_timer();
        return;
    }
    // At virtual 5.3 ms with a sleep of 10 ms this gives 15 ms, not 15.3: the moment now_ms()
    // ticks over to the wanted value.
    hal::Nanoseconds at = virtual_time_of(now_ms() + sleep);
    if (timer_event_ != 0 && timer_at_ == at) {
        return;
    }
    stop_timer();
    timer_at_ = at;
    // The event holds a bare `this`, so it must be cancelled before the host goes away; detach()
    // does so through stop_events().
    timer_event_ = clock_->schedule_at(at, [this] { on_timer(); });
}

// Events fire inside a handler's port accesses too; lwIP's timers may
// send, so there they wait for the wrapper's level.
void Host::on_timer()
{
    // The event has fired, so its id is dropped before anything can try to cancel it.
    timer_event_ = 0;
    run_when_free(timer_work_, timer_owed_, &Host::run_timers);
}

void Host::run_timers()
{
    {
        // Timers may send, and frames indicated during those sends are queued. The scope must end
        // before drain(), which feeds them to lwIP and sets the next timer even when the queue is
        // empty.
        Busy busy(*this);
        sys_check_timeouts();
    }
    drain();  // what came in meanwhile; reschedules the timer
}

void Host::stop_timer()
{
    if (timer_event_ != 0 && clock_ != nullptr) {
        clock_->cancel(timer_event_);
    }
    timer_event_ = 0;
}

// A frame queued while lwIP was busy (entered from outside, e.g. a client
// starting, and sending): taken as soon as it is free.
void Host::schedule_drain() { run_when_free(drain_work_, drain_owed_, &Host::drain); }

// The work items' routines come here too, at the wrapper's level.
void Host::run_when_free(ndis::WorkItem& item, bool& owed, void (Host::*work)())
{
    // Tested first, since lwIP must not be re-entered at any level. The flag merges repeated
    // requests into one. Queued items call back into this function, so both conditions are tested
    // again when they run.
    if (busy_ != 0) {
        owed = true;
        return;
    }
    if (wrapper_ != nullptr && wrapper_->dispatcher().depth() != 0) {
        wrapper_->queue_work(item);
        return;
    }
    (this->*work)();
}

// lwIP has just become free; it may still be inside a call from outside
// (a client's send), so the owed work waits for the wrapper's level.
void Host::queue_owed()
{
    for (auto [item, owed] : {std::pair{&drain_work_, &drain_owed_}, std::pair{&timer_work_, &timer_owed_}}) {
        // Without a wrapper the flag stays set, and stop_events() clears it.
        if (*owed && wrapper_ != nullptr) {
            *owed = false;
            wrapper_->queue_work(*item);
        }
    }
}

void Host::stop_events()
{
    // Event, queued items and owed flags go together; one left behind could still call into lwIP
    // after the binding is gone.
    stop_timer();
    drain_work_.cancel();
    timer_work_.cancel();
    drain_owed_ = timer_owed_ = false;
}

} // namespace vornix::lwip
