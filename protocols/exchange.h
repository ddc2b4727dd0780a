// Two adapters on one machine, cabled to its segment, each bound to a
// traffic endpoint that sends a stream to the other: the standard end-to-end
// run that the scenario tests, the demo and the benchmarks share.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host/machine/machine.h"
#include "protocols/traffic_endpoint.h"

namespace vornix::protocols {

struct ExchangeConfig {
    uint64_t frames = 1000;        // per direction
    bool byte_wide = false;        // boards in 8-bit slots
    size_t min_length = 60;
    size_t max_length = 1514;
    size_t window = 8;
    bool random_chains = true;
    std::vector<UINT> transfer_shape;
    uint32_t seed = 100;
    // The machine's processor; null: ideal.
    const cpu::Profile* processor = nullptr;
    // Adapter i's fitting (board form, slot, memory) before it goes into
    // the machine, and its keywords beyond base and interrupt; both may be
    // empty.
    std::function<void(size_t, machine::AdapterSpec&)> fit;
    std::function<void(size_t, ndis::ConfigStore&)> configure;
};

class Exchange {
public:
    explicit Exchange(const ExchangeConfig& config);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // True when both adapters came up and both bindings took their filter.
    bool ready() const { return ready_; }
    enum class End { Finished, OutOfTime, Stopped };
    // Runs until both streams are sent and the line is quiet, `limit` of
    // virtual time has run out, or `stop` (asked after every event) holds.
    End run_to_end(hal::Nanoseconds limit, const std::function<bool()>& stop);
    // The same without a stop; false when `limit` ran out first.
    bool run(hal::Nanoseconds limit) { return run_to_end(limit, {}) == End::Finished; }

    machine::Machine& machine() { return machine_; }
    TrafficEndpoint& endpoint(size_t i) { return *endpoints_[i]; }
    // One information query through the adapter's binding.
    ULONG query(size_t i, NDIS_OID oid);

private:
    // The endpoints outlive the machine, which unbinds them when it halts.
    std::unique_ptr<TrafficEndpoint> endpoints_[2];
    machine::Machine machine_;
    bool ready_ = false;
};

} // namespace vornix::protocols
