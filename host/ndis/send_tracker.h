// Every packet handed to a send handler is tracked until its completion, so
// that no protocol loses a packet and no packet is completed twice. The
// wrapper's own part of each packet (WrapperReserved) tells a packet that
// was completed already from one that was never handed over.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/ndis/faults.h"

namespace vornix::ndis {

class Binding;
class Dispatcher;
class MiniportAdapter;

class SendTracker {
public:
    SendTracker(Dispatcher& dispatcher, FaultLog& faults);

    NDIS_STATUS send(MiniportAdapter& adapter, Binding& binding, PNDIS_PACKET packet);
    // NdisMSendComplete: the packet goes back to the protocol that sent it.
    void complete(MiniportAdapter& adapter, PNDIS_PACKET packet, NDIS_STATUS status);
    // Completes, with this status, every packet the adapter still holds.
    void abort_all(MiniportAdapter& adapter, NDIS_STATUS status);

    size_t outstanding(const MiniportAdapter& adapter) const;
    uint64_t handed_over() const { return handed_over_; }
    uint64_t completed() const { return completed_; }
    uint64_t aborted() const { return aborted_; }

private:
    struct Entry {
        PNDIS_PACKET packet;
        MiniportAdapter* adapter;
        Binding* binding;
    };
    // Removes the entry and marks the packet completed; false when absent.
    bool take(MiniportAdapter& adapter, PNDIS_PACKET packet, Entry& out);
    void deliver(const Entry& e, NDIS_STATUS status);

    Dispatcher& dispatcher_;
    FaultLog& faults_;
    std::vector<Entry> outstanding_;
    uint64_t handed_over_ = 0;
    uint64_t completed_ = 0;
    uint64_t aborted_ = 0;
};

} // namespace vornix::ndis
