// Faults on the machine's clock: every few milliseconds one board gets one
// fault of what hardware and wire do (damaged receive headers, transmit
// aborts, a TSR without PTX, a forced ring overwrite, CRC and alignment
// errors, a tally counter pushed to its top bit, collisions up to
// excessive, carrier loss, an overwrite whose recovery stops a frame on
// the line) or its adapter is reset through the wrapper. Seeded, so a failing run repeats exactly.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include "host/machine/machine.h"

namespace vornix::soak {

enum class Fault {
    DamageEqualLength,
    DamageShiftedLate,
    DamageRandomBytes,
    TransmitAbort,
    TsrWithoutPtx,
    ForcedOverwrite,
    CrcError,
    AlignmentError,
    TallyOverflow,
    AdapterReset,
    FinishAfterStop,  // the overwrite recovery's stop meets a frame on the line
    Collisions,       // one to sixteen collisions (sixteen: excessive, TXE)
    CarrierLoss,
};
constexpr size_t kFaultKinds = 13;
const char* fault_name(Fault f);

struct InjectorConfig {
    uint32_t seed = 1;  // a soak run sets its own
    hal::Nanoseconds min_gap = 500 * hal::kMicrosecond;
    hal::Nanoseconds max_gap = 4 * hal::kMillisecond;
    // Relative odds of each fault, in the order of Fault.
    std::array<unsigned, kFaultKinds> weights{6, 6, 4, 6, 4, 4, 4, 4, 3, 1, 3, 4, 2};
    // Whether to stop is asked at least this often, also while the next
    // fault is further off (a rate so low that none comes in the run).
    hal::Nanoseconds stop_poll = 20 * hal::kMillisecond;
};

// How long a reset takes the driver: the reset handler's 2 ms pause
// between stop and setup, the wait for RST and the programming. Measured
// from the request to the handler's return over 1024 soak resets each on
// 8-bit and 16-bit boards: 2.03 to 3.53 ms, 2.15 ms and 2.43 ms on average.
// The code adds little on the slowest processor, the 486DX-33 (5157 and
// 3126 resets): 2.07 to 3.61 ms, 2.26 ms and 2.32 ms on average.
inline constexpr hal::Nanoseconds kResetTakes = 2400 * hal::kMicrosecond;

// How long on average between two resets asked for (of either board) at
// the gaps and odds of `config`.
double mean_reset_gap(const InjectorConfig& config);
// The highest fault rate (times the gaps of `config`) at which resets are
// asked for, on average, no more often than one takes: beyond it the one
// processor both boards share would do nothing but reset them.
double reset_absorbing_rate(const InjectorConfig& config);

class FaultInjector {
public:
    static constexpr size_t kBoards = 2;

    FaultInjector(machine::Machine& machine, InjectorConfig config);
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;
    // Injects until `stop_when` holds (tested before each fault); then
    // clears what the boards still have planned and, once every fault a
    // board had already taken has come about, calls `stopped`.
    // `healthy` is asked after each fault, so that the log of recent
    // faults ends where a run first went wrong.
    void start(std::function<bool()> stop_when, std::function<void()> stopped, std::function<bool()> healthy);

    // Faults of a kind injected into a board, and the events they planned
    // (frames for the counted faults, one otherwise).
    uint64_t injected(size_t board, Fault f) const { return injected_[board][size_t(f)]; }
    uint64_t planned(size_t board, Fault f) const { return planned_[board][size_t(f)]; }
    uint64_t total() const;
    uint64_t resets(size_t board) const { return resets_[board]; }
    // Resets whose handler has returned: a frame stored while one runs
    // (the stop lets a frame being received finish) is dropped by it, one
    // stored after it is not.
    uint64_t resets_done(size_t board) const { return resets_done_[board]; }
    uint64_t failed_resets() const { return failed_resets_; }
    // What the overflows added to tally counter t (0-2) of a board.
    uint64_t tally_jump(size_t board, size_t t) const { return tally_jump_[board][t]; }
    // When the plans were cleared, and when the last transmission that had
    // taken a fault from them ended (the same moment if none was under way);
    // 0 until then.
    hal::Nanoseconds cleared_at() const { return cleared_at_; }
    hal::Nanoseconds stopped_at() const { return stopped_at_; }
    // When `healthy` first failed, 0 while it held.
    hal::Nanoseconds first_problem_at() const { return first_problem_at_; }
    // The last faults injected before the first problem (or the run's end).
    std::string recent() const;

private:
    // A reset is owed from the moment it is drawn until the wrapper's
    // level: its work item runs between two handler calls, in turn with
    // the deferred handlers (the wrapper never runs the reset handler
    // beside another).
    void serve_owed_resets();
    void note_reset_returned();
    void take_wrapper_hook();
    void restore_wrapper_hook();
    void schedule_next();
    void arm();
    void tick();
    void inject(size_t board, Fault f);
    void stop();
    void stop_once_taken_faults_ended();
    void watch();
    unsigned uniform(unsigned lo, unsigned hi);

    machine::Machine& machine_;
    InjectorConfig config_;
    std::mt19937 rng_;
    std::discrete_distribution<size_t> pick_;
    std::function<bool()> stop_when_;
    std::function<void()> stopped_;
    std::function<bool()> healthy_;
    bool running_ = false;
    std::array<std::array<uint64_t, kFaultKinds>, kBoards> injected_{};
    std::array<std::array<uint64_t, kFaultKinds>, kBoards> planned_{};
    std::array<bool, kBoards> owed_reset_{};
    bool resetting_ = false;
    size_t resetting_board_ = 0;
    bool reset_returned_ = false;
    std::array<uint64_t, kBoards> resets_{};
    std::array<uint64_t, kBoards> resets_done_{};
    uint64_t failed_resets_ = 0;
    std::array<std::array<uint64_t, 3>, kBoards> tally_jump_{};
    hal::Nanoseconds first_problem_at_ = 0;
    hal::Nanoseconds cleared_at_ = 0;
    hal::Nanoseconds stopped_at_ = 0;
    std::deque<std::string> recent_;
    hal::Nanoseconds next_fault_at_ = 0;
    hal::VirtualClock::EventId next_tick_ = 0;
    ndis::WorkItem reset_work_{[this] { serve_owed_resets(); }};
};

} // namespace vornix::soak
