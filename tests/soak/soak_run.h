// One soak run: the two-station exchange with parameters drawn from a seed
// (frame sizes, send window, buffer chains, transfer shape), the fault
// injector on the machine's clock until most of both streams is handed
// over, then a clean tail in which traffic must flow again.
//
// In byte mode the sizes are drawn from a wide range: with sizes close
// together, a sending adapter's deferred handler never returns (each
// refill copy outlasts the next frame on the wire), which starves the
// other adapter; starvation_test.cpp shows it on its own.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "protocols/exchange.h"
#include "tests/soak/delivery_audit.h"
#include "tests/soak/fault_injector.h"

namespace vornix::soak {

struct SoakConfig {
    uint32_t seed = 1;
    bool byte_wide = false;
    uint64_t frames = 3000;   // per direction
    // Faults stop once both endpoints have handed over this share of their
    // streams; the rest is the clean tail.
    double fault_share = 0.75;
    hal::Nanoseconds limit = 120 * hal::kSecond;
    // After the faults stop, time for what they left behind (a damaged
    // frame in the ring, a recovery under way) to pass.
    hal::Nanoseconds settle = 20 * hal::kMillisecond;
    InjectorConfig injector{};
};

class SoakRun {
public:
    explicit SoakRun(SoakConfig config);
    ~SoakRun();
    SoakRun(const SoakRun&) = delete;
    SoakRun& operator=(const SoakRun&) = delete;

    bool ready() const { return ready_; }
    // False when the streams did not finish, or the line did not go
    // quiet, within the virtual-time limit: a hang.
    bool run();

    protocols::Exchange& exchange() { return *exchange_; }
    machine::Machine& machine() { return exchange_->machine(); }
    FaultInjector& injector() { return *injector_; }
    const WireLedger& ledger() const { return *ledger_; }
    const AuditFindings& audit(size_t i) const { return audits_[i]->findings(); }
    // Endpoint i's figures once the faults had stopped and settled; all
    // zero if the streams ended before that.
    const protocols::TrafficStats& at_settle(size_t i) const { return at_settle_[i]; }
    bool settled() const { return settled_; }
    hal::Nanoseconds elapsed() const { return elapsed_; }
    const SoakConfig& config() const { return config_; }
    // The drawn parameters, for failure messages.
    std::string describe() const;

private:
    protocols::ExchangeConfig draw_exchange() const;
    bool handed_over() const;
    bool done_sending() const;
    void schedule_settle();
    void arm_watchdog(hal::Nanoseconds at);
    // The invariants that are cheap to ask during the run.
    bool healthy();

    SoakConfig config_;
    protocols::ExchangeConfig exchange_config_;
    // Declared in the order that lets each go safely: the audits are bound
    // to the machine, which unbinds them when it halts, so they outlive it;
    // the ledger leaves the segment before the machine goes.
    std::array<std::unique_ptr<DeliveryAudit>, 2> audits_;
    std::unique_ptr<protocols::Exchange> exchange_;
    std::unique_ptr<WireLedger> ledger_;
    std::unique_ptr<FaultInjector> injector_;
    std::array<protocols::TrafficStats, 2> at_settle_{};
    bool settled_ = false;
    hal::VirtualClock::EventId settle_event_ = 0;
    hal::VirtualClock::EventId watchdog_ = 0;
    bool ready_ = false;
    hal::Nanoseconds elapsed_ = 0;
};

} // namespace vornix::soak
