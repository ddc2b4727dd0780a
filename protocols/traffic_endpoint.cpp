#include "protocols/traffic_endpoint.h"

#include <algorithm>
#include <cstring>

#include "host/cpu/processor.h"

namespace vornix::protocols {

namespace {
constexpr size_t kMaxPieces = 8;           // buffers per packet with random chains
constexpr size_t kMaxTransferBuffers = 8;
// Sends nested in completions nested in sends: more than the miniport's
// transmit slots can complete at once.
constexpr unsigned kMaxSendNesting = 16;

size_t& slot_index(NDIS_PACKET* packet) { return *reinterpret_cast<size_t*>(packet->ProtocolReserved); }
} // namespace

TrafficEndpoint::TrafficEndpoint(TrafficConfig config)
    : config_(std::move(config)),
      rng_(config_.seed),
      packets_(config_.window + 1),
      buffers_(config_.window * kMaxPieces + kMaxTransferBuffers),
      slots_(config_.window)
{
    for (size_t i = 0; i < slots_.size(); i++) {
        slots_[i].packet = packets_.allocate();
        slot_index(slots_[i].packet) = i;
    }
    rx_packet_ = packets_.allocate();
    UINT offset = 0;
    for (UINT size : config_.transfer_shape) {
        if (offset + size > rx_area_.size()) {
            break;
        }
        ndis::chain_at_back(*rx_packet_, *buffers_.allocate(rx_area_.data() + offset, size));
        offset += size;
    }
    ndis::chain_at_back(*rx_packet_, *buffers_.allocate(rx_area_.data() + offset, UINT(rx_area_.size() - offset)));
}

void TrafficEndpoint::attach(ndis::Binding& binding) { binding_ = &binding; }

MacAddress TrafficEndpoint::own_address()
{
    MacAddress address{};
    binding_->query(OID_802_3_CURRENT_ADDRESS, address);
    own_ = address;
    return own_;
}

void TrafficEndpoint::start()
{
    cpu::Scope work(cpu::Kind::Protocol);
    if (own_ == MacAddress{}) {
        own_address();
    }
    for (size_t i = 0; i < slots_.size(); i++) {
        send_next();
    }
}

bool TrafficEndpoint::start_step()
{
    cpu::Scope work(cpu::Kind::Protocol);
    if (own_ == MacAddress{}) {
        own_address();
    }
    uint64_t before = stats_.sent;
    send_budget_ = 1;
    send_next();
    send_budget_ = SIZE_MAX;
    return stats_.sent > before;
}

// Cuts the frame into pieces of random sizes, empty buffers included, so
// that the miniport's gather meets every chain shape.
void TrafficEndpoint::build_chain(Slot& slot, size_t length)
{
    ndis::release_chain(*slot.packet, buffers_);
    if (!config_.random_chains) {
        ndis::chain_at_back(*slot.packet, *buffers_.allocate(slot.frame.data(), UINT(length)));
        return;
    }
    size_t offset = 0;
    for (size_t piece = 0; piece < kMaxPieces - 1 && offset < length; piece++) {
        size_t size = std::uniform_int_distribution<size_t>(0, std::min<size_t>(length - offset, 64))(rng_);
        ndis::chain_at_back(*slot.packet, *buffers_.allocate(slot.frame.data() + offset, UINT(size)));
        offset += size;
    }
    ndis::chain_at_back(*slot.packet, *buffers_.allocate(slot.frame.data() + offset, UINT(length - offset)));
}

// A completion may also come inside the send that handed the packet over:
// the miniport completes at once when the frame fits in card memory, and
// at once with a failure when its copy fails. A few such levels are what a
// protocol sending from its completion does to a miniport, and the
// miniport must stand them; beyond kMaxSendNesting the call only marks that
// more is wanted and the outermost call fills the window again, so that
// whatever the count the stack never grows with the frames sent.
void TrafficEndpoint::send_next()
{
    if (send_depth_ >= kMaxSendNesting) {
        more_wanted_ = true;
        return;
    }
    send_depth_++;
    do {
        more_wanted_ = false;
        fill_window();
    } while (send_depth_ == 1 && more_wanted_);
    send_depth_--;
}

// A final status returned at once ends that packet here. The next packet
// follows in this loop rather than through send_complete: a binding that
// refuses every send (its adapter halted) must not recurse once per frame
// left in the stream, and after a refusal the stream waits for a completion.
void TrafficEndpoint::fill_window()
{
    while (binding_ != nullptr && next_sequence_ < config_.frames && send_budget_ > 0) {
        auto free_slot = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
        if (free_slot == slots_.end()) {
            return;
        }
        size_t length = std::uniform_int_distribution<size_t>(config_.min_length, config_.max_length)(rng_);
        TrafficId id{config_.stream, uint32_t(next_sequence_++)};
        length = std::clamp(length, kTrafficHeader, free_slot->frame.size());
        write_traffic_frame(std::span<uint8_t>(free_slot->frame.data(), length), config_.destination, own_, id);
        cpu::charge_frame(cpu::ProtocolKind::Traffic, length);
        build_chain(*free_slot, length);
        free_slot->busy = true;
        stats_.sent++;
        if (send_budget_ != SIZE_MAX) {
            send_budget_--;
        }
        NDIS_STATUS status = binding_->send(free_slot->packet);
        if (status == NDIS_STATUS_PENDING) {
            continue;
        }
        finish(*free_slot, status);
        if (status != NDIS_STATUS_SUCCESS) {
            return;
        }
    }
}

void TrafficEndpoint::finish(Slot& slot, NDIS_STATUS status)
{
    slot.busy = false;
    if (status == NDIS_STATUS_SUCCESS) {
        stats_.completed_ok++;
    } else {
        stats_.completed_failed++;
    }
}

void TrafficEndpoint::send_complete(ndis::Binding&, PNDIS_PACKET packet, NDIS_STATUS status)
{
    finish(slots_[slot_index(packet)], status);
    send_next();
}

void TrafficEndpoint::unbound(ndis::Binding& binding)
{
    if (&binding == binding_) {
        binding_ = nullptr;
    }
}

void TrafficEndpoint::check_sequence(TrafficId id)
{
    uint64_t& expected = expected_[id.stream];
    if (id.sequence < expected) {
        stats_.out_of_order++;
        return;
    }
    stats_.lost += id.sequence - expected;
    expected = uint64_t(id.sequence) + 1;
}

bool TrafficEndpoint::transfer_rest(TrafficId id, size_t offset, UINT count)
{
    ndis::TransferResult r = binding_->transfer_data(rx_packet_, UINT(offset), count);
    if (r.status != NDIS_STATUS_SUCCESS) {
        return false;
    }
    if (r.bytes < count) {
        stats_.short_transfers++;
    }
    cpu::charge_copy(r.bytes);  // every byte checked
    // The buffers are laid end to end in rx_area_, so the bytes are contiguous.
    return traffic_bytes_match(id, 14 + offset, std::span<const uint8_t>(rx_area_.data(), r.bytes));
}

NDIS_STATUS TrafficEndpoint::receive(ndis::Binding&, std::span<const uint8_t> header,
                                     std::span<const uint8_t> lookahead, UINT packet_size)
{
    cpu::charge_frame(cpu::ProtocolKind::Traffic, header.size() + lookahead.size());
    std::array<uint8_t, kTrafficHeader> start{};
    if (header.size() != 14 || lookahead.size() < kTrafficHeader - 14) {
        stats_.foreign++;
        return NDIS_STATUS_SUCCESS;
    }
    std::copy(header.begin(), header.end(), start.begin());
    std::copy(lookahead.begin(), lookahead.begin() + (kTrafficHeader - 14), start.begin() + 14);
    std::optional<TrafficId> id = parse_traffic_id(start);
    if (!id) {
        stats_.foreign++;
        return NDIS_STATUS_SUCCESS;
    }
    stats_.received++;
    stats_.bytes_received += 14 + packet_size;
    check_sequence(*id);
    bool ok = traffic_bytes_match(*id, kTrafficHeader, lookahead.subspan(kTrafficHeader - 14));
    if (ok && packet_size > lookahead.size()) {
        ok = transfer_rest(*id, lookahead.size(), UINT(packet_size - lookahead.size()));
    }
    if (ok) {
        stats_.verified++;
    } else {
        stats_.corrupt++;
    }
    return NDIS_STATUS_SUCCESS;
}

} // namespace vornix::protocols
