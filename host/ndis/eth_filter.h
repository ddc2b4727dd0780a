// The adapter's Ethernet filter, as a filter library keeps it: the bindings
// with their own packet filters and multicast lists, delivery of each
// indicated frame to every binding whose filter accepts its destination,
// and the adapter-wide filter and multicast list (the union over the
// bindings, ALL_MULTICAST in place of a list longer than the adapter takes)
// pushed to the miniport through its set handler whenever they change.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/ndis/faults.h"
#include "host/ndis/protocol.h"

namespace vornix::ndis {
class EthFilter;
class Dispatcher;
}

// What the miniport block's EthDB points at.
struct _ETH_FILTER {
    vornix::ndis::EthFilter* filter;
};

namespace vornix::ndis {

class EthFilter {
public:
    EthFilter(MiniportAdapter& adapter, Dispatcher& dispatcher, FaultLog& faults);
    EthFilter(const EthFilter&) = delete;
    EthFilter& operator=(const EthFilter&) = delete;

    PETH_FILTER handle() { return &tag_; }

    // ---- bindings ----
    Binding& add(Wrapper& wrapper, Protocol& protocol);
    // Tells the protocol; with update_adapter the union is pushed again.
    void close(Binding& binding, bool update_adapter);
    void close_all(bool update_adapter);
    std::vector<Binding*> open_bindings() const;

    // ---- after a successful initialization ----
    // Queries the station address and the maximum list size.
    void learn();

    // ---- indications (the miniport's EthFilterDpr* calls) ----
    void indicate(NDIS_HANDLE receive_context, const uint8_t* destination, std::span<const uint8_t> header,
                  std::span<const uint8_t> lookahead, UINT packet_size);
    void indicate_complete();
    bool indicating() const { return indicating_ > 0; }
    NDIS_HANDLE receive_context() const { return receive_context_; }
    bool accepts(const Binding& binding, const uint8_t* destination) const;

    // ---- filter state ----
    NDIS_STATUS set_filter(Binding& binding, ULONG filter);
    NDIS_STATUS set_multicast(Binding& binding, std::vector<MacAddress> list);
    // Pushes filter and list again, as after a reset that lost them.
    NDIS_STATUS reapply() { return apply(true); }

    ULONG adapter_filter() const { return adapter_filter_; }
    const std::vector<MacAddress>& adapter_multicast() const { return adapter_list_; }
    const MacAddress& station() const { return station_; }
    UINT max_list_size() const { return max_list_size_; }
    uint64_t indications() const { return indications_; }
    uint64_t deliveries() const { return deliveries_; }
    uint64_t completes() const { return completes_; }

private:
    NDIS_STATUS apply(bool force);
    NDIS_STATUS push_filter(ULONG filter);
    NDIS_STATUS push_list(const std::vector<MacAddress>& list);

    _ETH_FILTER tag_;
    MiniportAdapter& adapter_;
    Dispatcher& dispatcher_;
    FaultLog& faults_;
    // Never shrinks, so a closed binding stays a valid object.
    std::vector<std::unique_ptr<Binding>> bindings_;
    MacAddress station_{};
    UINT max_list_size_ = 0;
    ULONG adapter_filter_ = 0;
    std::vector<MacAddress> adapter_list_;
    int indicating_ = 0;
    NDIS_HANDLE receive_context_ = nullptr;
    uint64_t indications_ = 0;
    uint64_t deliveries_ = 0;
    uint64_t completes_ = 0;
};

} // namespace vornix::ndis
