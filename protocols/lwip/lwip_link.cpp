// The host's data path: receive indications into pbufs, pbuf chains into
// NDIS packets, send completions releasing the pbufs.
#include <cstring>

#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "protocols/lwip/lwip_host.h"

namespace vornix::lwip {

namespace {

constexpr size_t kHeaderLength = 14;
// The 14-byte header plus the 1500-byte MTU that init_netif sets.
constexpr size_t kLongestFrame = 1514;
// The indication's answer for a frame the protocol does not take.
constexpr NDIS_STATUS kNotAccepted = 0x00010003;

// Reads back the index the Host constructor stored. It is copied bytewise because the reserved
// area need not be aligned for size_t; the caller checks the range.
size_t slot_index(PNDIS_PACKET packet)
{
    size_t i;
    std::memcpy(&i, packet->ProtocolReserved, sizeof i);
    return i;
}

} // namespace

// ---- receiving ------------------------------------------------------------------

// The stack's work on one frame, either way: its per-frame cost, and the
// checksums over what follows the Ethernet header.
void Host::charge_stack(size_t frame_length)
{
    cpu::charge_frame(cpu::ProtocolKind::Lwip, 0);
    cpu::charge_checksum(frame_length > kHeaderLength ? frame_length - kHeaderLength : 0);
}

// The header and lookahead go into one pbuf; what lies past the lookahead
// comes through NdisTransferData into a second one chained behind it. Both
// are PBUF_RAM: Debian's PBUF_POOL pbufs are shorter than the pool's fill
// size and corrupt memory.
struct pbuf* Host::take_frame(ndis::Binding& binding, std::span<const uint8_t> header,
                              std::span<const uint8_t> lookahead, UINT packet_size)
{
    if (header.size() != kHeaderLength || lookahead.size() > packet_size || kHeaderLength + packet_size > kLongestFrame) {
        return nullptr;
    }
    auto first_length = static_cast<u16_t>(kHeaderLength + lookahead.size());
    struct pbuf* frame = pbuf_alloc(PBUF_RAW, first_length, PBUF_RAM);
    if (frame == nullptr) {
        return nullptr;
    }
    std::memcpy(frame->payload, header.data(), kHeaderLength);
    std::memcpy(static_cast<uint8_t*>(frame->payload) + kHeaderLength, lookahead.data(), lookahead.size());
    cpu::charge_copy(first_length);
    UINT rest = packet_size - static_cast<UINT>(lookahead.size());
    if (rest == 0) {
        return frame;
    }
    counters_.transfers++;
    struct pbuf* tail = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(rest), PBUF_RAM);
    NDIS_BUFFER* buffer = tail != nullptr ? buffers_.allocate(tail->payload, rest) : nullptr;
    if (buffer == nullptr) {
        if (tail != nullptr) {
            pbuf_free(tail);
        }
        pbuf_free(frame);
        return nullptr;
    }
    ndis::chain_at_back(*receive_packet_, *buffer);
    ndis::TransferResult r = binding.transfer_data(receive_packet_, static_cast<UINT>(lookahead.size()), rest);
    ndis::release_chain(*receive_packet_, buffers_);
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes != rest) {
        pbuf_free(tail);
        pbuf_free(frame);
        return nullptr;
    }
    pbuf_cat(frame, tail);
    return frame;
}

NDIS_STATUS Host::receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                          UINT packet_size)
{
    if (!netif_added_ || !netif_is_up(netif_.get())) {
        return kNotAccepted;
    }
    struct pbuf* frame = received_.size() < kReceiveQueue ? take_frame(binding, header, lookahead, packet_size) : nullptr;
    if (frame == nullptr) {
        counters_.rx_dropped++;
        return kNotAccepted;
    }
    counters_.frames_in++;
    counters_.bytes_in += frame->tot_len;
    if (reassembly_.frame({static_cast<const uint8_t*>(frame->payload), frame->len}, pbuf_clen(frame), sys_now())) {
        counters_.reassembly_dropped++;
    }
    received_.push_back(frame);
    if (busy_ == 0) {
        drain();
    } else {
        counters_.rx_waited++;
        schedule_drain();
    }
    return NDIS_STATUS_SUCCESS;
}

void Host::drain()
{
    Busy busy(*this);
    while (!received_.empty() && netif_added_) {
        struct pbuf* frame = received_.front();
        received_.pop_front();
        charge_stack(frame->tot_len);
        if (netif_->input(frame, netif_.get()) != ERR_OK) {
            pbuf_free(frame);
        }
    }
    schedule_timer();
}

// Nothing is left to do here: receive() has already drained the queue or arranged for it.
void Host::receive_complete(ndis::Binding&) {}

// ---- sending --------------------------------------------------------------------

int Host::link_output(struct pbuf* p)
{
    if (binding_ == nullptr) {
        counters_.tx_dropped++;
        return ERR_IF;
    }
    SendSlot* slot = nullptr;
    for (SendSlot& s : slots_) {
        if (!s.busy) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        counters_.tx_dropped++;
        return ERR_MEM;
    }
    // One NDIS buffer per pbuf, whatever its length.
    size_t pieces = 0;
    for (struct pbuf* q = p; q != nullptr; q = q->next) {
        NDIS_BUFFER* b = buffers_.allocate(q->payload, q->len);
        if (b == nullptr) {
            ndis::release_chain(*slot->packet, buffers_);
            counters_.tx_dropped++;
            return ERR_MEM;
        }
        ndis::chain_at_back(*slot->packet, *b);
        pieces++;
    }
    // lwIP sees the reference and leaves the segment alone (no retransmission
    // into it) until the miniport is done with it.
    pbuf_ref(p);
    charge_stack(p->tot_len);
    slot->frame = p;
    slot->busy = true;
    counters_.frames_out++;
    counters_.bytes_out += p->tot_len;
    if (pieces > 1) {
        counters_.chained_out++;
    }
    NDIS_STATUS status;
    {
        Busy busy(*this);
        status = binding_->send(slot->packet);
    }
    if (status != NDIS_STATUS_PENDING && slot->busy) {
        finish_send(*slot, status);
        return status == NDIS_STATUS_SUCCESS ? ERR_OK : ERR_IF;
    }
    return ERR_OK;
}

void Host::finish_send(SendSlot& slot, NDIS_STATUS status)
{
    // The buffers point into the pbufs' payload, so they are released before the reference that
    // keeps it alive.
    ndis::release_chain(*slot.packet, buffers_);
    pbuf_free(slot.frame);
    slot.frame = nullptr;
    slot.busy = false;
    if (status == NDIS_STATUS_SUCCESS) {
        counters_.sent_ok++;
    } else {
        counters_.sent_failed++;
    }
}

void Host::send_complete(ndis::Binding&, PNDIS_PACKET packet, NDIS_STATUS status)
{
    size_t i = slot_index(packet);
    // A packet that is not the slot's own, or a second completion for a finished slot, is ignored,
    // so a reference is dropped once per send.
    if (i < slots_.size() && slots_[i].packet == packet && slots_[i].busy) {
        finish_send(slots_[i], status);
    }
}

size_t Host::sends_outstanding() const
{
    size_t n = 0;
    for (const SendSlot& s : slots_) {
        n += s.busy ? 1 : 0;
    }
    return n;
}

} // namespace vornix::lwip
