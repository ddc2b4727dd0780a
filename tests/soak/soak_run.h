// One soak run: the two-station exchange between two boards (form, slot
// width and memory layout each), with frame sizes, send window, fault rate,
// buffer chains and transfer shape given or drawn from a seed; the fault
// injector on the machine's clock until most of both streams is handed
// over, then a clean tail in which traffic must flow again. A frame ledger
// follows every frame from the line into the ring and up to the protocol.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "protocols/exchange.h"
#include "tests/soak/board_fitting.h"
#include "tests/soak/delivery_audit.h"
#include "tests/soak/fault_injector.h"
#include "tests/soak/frame_fates.h"

namespace vornix::soak {

enum class FrameSizes {
    Range,     // a range drawn from the seed
    Shortest,  // all 60 bytes
    Longest,   // all 1514 bytes
    Mixed,     // 60 to 1514
};
const char* frame_sizes_name(FrameSizes sizes);

struct SoakConfig {
    uint32_t seed = 1;
    uint64_t frames = 3000;  // per direction
    std::array<BoardFitting, 2> boards{};
    FrameSizes sizes = FrameSizes::Range;
    size_t window = 0;         // packets each protocol keeps with the miniport; 0: drawn
    double fault_rate = 1.0;   // faults as often as the injector's gaps say, times this; 0: none
    // Faults stop once both endpoints have handed over this share of their
    // streams; the rest is the clean tail.
    double fault_share = 0.75;
    // 0: from the run's length, its frame sizes, its boards' widths and its
    // processor.
    hal::Nanoseconds limit = 0;
    // After the faults stop (the transmissions that had taken one from the
    // plans have ended too), time for what they left behind (a damaged
    // frame in the ring, a recovery under way) to pass.
    hal::Nanoseconds settle = 20 * hal::kMillisecond;
    // The faults also stop when no frame has been delivered either way for
    // this long (or half the run's time limit, if that is less): they come
    // faster than the recoveries they call for can end, and no progress is
    // possible while they last. The clean tail must still complete. At the
    // drawn rates (up to x2) the longest such gap seen was 1.3 s (8-bit
    // boards with 5 KB, 24 runs); at x5 it is 0.9 to 17 s.
    hal::Nanoseconds stall = 5 * hal::kSecond;
    InjectorConfig injector{};
    // The machine's processor; null: ideal, code costs nothing.
    const cpu::Profile* processor = nullptr;

    // Everything drawn from the seed: boards, sizes, window, fault rate.
    // The processor stays ideal.
    static SoakConfig drawn(uint32_t seed, uint64_t frames);
};

// One of the processor profiles (ideal included), drawn from the seed by a
// generator of its own, so that every other draw of the seed stays as it
// is whether the processor is drawn or not.
const cpu::Profile& drawn_processor(uint32_t seed);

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
    const FrameLedger& frames() const { return *frames_; }
    const AuditFindings& audit(size_t i) const { return audits_[i]->findings(); }
    // Endpoint i's figures once the faults had stopped and settled; all
    // zero if the streams ended before that. The frame ledger's mark is
    // set then.
    const protocols::TrafficStats& at_settle(size_t i) const { return at_settle_[i]; }
    bool settled() const { return settled_; }
    // Whether the faults were stopped for want of progress (above), and
    // what that means for this run, in words.
    bool stalled() const { return stalled_; }
    std::string stall_note() const;
    hal::Nanoseconds elapsed() const { return elapsed_; }
    hal::Nanoseconds limit() const { return limit_; }
    const SoakConfig& config() const { return config_; }
    // Whether adapter i's ring holds fewer than eight maximum frames: under
    // load it may miss frames for want of room, which is capacity.
    bool small_ring(size_t i) const;
    // The drawn parameters, for failure messages.
    std::string describe() const;

private:
    protocols::ExchangeConfig draw_exchange() const;
    double block_ns() const;
    hal::Nanoseconds expected_length() const;
    bool handed_over() const;
    bool stalled_under_faults();
    bool done_sending() const;
    void schedule_settle();
    void arm_watchdog(hal::Nanoseconds at);
    // The invariants that are cheap to ask during the run.
    bool healthy();

    SoakConfig config_;
    protocols::ExchangeConfig exchange_config_;
    // Declared in the order that lets each go safely: the audits are bound
    // to the machine, which unbinds them when it halts, so they outlive it;
    // the ledgers leave the segment before the machine goes.
    std::array<std::unique_ptr<DeliveryAudit>, 2> audits_;
    std::unique_ptr<protocols::Exchange> exchange_;
    std::unique_ptr<WireLedger> ledger_;
    std::unique_ptr<FaultInjector> injector_;
    std::unique_ptr<FrameLedger> frames_;
    std::array<protocols::TrafficStats, 2> at_settle_{};
    bool settled_ = false;
    hal::VirtualClock::EventId settle_event_ = 0;
    hal::VirtualClock::EventId watchdog_ = 0;
    bool ready_ = false;
    hal::Nanoseconds limit_ = 0;
    hal::Nanoseconds elapsed_ = 0;
    // The stall watch: frames delivered when the count last moved, and when.
    hal::Nanoseconds stall_ = 0;
    uint64_t last_delivered_ = 0;
    hal::Nanoseconds last_moved_at_ = 0;
    bool stalled_ = false;
    hal::Nanoseconds stalled_at_ = 0;  // since the run began
    hal::Nanoseconds begin_ = 0;
};

} // namespace vornix::soak
