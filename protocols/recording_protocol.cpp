/*
 * Drives a network binding for tests and records what comes back. A received frame becomes an
 * Indication, which fetch completes with a transfer when transfers are on, before the callback
 * sees it. A sent frame is copied into a free slot and stays there until finish, reached either
 * from send itself or from send_complete. Both directions use cut_shape to choose buffer lengths
 * and chain to hang buffers from one shared pool on a packet, and both must release the chain
 * afterwards or the pool runs dry.
 */
#include "protocols/recording_protocol.h"

#include <algorithm>
#include <numeric>

#include "host/machine/machine.h"

namespace vornix::protocols {

// For 100 bytes and the shape {7, 0, 50} this gives 7, 0, 50, and with tail a last 43. Entries
// after a kRest get 0, since nothing is left: {10, kRest, 5} gives 10, 90, 0.
std::vector<UINT> cut_shape(const std::vector<UINT>& shape, UINT total, bool tail)
{
    if (shape.empty()) {
        return {total};
    }
    std::vector<UINT> lengths;
    UINT left = total;
    for (UINT want : shape) {
        UINT take = want == kRest ? left : std::min(want, left);
        lengths.push_back(take);
        left -= take;
    }
    if (tail && left != 0) {
        lengths.push_back(left);
    }
    return lengths;
}

// The extra packet is receive_packet_, so transfers work even when all slots are busy. The
// defaults make 33 packets and 33 * 32 = 1056 buffers. Reserving kMaxFrame lets send fill a slot
// without allocating.
RecordingProtocol::RecordingProtocol(size_t packets, size_t buffers_per_packet)
    : packets_(packets + 1), buffers_((packets + 1) * buffers_per_packet), slots_(packets)
{
    for (Slot& s : slots_) {
        s.packet = packets_.allocate();
        s.storage.reserve(kMaxFrame);
    }
    receive_packet_ = packets_.allocate();
}

// The body runs before the members are destroyed, so the binding is closed while the pools and
// slots still exist.
RecordingProtocol::~RecordingProtocol() { unbind(); }

bool RecordingProtocol::bind(ndis::Wrapper& wrapper, ndis::MiniportAdapter& adapter, ULONG filter)
{
    unbind();
    binding_ = wrapper.bind(adapter, *this);
    if (binding_ == nullptr) {
        return false;
    }
    // Filter 0 leaves the binding's filter alone and counts as success. After a refused filter
    // binding_ stays set until unbind or the next bind.
    return filter == 0 || binding_->set_packet_filter(filter) == NDIS_STATUS_SUCCESS;
}

bool RecordingProtocol::bind(machine::Machine& machine, size_t adapter, ULONG filter)
{
    return bind(machine.wrapper(), machine.adapter(adapter), filter);
}

void RecordingProtocol::unbind()
{
    if (binding_ != nullptr) {
        binding_->close();
        binding_ = nullptr;
    }
}

// ---- receiving ------------------------------------------------------------------

void RecordingProtocol::transfer_frames(std::vector<UINT> shape, UINT offset)
{
    transferring_ = true;
    transfer_shape_ = std::move(shape);
    transfer_offset_ = offset;
}

NDIS_STATUS RecordingProtocol::receive(ndis::Binding& binding, std::span<const uint8_t> header,
                                       std::span<const uint8_t> lookahead, UINT packet_size)
{
    cpu::charge_frame(cpu::ProtocolKind::Recording, header.size() + lookahead.size());
    Indication ind;
    ind.header.assign(header.begin(), header.end());
    ind.lookahead.assign(lookahead.begin(), lookahead.end());
    ind.packet_size = packet_size;
    if (transferring_) {
        fetch(ind, binding);
    }
    indications_.push_back(std::move(ind));
    if (on_indication) {
        // The reference points into the vector, so it holds only until the next indication or
        // clear.
        on_indication(indications_.back());
    }
    return NDIS_STATUS_SUCCESS;
}

void RecordingProtocol::fetch(Indication& ind, ndis::Binding& binding)
{
    // Past the lookahead the frame would have a hole in it.
    UINT offset = std::min<UINT>(transfer_offset_, static_cast<UINT>(ind.lookahead.size()));
    // For a packet of 100 bytes and offset 20, count is 80. The shape {7, 0, 50} then takes 57 of
    // them, and the area is sized to that sum.
    UINT count = ind.packet_size > offset ? ind.packet_size - offset : 0;
    std::vector<UINT> lengths = cut_shape(transfer_shape_, count, false);
    // Refilled for each transfer, so no bytes of an earlier frame remain. It must not be resized
    // once chain has put pointers to it into buffers.
    receive_area_.assign(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), 0xEE);
    ind.transferred = true;
    if (!chain(receive_packet_, receive_area_.data(), lengths)) {
        ind.transfer_status = NDIS_STATUS_RESOURCES;
        return;
    }
    ndis::TransferResult r = binding.transfer_data(receive_packet_, offset, count);
    ind.transfer_status = r.status;
    ind.transfer_bytes = r.bytes;
    cpu::charge_copy(r.bytes);  // kept
    ind.frame = ind.header;
    ind.frame.insert(ind.frame.end(), ind.lookahead.begin(), ind.lookahead.begin() + offset);
    // The reported byte count is capped at the area's size, so the copy below stays inside it.
    UINT kept = std::min<UINT>(r.bytes, static_cast<UINT>(receive_area_.size()));
    ind.frame.insert(ind.frame.end(), receive_area_.begin(), receive_area_.begin() + kept);
    ndis::release_chain(*receive_packet_, buffers_);
}

