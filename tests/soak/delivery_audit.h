// What the traffic endpoint cannot see for itself. Its frames carry no
// length, so a frame delivered short would still verify byte for byte;
// and it cannot tell a frame the driver sent twice from one it delivered
// twice. The ledger watches the wire for what was really sent; the audit is
// a second protocol bound beside the endpoint that compares every
// indication with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/machine/machine.h"
#include "host/net/segment.h"
#include "host/ndis/protocol.h"
#include "protocols/traffic_frame.h"

namespace vornix::soak {

// Every traffic frame that crossed the line, by stream and sequence.
class WireLedger : public net::FrameSink {
public:
    explicit WireLedger(net::Segment& segment);
    ~WireLedger() override;
    WireLedger(const WireLedger&) = delete;
    WireLedger& operator=(const WireLedger&) = delete;

    void frame(hal::Nanoseconds at, std::span<const uint8_t> frame) override;

    // Wire length of that frame, 0 when it never crossed the line.
    size_t length_of(protocols::TrafficId id) const;
    // Frames that crossed the line a second time: a packet sent twice.
    uint64_t duplicates() const { return duplicates_; }
    // The first of them, for the failure message.
    const std::string& first_duplicate() const { return first_duplicate_; }
    uint64_t frames() const { return frames_; }

private:
    net::Segment& segment_;
    std::vector<std::vector<uint16_t>> lengths_;  // [stream][sequence]
    uint64_t duplicates_ = 0;
    uint64_t frames_ = 0;
    std::string first_duplicate_;
};

struct AuditFindings {
    uint64_t indications = 0;
    uint64_t wrong_length = 0;  // delivered with a length other than sent
    uint64_t never_sent = 0;    // an indication of a frame the wire never carried
    std::string first;          // the first mismatch, for the failure message
};

class FrameLedger;

class DeliveryAudit : public ndis::Protocol {
public:
    explicit DeliveryAudit(const WireLedger& ledger) : ledger_(ledger) {}
    // Every traffic indication is reported to this ledger too.
    void report_to(FrameLedger* frames) { frames_ = frames; }
    // Binds to adapter i beside its endpoint; false when refused.
    bool attach(machine::Machine& machine, size_t i);
    const AuditFindings& findings() const { return findings_; }

    NDIS_STATUS receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override;

private:
    void note(std::string what);

    const WireLedger& ledger_;
    FrameLedger* frames_ = nullptr;
    machine::Machine* machine_ = nullptr;
    size_t adapter_ = 0;
    AuditFindings findings_;
};

} // namespace vornix::soak
