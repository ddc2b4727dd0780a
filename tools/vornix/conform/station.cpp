/*
 * Acts as the protocol above one adapter: it sends frames from a fixed pool of packets and records
 * what completes and what arrives. A send takes a slot from the free list and chains buffers over
 * its own copy of the frame; the completion returns the slot. An arrival is pulled through fetch()
 * into one packet kept for receiving. Both directions draw on the same buffer pool, and send()
 * refuses while there is no binding.
 */
#include "tools/vornix/conform/station.h"

#include <algorithm>
#include <numeric>

#include "host/machine/machine.h"
#include "protocols/recording_protocol.h"

namespace vornix::conform {

namespace {
// Buffers the receive chain may take beyond what the shape asks for.
constexpr size_t kReceiveBuffers = 32;

// The slot number is kept in the packet's ProtocolReserved area, so a completion finds its slot
// without a search. It is meaningful only for packets the constructor numbered.
size_t& slot_index(NDIS_PACKET* packet) { return *reinterpret_cast<size_t*>(packet->ProtocolReserved); }
} // namespace

Station::Station(const hal::VirtualClock& clock, size_t packets, size_t buffers_per_packet)
    : clock_(clock),
      packets_(packets + 1),
      buffers_(packets * buffers_per_packet + kReceiveBuffers),
      slots_(packets),
      receive_area_(kMaxSend)
{
    for (size_t i = 0; i < slots_.size(); i++) {
        slots_[i].packet = packets_.allocate();
        slots_[i].bytes.reserve(kMaxSend);
        slot_index(slots_[i].packet) = i;
        free_.push_back(slots_.size() - 1 - i);
    }
    receive_packet_ = packets_.allocate();
}

Station::~Station() { unbind(); }

bool Station::bind(machine::Machine& machine, size_t adapter, ULONG filter)
{
    unbind();
    binding_ = machine.wrapper().bind(machine.adapter(adapter), *this);
    unbound_ = false;
    return binding_ != nullptr && binding_->set_packet_filter(filter) == NDIS_STATUS_SUCCESS;
}

void Station::unbind()
{
    if (binding_ != nullptr) {
        binding_->close();
        binding_ = nullptr;
    }
}

NDIS_STATUS Station::send(uint64_t tag, std::span<const uint8_t> frame, std::span<const UINT> layout)
{
    if (binding_ == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    if (free_.empty()) {
        return NDIS_STATUS_RESOURCES;
    }
    Slot& s = slots_[free_.back()];
    // Filled before the chain is built, because the buffers point into s.bytes and a later
    // reallocation would leave them dangling.
    s.bytes.assign(frame.begin(), frame.end());
    ndis::release_chain(*s.packet, buffers_);
    size_t offset = 0;
    for (UINT n : layout) {
        NDIS_BUFFER* b = buffers_.allocate(s.bytes.data() + offset, n);
        if (b == nullptr) {
            ndis::release_chain(*s.packet, buffers_);
            return NDIS_STATUS_RESOURCES;
        }
        ndis::chain_at_back(*s.packet, *b);
        offset += n;
    }
    // The slot is taken only once the chain is complete, so running out of buffers costs no
    // packet. It must be marked before the binding gets the packet, since send_complete() counts a
    // slot not marked out as stray.
    free_.pop_back();
    s.tag = tag;
    s.out = true;
    NDIS_STATUS status = binding_->send(s.packet);
    if (status != NDIS_STATUS_PENDING) {
        // A final status returned at once is the packet's completion.
        send_complete(*binding_, s.packet, status);
    }
    return status;
}

void Station::send_complete(ndis::Binding&, PNDIS_PACKET packet, NDIS_STATUS status)
{
    size_t i = packets_.owns(packet) ? slot_index(packet) : slots_.size();
    // A foreign packet or a second completion of the same send only raises stray_; freeing a slot
    // twice would offer it to two sends.
    if (i >= slots_.size() || !slots_[i].out) {
        stray_++;
        return;
    }
    Slot& s = slots_[i];
    s.out = false;
    ndis::release_chain(*s.packet, buffers_);
    free_.push_back(i);
    completions_.push_back({s.tag, status, clock_.now()});
    if (on_completion) {
        on_completion(completions_.back());
    }
}

void Station::set_transfer(std::vector<UINT> shape, bool from_lookahead_end)
{
    transfer_shape_ = std::move(shape);
    from_lookahead_end_ = from_lookahead_end;
}

NDIS_STATUS Station::receive(ndis::Binding& binding, std::span<const uint8_t> header,
                             std::span<const uint8_t> lookahead, UINT packet_size)
{
    Arrival a;
    a.header.assign(header.begin(), header.end());
    a.lookahead.assign(lookahead.begin(), lookahead.end());
    a.packet_size = packet_size;
    a.at_ns = clock_.now();
    fetch(binding, a);
    arrival_count_++;
    if (on_arrival) {
        on_arrival(a);
    } else {
        arrivals_.push_back(std::move(a));
    }
    return NDIS_STATUS_SUCCESS;
}

// The frame as the protocol sees it: the header, the lookahead up to the
// transfer's offset, then what NdisTransferData moved into the chain.
void Station::fetch(ndis::Binding& binding, Arrival& a)
{
    // These counts leave out the header. With packet_size 1500 and a lookahead of 238, a transfer
    // from the lookahead's end has offset 238 and count 1262; from the start it has 0 and 1500.
    UINT offset = from_lookahead_end_ ? UINT(a.lookahead.size()) : 0;
    UINT count = a.packet_size > offset ? a.packet_size - offset : 0;
    count = std::min<UINT>(count, UINT(receive_area_.size()));
    std::vector<UINT> lengths = protocols::cut_shape(transfer_shape_, count, false);
    ndis::release_chain(*receive_packet_, buffers_);
    size_t at = 0;
    for (UINT n : lengths) {
        NDIS_BUFFER* b = buffers_.allocate(receive_area_.data() + at, n);
        if (b == nullptr) {
            break;
        }
        ndis::chain_at_back(*receive_packet_, *b);
        at += n;
    }
    a.transfer_asked = count;
    a.frame = a.header;
    a.frame.insert(a.frame.end(), a.lookahead.begin(), a.lookahead.begin() + offset);
    if (count != 0) {
        // Bytes left from an earlier frame could pass for this one's, so the area is overwritten
        // before the transfer.
        std::fill(receive_area_.begin(), receive_area_.end(), uint8_t(0xEE));
        ndis::TransferResult r = binding.transfer_data(receive_packet_, offset, count);
        a.transfer_status = r.status;
        a.transfer_bytes = r.bytes;
        a.frame.insert(a.frame.end(), receive_area_.begin(), receive_area_.begin() + std::min<UINT>(r.bytes, count));
    }
    ndis::release_chain(*receive_packet_, buffers_);
}

void Station::reset_complete(ndis::Binding&, NDIS_STATUS status) { resets_.push_back(status); }

// Clearing binding_ makes later sends fail instead of using a binding that is gone. unbound_
// records that the notice came, which unbind() does not do itself.
void Station::unbound(ndis::Binding&)
{
    binding_ = nullptr;
    unbound_ = true;
}

} // namespace vornix::conform