void RecordingProtocol::receive_complete(ndis::Binding&) { receive_completes_++; }

// ---- sending --------------------------------------------------------------------

RecordingProtocol::Slot* RecordingProtocol::free_slot()
{
    for (Slot& s : slots_) {
        if (!s.busy) {
            return &s;
        }
    }
    return nullptr;
}

RecordingProtocol::Slot* RecordingProtocol::slot_of(PNDIS_PACKET packet)
{
    for (Slot& s : slots_) {
        if (s.packet == packet) {
            return &s;
        }
    }
    return nullptr;
}

bool RecordingProtocol::chain(PNDIS_PACKET packet, uint8_t* bytes, const std::vector<UINT>& lengths)
{
    // Drops buffers left from earlier use, so the packet holds exactly the new lengths. If the
    // pool runs out midway, the partial chain is released too.
    ndis::release_chain(*packet, buffers_);
    size_t offset = 0;
    for (UINT n : lengths) {
        NDIS_BUFFER* b = buffers_.allocate(bytes + offset, n);
        if (b == nullptr) {
            ndis::release_chain(*packet, buffers_);
            return false;
        }
        ndis::chain_at_back(*packet, *b);
        offset += n;
    }
    return true;
}

NDIS_STATUS RecordingProtocol::send(std::span<const uint8_t> frame, const std::vector<UINT>& split)
{
    if (binding_ == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    Slot* s = free_slot();
    if (s == nullptr) {
        return NDIS_STATUS_RESOURCES;
    }
    s->storage.assign(frame.begin(), frame.end());
    if (!chain(s->packet, s->storage.data(), cut_shape(split, static_cast<UINT>(frame.size()), true))) {
        return NDIS_STATUS_RESOURCES;
    }
    // Set before the call, so that a completion arriving inside it finds the slot busy and is
    // recorded. A failed chain above returns with the slot still free and no result recorded.
    s->busy = true;
    NDIS_STATUS status = binding_->send(s->packet);
    if (status != NDIS_STATUS_PENDING) {
        finish(*s, status);
    }
    return status;
}

void RecordingProtocol::finish(Slot& slot, NDIS_STATUS status)
{
    // The slot is freed and the result stored before the callback, which may send again and get
    // this same slot.
    ndis::release_chain(*slot.packet, buffers_);
    slot.busy = false;
    send_results_.push_back(status);
    if (on_send_complete) {
        on_send_complete(status);
    }
}

void RecordingProtocol::send_complete(ndis::Binding&, PNDIS_PACKET packet, NDIS_STATUS status)
{
    Slot* s = slot_of(packet);
    // A packet of no slot, or of one already finished, is ignored, so a send is not recorded
    // twice.
    if (s != nullptr && s->busy) {
        finish(*s, status);
    }
}

size_t RecordingProtocol::count(NDIS_STATUS status) const
{
    return static_cast<size_t>(std::count(send_results_.begin(), send_results_.end(), status));
}

size_t RecordingProtocol::with_miniport() const
{
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; }));
}

// ---- requests, resets, unbinding -----------------------------------------------------

std::optional<ULONG> RecordingProtocol::query_ulong(NDIS_OID oid)
{
    if (binding_ == nullptr) {
        return std::nullopt;
    }
    ULONG value = 0;
    ndis::RequestResult r = binding_->query(oid, {reinterpret_cast<uint8_t*>(&value), sizeof value});
    // Only an answer of exactly the size of a ULONG counts; a shorter one would leave part of
    // value at its initial 0.
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes != sizeof value) {
        return std::nullopt;
    }
    return value;
}

void RecordingProtocol::reset_complete(ndis::Binding&, NDIS_STATUS status) { resets_.push_back(status); }

void RecordingProtocol::unbound(ndis::Binding&)
{
    // Forgetting the pointer keeps a later unbind from closing this binding, and makes send and
    // query_ulong fail early.
    binding_ = nullptr;
    unbinds_++;
}

void RecordingProtocol::clear()
{
    // Only the records go: busy slots, the transfer settings and unbinds_ stay, so sends still
    // pending add their results afterwards.
    indications_.clear();
    send_results_.clear();
    resets_.clear();
    receive_completes_ = 0;
}

} // namespace vornix::protocols
