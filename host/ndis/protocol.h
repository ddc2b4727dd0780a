// The protocol side of the wrapper: what a bound protocol is told (its
// callbacks) and what it may do through its binding (send, transfer data
// during an indication, query and set requests, its own packet filter and
// multicast list, reset). Each binding has its own filter; the adapter's is
// the union the Ethernet filter keeps.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/wire/mac_address.h"

namespace vornix::ndis {

class Wrapper;
class MiniportAdapter;
class Binding;

using wire::MacAddress;

struct RequestResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG bytes = 0;         // BytesWritten for a query, BytesRead for a set
    ULONG bytes_needed = 0;
};

struct TransferResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    UINT bytes = 0;
};

class Protocol {
public:
    virtual ~Protocol() = default;
    // One frame: its header and lookahead as the miniport indicated them;
    // packet_size counts the bytes after the header. Binding::transfer_data
    // may be called from here, and only from here.
    virtual NDIS_STATUS receive(Binding& binding, std::span<const uint8_t> header,
                                std::span<const uint8_t> lookahead, UINT packet_size) = 0;
    virtual void receive_complete(Binding&) {}
    // A sent packet is the protocol's again.
    virtual void send_complete(Binding&, PNDIS_PACKET, NDIS_STATUS) {}
    // Every request made through the binding ends here too, with the result
    // the call also returns.
    virtual void request_complete(Binding&, NDIS_OID, const RequestResult&) {}
    virtual void reset_complete(Binding&, NDIS_STATUS) {}
    // The binding is closed (unbind, halt, or the wrapper going away) and
    // must not be used again.
    virtual void unbound(Binding&) {}
};

class Binding {
public:
    Binding(Wrapper& wrapper, MiniportAdapter& adapter, Protocol& protocol)
        : wrapper_(wrapper), adapter_(adapter), protocol_(protocol)
    {
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // PENDING until the send completion, or the status the miniport returned.
    NDIS_STATUS send(PNDIS_PACKET packet);
    // Only while a frame is being indicated; ByteOffset counts from the end
    // of the Ethernet header.
    TransferResult transfer_data(PNDIS_PACKET packet, UINT offset, UINT count);
    // The binding's own packet filter and multicast list are answered here;
    // everything else goes to the miniport.
    RequestResult query(NDIS_OID oid, std::span<uint8_t> buffer);
    RequestResult set(NDIS_OID oid, std::span<const uint8_t> buffer);
    NDIS_STATUS set_packet_filter(ULONG filter);
    NDIS_STATUS set_multicast_list(std::span<const MacAddress> list);
    NDIS_STATUS reset();
    // Unbinds; the protocol hears unbound().
    void close();

    ULONG packet_filter() const { return filter_; }
    const std::vector<MacAddress>& multicast_list() const { return multicast_; }
    bool open() const { return open_; }
    MiniportAdapter& adapter() { return adapter_; }
    Protocol& protocol() { return protocol_; }
    uint64_t indications() const { return indications_; }

private:
    friend class EthFilter;
    RequestResult finish(NDIS_OID oid, RequestResult result);

    Wrapper& wrapper_;
    MiniportAdapter& adapter_;
    Protocol& protocol_;
    bool open_ = true;
    ULONG filter_ = 0;
    std::vector<MacAddress> multicast_;
    uint64_t indications_ = 0;
};

} // namespace vornix::ndis
