/*
 * Runs two opposite flows over one list of bindings. Changes to a binding's filter or multicast
 * list go down through apply, which rebuilds the union over the open bindings and sends the
 * miniport what differs from the values it last accepted. Frames come up through indicate, which
 * tests each binding again because the union admits frames that some of them did not ask for.
 * Until learn has run the list limit is 0, so any non-empty multicast union counts as too long.
 */
#include "host/ndis/eth_filter.h"

#include <algorithm>
#include <cstring>

#include "host/cpu/processor.h"
#include "host/ndis/dispatcher.h"
#include "host/ndis/miniport_adapter.h"

namespace vornix::ndis {

namespace {

// The lowest bit of the first address byte marks a group address: 0x01 and 0x33 have it set, and
// so does the 0xFF of broadcast.
constexpr uint8_t kGroupBit = 0x01;

bool is_broadcast(const uint8_t* d)
{
    return std::all_of(d, d + 6, [](uint8_t b) { return b == 0xFF; });
}

bool listed(const std::vector<MacAddress>& list, const uint8_t* d)
{
    return std::any_of(list.begin(), list.end(), [&](const MacAddress& m) { return std::memcmp(m.data(), d, 6) == 0; });
}

} // namespace

EthFilter::EthFilter(MiniportAdapter& adapter, Dispatcher& dispatcher, FaultLog& faults)
    : tag_{this}, adapter_(adapter), dispatcher_(dispatcher), faults_(faults)
{
}

// ---- bindings --------------------------------------------------------------

Binding& EthFilter::add(Wrapper& wrapper, Protocol& protocol)
{
    // Each binding is allocated on its own, so the returned reference stays valid when the vector
    // grows.
    bindings_.push_back(std::make_unique<Binding>(wrapper, adapter_, protocol));
    return *bindings_.back();
}

void EthFilter::close(Binding& binding, bool update_adapter)
{
    if (!binding.open_) {
        return;
    }
    // Cleared before apply, which must leave this binding out of the union, and before the
    // callback, so that a second close from inside it returns at once.
    binding.open_ = false;
    if (update_adapter) {
        apply(false);
    }
    {
        cpu::Scope work(cpu::Kind::Protocol);
        binding.protocol().unbound(binding);
    }
}

void EthFilter::close_all(bool update_adapter)
{
    for (size_t i = 0; i < bindings_.size(); i++) {
        // Passing false postpones the push: closing three bindings leads to one apply at the end,
        // when the union is normally filter 0 and an empty list.
        close(*bindings_[i], false);
    }
    if (update_adapter) {
        apply(false);
    }
}

std::vector<Binding*> EthFilter::open_bindings() const
{
    std::vector<Binding*> out;
    for (const auto& b : bindings_) {
        if (b->open_) {
            out.push_back(b.get());
        }
    }
    return out;
}

void EthFilter::learn()
{
    ULONG written = 0;
    ULONG needed = 0;
    NDIS_STATUS s = dispatcher_.query(adapter_, OID_802_3_CURRENT_ADDRESS, station_.data(), 6, &written, &needed);
    if (s != NDIS_STATUS_SUCCESS || written != 6) {
        faults_.record(Finding::FilterSetup, adapter_.name(), "the current address could not be queried");
    }
    ULONG size = 0;
    written = 0;  // the miniport adds to BytesWritten: every request starts from 0
    needed = 0;
    s = dispatcher_.query(adapter_, OID_802_3_MAXIMUM_LIST_SIZE, &size, sizeof size, &written, &needed);
    if (s != NDIS_STATUS_SUCCESS || written != sizeof size) {
        faults_.record(Finding::FilterSetup, adapter_.name(), "the maximum multicast list size could not be queried");
        // Discards whatever a failed or short query left in size. With a limit of 0, multicast
        // still works through ALL_MULTICAST.
        size = 0;
    }
    max_list_size_ = size;
}

// ---- delivery ------------------------------------------------------------------

bool EthFilter::accepts(const Binding& binding, const uint8_t* d) const
{
    ULONG f = binding.filter_;
    if (f == 0) {
        return false;
    }
    if (f & NDIS_PACKET_TYPE_PROMISCUOUS) {
        return true;
    }
    if ((d[0] & kGroupBit) == 0) {
        return (f & NDIS_PACKET_TYPE_DIRECTED) && std::memcmp(d, station_.data(), 6) == 0;
    }
    // Broadcast also carries the group bit, so it has to be settled before the multicast tests;
    // otherwise a binding with only ALL_MULTICAST would receive broadcasts.
    if (is_broadcast(d)) {
        return (f & NDIS_PACKET_TYPE_BROADCAST) != 0;
    }
    if (f & NDIS_PACKET_TYPE_ALL_MULTICAST) {
        return true;
    }
    return (f & NDIS_PACKET_TYPE_MULTICAST) && listed(binding.multicast_, d);
}

void EthFilter::indicate(NDIS_HANDLE receive_context, const uint8_t* destination, std::span<const uint8_t> header,
                         std::span<const uint8_t> lookahead, UINT packet_size)
{
    indications_++;
    // A receive callback may lead to another indication. The outer context is kept here and put
    // back afterwards, and indicating_ goes 1, 2, 1, so indicating() stays true for the rest of
    // the outer frame.
    NDIS_HANDLE outer = receive_context_;
    receive_context_ = receive_context;
    indicating_++;
    // By index: a protocol may bind another protocol from its callback.
    for (size_t i = 0; i < bindings_.size(); i++) {
        Binding& b = *bindings_[i];
        // Tested at the moment of delivery, so a binding closed by an earlier callback in this
        // loop is skipped.
        if (b.open_ && accepts(b, destination)) {
            b.indications_++;
            deliveries_++;
            cpu::Scope work(cpu::Kind::Protocol);
            b.protocol().receive(b, header, lookahead, packet_size);
        }
    }
    indicating_--;
    receive_context_ = outer;
}

void EthFilter::indicate_complete()
{
    completes_++;
    for (size_t i = 0; i < bindings_.size(); i++) {
        Binding& b = *bindings_[i];
        // Goes to open bindings with a non-zero filter, whether or not they accepted a frame since
        // the last completion.
        if (b.open_ && b.filter_ != 0) {
            cpu::Scope work(cpu::Kind::Protocol);
            b.protocol().receive_complete(b);
        }
    }
}

// ---- filter state ---------------------------------------------------------------

NDIS_STATUS EthFilter::set_filter(Binding& binding, ULONG filter)
{
    ULONG before = binding.filter_;
    // Stored first because apply reads the bindings; a refusal puts the old value back, so later
    // unions do not include it.
    binding.filter_ = filter;
    NDIS_STATUS s = apply(false);
    if (s != NDIS_STATUS_SUCCESS) {
        binding.filter_ = before;
    }
    return s;
}

NDIS_STATUS EthFilter::set_multicast(Binding& binding, std::vector<MacAddress> list)
{
    std::vector<MacAddress> before = std::move(binding.multicast_);
    binding.multicast_ = std::move(list);
    NDIS_STATUS s = apply(false);
    if (s != NDIS_STATUS_SUCCESS) {
        binding.multicast_ = std::move(before);
    }
    return s;
}

// The adapter gets the union of the bindings. A list longer than it takes
// cannot be loaded; where a binding wants multicast frames the adapter
// takes them all instead, and the bindings' own lists still sort them.
NDIS_STATUS EthFilter::apply(bool force)
{
    ULONG filter = 0;
    std::vector<MacAddress> list;
    for (const Binding* b : open_bindings()) {
        filter |= b->filter_;
        for (const MacAddress& m : b->multicast_) {
            if (std::find(list.begin(), list.end(), m) == list.end()) {
                list.push_back(m);
            }
        }
    }
    // Addresses shared by bindings count once. With a limit of 2, lists {A, B} and {B, C} give
    // three addresses and overflow.
    bool overflow = list.size() > max_list_size_;
    if (overflow && (filter & NDIS_PACKET_TYPE_MULTICAST)) {
        filter |= NDIS_PACKET_TYPE_ALL_MULTICAST;
    }
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // On overflow the miniport keeps its earlier list, and adapter_list_ still describes it. The
    // comparison heeds order, so the same addresses in another order are sent again. A refused
    // list also holds back the filter.
    if (!overflow && (force || list != adapter_list_)) {
        s = push_list(list);
    }
    if (s == NDIS_STATUS_SUCCESS && (force || filter != adapter_filter_)) {
        s = push_filter(filter);
    }
    return s;
}

NDIS_STATUS EthFilter::push_filter(ULONG filter)
{
    ULONG read = 0;
    ULONG needed = 0;
    NDIS_STATUS s =
        dispatcher_.set(adapter_, OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter, &read, &needed);
    // Remembered only once accepted, so a refused filter still differs and the next apply tries it
    // again.
    if (s == NDIS_STATUS_SUCCESS) {
        adapter_filter_ = filter;
    }
    return s;
}

NDIS_STATUS EthFilter::push_list(const std::vector<MacAddress>& list)
{
    std::vector<uint8_t> bytes;
    for (const MacAddress& m : list) {
        // Addresses are packed end to end, six bytes each: three make 18 bytes.
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
    ULONG read = 0;
    ULONG needed = 0;
    NDIS_STATUS s = dispatcher_.set(adapter_, OID_802_3_MULTICAST_LIST, bytes.data(),
                                    static_cast<ULONG>(bytes.size()), &read, &needed);
    if (s == NDIS_STATUS_SUCCESS) {
        adapter_list_ = list;
    }
    return s;
}

} // namespace vornix::ndis
