/*
 * Keeps a list of the packets that miniports hold and takes each one off through take(), whether
 * the send handler returned a final status, the miniport completed it later or the wrapper aborts
 * it. take() also stamps the packet, and complete() reads that stamp to classify a completion that
 * matches no entry. Only a later completion or an abort calls the protocol; a final status from
 * the handler goes back to the caller of send() instead.
 */
#include "host/ndis/send_tracker.h"

#include <cstring>

#include "host/cpu/processor.h"
#include "host/ndis/dispatcher.h"
#include "host/ndis/miniport_adapter.h"
#include "host/ndis/protocol.h"

namespace vornix::ndis {

namespace {

// The wrapper's mark in WrapperReserved.
enum class Mark : uint32_t { None = 0, HandedOver = 0x444E4553, Completed = 0x454E4F44 };

Mark mark_of(const NDIS_PACKET& p)
{
    uint32_t m;
    std::memcpy(&m, p.WrapperReserved, sizeof m);
    return static_cast<Mark>(m);
}

void set_mark(NDIS_PACKET& p, Mark m)
{
    uint32_t v = static_cast<uint32_t>(m);
    std::memcpy(p.WrapperReserved, &v, sizeof v);
}

// Room for every packet a run keeps in flight, so that sending allocates nothing.
constexpr size_t kOutstandingReserve = 1024;

} // namespace

SendTracker::SendTracker(Dispatcher& dispatcher, FaultLog& faults) : dispatcher_(dispatcher), faults_(faults)
{
    // A reserve, not a limit: with 1024 packets held, the next push_back allocates and sending
    // goes on.
    outstanding_.reserve(kOutstandingReserve);
}

NDIS_STATUS SendTracker::send(MiniportAdapter& adapter, Binding& binding, PNDIS_PACKET packet)
{
    // Compared by packet alone, so a packet held by another adapter is refused too. The refusal
    // leaves the first entry and its mark untouched.
    for (const Entry& e : outstanding_) {
        if (e.packet == packet) {
            faults_.record(Finding::DriverState, adapter.name(), "a packet sent again before its completion");
            return NDIS_STATUS_FAILURE;
        }
    }
    // Mark and entry must exist before the handler runs, because the miniport may call
    // NdisMSendComplete from inside it and complete() would then find no entry.
    set_mark(*packet, Mark::HandedOver);
    outstanding_.push_back({packet, &adapter, &binding});
    handed_over_++;
    NDIS_STATUS status = dispatcher_.send(adapter, packet, 0);
    if (status == NDIS_STATUS_PENDING) {
        return status;
    }
    // A final status returned is the completion itself.
    Entry e;
    if (take(adapter, packet, e)) {
        completed_++;
    } else {
        faults_.record(Finding::CompletedAndReturned, adapter.name(),
                       "a packet completed through NdisMSendComplete and also returned with a final status");
    }
    return status;
}

bool SendTracker::take(MiniportAdapter& adapter, PNDIS_PACKET packet, Entry& out)
{
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
        // An adapter can only take packets it holds itself. If it completes one held by another
        // adapter, the mark is still HandedOver, so complete() records UnknownCompletion.
        if (it->packet == packet && it->adapter == &adapter) {
            out = *it;
            outstanding_.erase(it);
            set_mark(*packet, Mark::Completed);
            return true;
        }
    }
    return false;
}

void SendTracker::deliver(const Entry& e, NDIS_STATUS status)
{
    // A packet whose binding has closed still counts as completed or aborted, but no protocol is
    // told.
    if (e.binding->open()) {
        cpu::Scope work(cpu::Kind::Protocol);
        e.binding->protocol().send_complete(*e.binding, e.packet, status);
    }
}

void SendTracker::complete(MiniportAdapter& adapter, PNDIS_PACKET packet, NDIS_STATUS status)
{
    Entry e;
    // The entry goes before the protocol is called: its send_complete may send the same packet
    // again, which send() would otherwise refuse as a duplicate.
    if (packet != nullptr && take(adapter, packet, e)) {
        completed_++;
        deliver(e, status);
        return;
    }
    if (packet != nullptr && mark_of(*packet) == Mark::Completed) {
        faults_.record(Finding::DoubleCompletion, adapter.name(), "a packet completed twice");
    } else {
        faults_.record(Finding::UnknownCompletion, adapter.name(),
                       "a completion for a packet this adapter was never handed");
    }
}

void SendTracker::abort_all(MiniportAdapter& adapter, NDIS_STATUS status)
{
    // The packets held now, oldest first; what a protocol sends again from
    // its completion belongs to the miniport afresh.
    std::vector<PNDIS_PACKET> held;
    for (const Entry& e : outstanding_) {
        if (e.adapter == &adapter) {
            held.push_back(e.packet);
        }
    }
    for (PNDIS_PACKET p : held) {
        Entry e;
        // An earlier delivery in this loop may have led to this packet's completion; take() then
        // fails and it is not aborted as well.
        if (take(adapter, p, e)) {
            aborted_++;
            deliver(e, status);
        }
    }
}

size_t SendTracker::outstanding(const MiniportAdapter& adapter) const
{
    size_t n = 0;
    for (const Entry& e : outstanding_) {
        n += e.adapter == &adapter ? 1 : 0;
    }
    return n;
}

} // namespace vornix::ndis
