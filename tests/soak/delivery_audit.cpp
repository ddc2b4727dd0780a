/*
 * Checks delivered traffic frames against the lengths seen on the wire. WireLedger, a sink on the
 * segment, stores each traffic frame's length by stream and sequence; DeliveryAudit, bound to one
 * adapter, looks up each indication there and counts mismatches. The ledger must record a frame
 * before its indication arrives, or the audit counts it as never sent.
 */
#include "tests/soak/delivery_audit.h"

#include <algorithm>
#include <array>

#include "driver/lifecycle/adapter.h"
#include "tests/soak/frame_fates.h"

namespace vornix::soak {

namespace {
constexpr size_t kCrcBytes = 4;
constexpr size_t kPage = 256;
constexpr size_t kEthernetHeader = 14;
} // namespace

// The segment is given this object's address, so it must outlive the ledger, whose destructor
// takes the address back.
WireLedger::WireLedger(net::Segment& segment) : segment_(segment) { segment_.add_sink(this); }

WireLedger::~WireLedger() { segment_.remove_sink(this); }

void WireLedger::frame(hal::Nanoseconds at, std::span<const uint8_t> frame)
{
    std::optional<protocols::TrafficId> id = protocols::parse_traffic_id(frame);
    if (!id) {
        return;
    }
    frames_++;
    if (lengths_.size() <= id->stream) {
        lengths_.resize(id->stream + 1);
    }
    std::vector<uint16_t>& stream = lengths_[id->stream];
    if (stream.size() <= id->sequence) {
        stream.resize(id->sequence + 1, 0);
    }
    // Zero marks a frame not yet seen, including gaps left by resizing. The post-increment counts
    // each repeat but builds the text for the first alone.
    if (stream[id->sequence] != 0 && duplicates_++ == 0) {
        first_duplicate_ = "stream " + std::to_string(id->stream) + " frame " + std::to_string(id->sequence) +
                           " on the line again at t=" + std::to_string(at / hal::kMicrosecond) + "us";
    }
    stream[id->sequence] = static_cast<uint16_t>(frame.size());
}

size_t WireLedger::length_of(protocols::TrafficId id) const
{
    if (id.stream >= lengths_.size() || id.sequence >= lengths_[id.stream].size()) {
        return 0;
    }
    return lengths_[id.stream][id.sequence];
}

bool DeliveryAudit::attach(machine::Machine& machine, size_t i)
{
    machine_ = &machine;
    adapter_ = i;
    ndis::Binding* binding = machine.wrapper().bind(machine.adapter(i), *this);
    // The filter is set only if the bind succeeded; a refusal of either makes attach return false.
    return binding != nullptr && binding->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED) == NDIS_STATUS_SUCCESS;
}

void DeliveryAudit::note(std::string what)
{
    // Keeps the first mismatch only; later ones still raise their counters in receive.
    if (findings_.first.empty()) {
        findings_.first = "adapter " + std::to_string(adapter_) + ": " + what;
    }
}

NDIS_STATUS DeliveryAudit::receive(ndis::Binding&, std::span<const uint8_t> header,
                                   std::span<const uint8_t> lookahead, UINT packet_size)
{
    // The traffic header spans the Ethernet header and the start of the lookahead, so both are
    // joined before parsing. An indication too short for that is accepted uncounted.
    std::array<uint8_t, protocols::kTrafficHeader> start{};
    if (header.size() != kEthernetHeader || lookahead.size() < start.size() - kEthernetHeader) {
        return NDIS_STATUS_SUCCESS;
    }
    std::copy(header.begin(), header.end(), start.begin());
    std::copy_n(lookahead.begin(), start.size() - kEthernetHeader, start.begin() + kEthernetHeader);
    std::optional<protocols::TrafficId> id = protocols::parse_traffic_id(start);
    if (!id) {
        return NDIS_STATUS_SUCCESS;  // the endpoint counts it as foreign
    }
    findings_.indications++;
    // Reported before the length check, so a frame with a wrong length still counts as indicated
    // there.
    if (frames_ != nullptr) {
        frames_->indicated(adapter_, *id);
    }
    size_t sent = ledger_.length_of(*id);
    // packet_size leaves out the Ethernet header: 46 bytes make 60, to match a 60-byte frame in
    // the ledger.
    size_t delivered = kEthernetHeader + packet_size;
    std::string which = "stream " + std::to_string(id->stream) + " frame " + std::to_string(id->sequence);
    if (sent == 0) {
        findings_.never_sent++;
        note(which + " delivered but never on the wire");
    } else if (delivered != sent) {
        findings_.wrong_length++;
        note(which + " delivered with " + std::to_string(delivered) + " bytes, sent with " + std::to_string(sent));
    }
    return NDIS_STATUS_SUCCESS;
}

} // namespace vornix::soak
