/*
 * Carries a protocol's calls on one binding down to the adapter: sends, transfers of received
 * data, OID queries and sets, reset and close. All but close first check that the binding is open
 * and the adapter running. The packet filter and multicast list are answered from the binding's
 * own members and changed through the adapter's EthFilter, while other OIDs go to the miniport
 * through the dispatcher. Both query and set end in finish, which tells the protocol the outcome
 * before the caller gets it as a return value.
 */
#include <cstring>

#include "host/cpu/processor.h"
#include "host/ndis/wrapper.h"

namespace vornix::ndis {

namespace {

constexpr ULONG kAddressLength = 6;

bool usable(const Binding& b, MiniportAdapter& a) { return b.open() && a.state() == AdapterState::Running; }

} // namespace

// Every return path of query and set passes through here, refusals included, so the protocol gets
// one request_complete per request, made before the call returns.
RequestResult Binding::finish(NDIS_OID oid, RequestResult result)
{
    // A pending status is recorded as a finding and then completed to the protocol like any other;
    // nothing here waits for a later completion.
    if (result.status == NDIS_STATUS_PENDING) {
        wrapper_.faults().record(Finding::PendedWithoutCompletion, adapter_.name(), "a request handler pended");
    }
    {
        // The inner braces end this scope once the callback returns, so only the protocol's code
        // runs under it.
        cpu::Scope work(cpu::Kind::Protocol);
        protocol_.request_complete(*this, oid, result);
    }
    return result;
}

NDIS_STATUS Binding::send(PNDIS_PACKET packet)
{
    if (!usable(*this, adapter_)) {
        return NDIS_STATUS_FAILURE;
    }
    return wrapper_.sends().send(adapter_, *this, packet);
}

TransferResult Binding::transfer_data(PNDIS_PACKET packet, UINT offset, UINT count)
{
    if (!usable(*this, adapter_)) {
        return {NDIS_STATUS_FAILURE, 0};
    }
    EthFilter& filter = adapter_.filter();
    // The receive context handed to the miniport below is the filter's current one, so a transfer
    // is accepted only while the filter is indicating.
    if (!filter.indicating()) {
        wrapper_.faults().record(Finding::TransferOutsideIndication, adapter_.name(),
                                 "NdisTransferData with no indication in progress");
        return {NDIS_STATUS_FAILURE, 0};
    }
    TransferResult r;
    r.status = wrapper_.dispatcher().transfer(adapter_, packet, &r.bytes, filter.receive_context(), offset, count);
    if (r.status == NDIS_STATUS_PENDING) {
        wrapper_.faults().record(Finding::PendedWithoutCompletion, adapter_.name(), "the transfer handler pended");
    }
    return r;
}

RequestResult Binding::query(NDIS_OID oid, std::span<uint8_t> buffer)
{
    if (!usable(*this, adapter_)) {
        return finish(oid, {});
    }
    const auto length = static_cast<ULONG>(buffer.size());
    if (oid == OID_GEN_CURRENT_PACKET_FILTER) {
        if (length < sizeof filter_) {
            return finish(oid, {NDIS_STATUS_INVALID_LENGTH, 0, sizeof filter_});
        }
        std::memcpy(buffer.data(), &filter_, sizeof filter_);
        return finish(oid, {NDIS_STATUS_SUCCESS, sizeof filter_, 0});
    }
    if (oid == OID_802_3_MULTICAST_LIST) {
        const auto needed = static_cast<ULONG>(multicast_.size() * kAddressLength);
        // Three addresses need 18 bytes: a 12-byte buffer is refused with 18 as the size needed
        // and nothing copied. An empty list needs 0 bytes, so it succeeds even with an empty
        // buffer.
        if (length < needed) {
            return finish(oid, {NDIS_STATUS_INVALID_LENGTH, 0, needed});
        }
        for (size_t i = 0; i < multicast_.size(); i++) {
            std::memcpy(buffer.data() + i * kAddressLength, multicast_[i].data(), kAddressLength);
        }
        return finish(oid, {NDIS_STATUS_SUCCESS, needed, 0});
    }
    RequestResult r;
    r.status = wrapper_.dispatcher().query(adapter_, oid, buffer.data(), length, &r.bytes, &r.bytes_needed);
    return finish(oid, r);
}

RequestResult Binding::set(NDIS_OID oid, std::span<const uint8_t> buffer)
{
    if (!usable(*this, adapter_)) {
        return finish(oid, {});
    }
    const auto length = static_cast<ULONG>(buffer.size());
    EthFilter& filter = adapter_.filter();
    if (oid == OID_GEN_CURRENT_PACKET_FILTER) {
        ULONG value = 0;
        // The length must match exactly, whereas query accepts a larger buffer.
        if (length != sizeof value) {
            return finish(oid, {NDIS_STATUS_INVALID_LENGTH, 0, sizeof value});
        }
        std::memcpy(&value, buffer.data(), sizeof value);
        NDIS_STATUS s = filter.set_filter(*this, value);
        return finish(oid, {s, s == NDIS_STATUS_SUCCESS ? length : 0, 0});
    }
    if (oid == OID_802_3_MULTICAST_LIST) {
        // 18 bytes make three addresses, 20 are refused (remainder 2), and 0 bytes pass as an
        // empty list.
        if (length % kAddressLength != 0) {
            return finish(oid, {NDIS_STATUS_INVALID_LENGTH, 0, 0});
        }
        std::vector<MacAddress> list(length / kAddressLength);
        for (size_t i = 0; i < list.size(); i++) {
            std::memcpy(list[i].data(), buffer.data() + i * kAddressLength, kAddressLength);
        }
        NDIS_STATUS s = filter.set_multicast(*this, std::move(list));
        return finish(oid, {s, s == NDIS_STATUS_SUCCESS ? length : 0, 0});
    }
    RequestResult r;
    // The set handler takes a writable buffer; it only reads it.
    r.status = wrapper_.dispatcher().set(adapter_, oid, const_cast<uint8_t*>(buffer.data()), length, &r.bytes,
                                         &r.bytes_needed);
    return finish(oid, r);
}

NDIS_STATUS Binding::set_packet_filter(ULONG filter)
{
    uint8_t bytes[sizeof filter];
    // Host byte order on both sides: set copies the bytes back into a ULONG the same way.
    std::memcpy(bytes, &filter, sizeof filter);
    return set(OID_GEN_CURRENT_PACKET_FILTER, bytes).status;
}

NDIS_STATUS Binding::set_multicast_list(std::span<const MacAddress> list)
{
    // Addresses are laid end to end, the layout that set splits again.
    std::vector<uint8_t> bytes;
    for (const MacAddress& m : list) {
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
    return set(OID_802_3_MULTICAST_LIST, bytes).status;
}

NDIS_STATUS Binding::reset()
{
    if (!usable(*this, adapter_)) {
        return NDIS_STATUS_FAILURE;
    }
    return wrapper_.reset(adapter_);
}

void Binding::close()
{
    // The adapter's state is not asked, so a binding can also be closed on an adapter that is no
    // longer running.
    if (open_) {
        wrapper_.unbind(*this);
    }
}

} // namespace vornix::ndis
