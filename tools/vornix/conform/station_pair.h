// The conformance run's simulated PC: two adapters of one slot width on one
// segment (ports 0x300 and 0x320, interrupts 3 and 5), the driver loaded
// and both brought up, a conformance station bound to each with the
// directed and broadcast filter, on the processor the plan names. A fresh
// pair for every case.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/machine/machine.h"
#include "tools/vornix/conform/station.h"

namespace vornix::conform {

struct PairOptions {
    PairOptions(bool wide8 = false, size_t n = 64, size_t buffers = 24, std::optional<bool> right = std::nullopt)
        : byte_wide(wide8), packets(n), buffers_per_packet(buffers), right_byte_wide(right)
    {
    }
    bool byte_wide;
    size_t packets;             // each station's packets
    size_t buffers_per_packet;
    // The right adapter's slot, when it differs from the left's.
    std::optional<bool> right_byte_wide;
};

class StationPair {
public:
    StationPair(const PairOptions& options, const cpu::Profile& processor);
    ~StationPair();
    StationPair(const StationPair&) = delete;
    StationPair& operator=(const StationPair&) = delete;

    // Empty when both adapters came up and both stations are bound.
    const std::string& setup_error() const { return setup_error_; }
    machine::Machine& machine() { return machine_; }
    Station& station(size_t i) { return *stations_[i]; }
    Mac address(size_t i) { return machine_.board(i).config().station_address; }

    // The event loop until `done` holds (false when `limit` ran out first).
    bool run_until(const std::function<bool()>& done, hal::Nanoseconds limit);
    // Until virtual time reaches `when`, events on the way included.
    void run_to(hal::Nanoseconds when);
    // Until nothing is scheduled (false when `limit` ran out first).
    bool settle(hal::Nanoseconds limit = hal::kSecond);

    // One query or set straight to the miniport's handler, as the wrapper
    // passes a request on; the counters go in and come out as they are.
    NDIS_STATUS query(size_t i, NDIS_OID oid, void* buffer, ULONG length, ULONG& written, ULONG& needed);
    NDIS_STATUS set(size_t i, NDIS_OID oid, const void* buffer, ULONG length, ULONG& read, ULONG& needed);
    // A four-byte answer, or ~0 when the query failed.
    ULONG query_ulong(size_t i, NDIS_OID oid);

private:
    machine::Machine machine_;  // first: the stations unbind from it as they go
    std::unique_ptr<Station> stations_[2];
    std::string setup_error_;
};

} // namespace vornix::conform
