#include "tests/soak/fault_injector.h"

#include <algorithm>

#include "host/board/dp8390.h"

namespace vornix::soak {

namespace {
constexpr size_t kRecentKept = 16;
constexpr uint8_t kTallyTopBit = 0x80;
// How often a stop looks again for a transmission still carrying a fault.
constexpr hal::Nanoseconds kTakenFaultPoll = 100 * hal::kMicrosecond;
} // namespace

double mean_reset_gap(const InjectorConfig& config)
{
    double all = 0;
    for (unsigned w : config.weights) {
        all += w;
    }
    double reset_odds = double(config.weights[size_t(Fault::AdapterReset)]) / all;
    return double(config.min_gap + config.max_gap) / 2 / reset_odds;
}

double reset_absorbing_rate(const InjectorConfig& config) { return mean_reset_gap(config) / double(kResetTakes); }

const char* fault_name(Fault f)
{
    switch (f) {
    case Fault::DamageEqualLength: return "header with equal length bytes";
    case Fault::DamageShiftedLate: return "header one shift unit late";
    case Fault::DamageRandomBytes: return "header of random bytes";
    case Fault::TransmitAbort: return "transmit abort";
    case Fault::TsrWithoutPtx: return "TSR without PTX";
    case Fault::ForcedOverwrite: return "forced ring overwrite";
    case Fault::CrcError: return "CRC error";
    case Fault::AlignmentError: return "alignment error";
    case Fault::TallyOverflow: return "tally counter overflow";
    case Fault::AdapterReset: return "adapter reset";
    case Fault::FinishAfterStop: return "frame finishing after a stop";
    case Fault::Collisions: return "collisions";
    case Fault::CarrierLoss: return "carrier loss";
    }
    return "?";
}

FaultInjector::FaultInjector(machine::Machine& machine, InjectorConfig config)
    : machine_(machine),
      config_(config),
      rng_(config.seed),
      pick_(config.weights.begin(), config.weights.end())
{
}

// A run that hung leaves its next fault on the clock, which the machine
// would still fire while it halts its adapters.
FaultInjector::~FaultInjector()
{
    machine_.clock().cancel(next_tick_);
    restore_wrapper_hook();
}

// The hook tells when a reset's handler has returned. It stays until the
// injector goes: a reset may be running when the faults stop.
void FaultInjector::take_wrapper_hook()
{
    ndis::Wrapper* wrapper = &machine_.wrapper();
    wrapper->dispatcher().on_regained_control([this, wrapper] {
        note_reset_returned();
        wrapper->deliver();
    });
}

void FaultInjector::restore_wrapper_hook()
{
    ndis::Wrapper* wrapper = &machine_.wrapper();
    wrapper->dispatcher().on_regained_control([wrapper] { wrapper->deliver(); });
}

void FaultInjector::start(std::function<bool()> stop_when, std::function<void()> stopped,
                          std::function<bool()> healthy)
{
    stop_when_ = std::move(stop_when);
    stopped_ = std::move(stopped);
    healthy_ = std::move(healthy);
    running_ = true;
    take_wrapper_hook();
    schedule_next();
}

unsigned FaultInjector::uniform(unsigned lo, unsigned hi)
{
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng_);
}

void FaultInjector::schedule_next()
{
    hal::Nanoseconds gap = std::uniform_int_distribution<hal::Nanoseconds>(config_.min_gap, config_.max_gap)(rng_);
    next_fault_at_ = machine_.clock().now() + gap;
    arm();
}

void FaultInjector::arm()
{
    hal::Nanoseconds at = std::min(next_fault_at_, machine_.clock().now() + config_.stop_poll);
    next_tick_ = machine_.clock().schedule_at(at, [this] { tick(); });
}

void FaultInjector::tick()
{
    if (!running_) {
        return;
    }
    if (stop_when_()) {
        stop();
        return;
    }
    if (machine_.clock().now() < next_fault_at_) {
        arm();
        return;
    }
    size_t board = uniform(0, kBoards - 1);
    inject(board, static_cast<Fault>(pick_(rng_)));
    watch();
    schedule_next();
}

void FaultInjector::inject(size_t b, Fault f)
{
    board::FaultPlan& plan = machine_.board(b).faults();
    unsigned n = 1;
    switch (f) {
    case Fault::DamageEqualLength:
        plan.damage_headers(board::HeaderDamage::EqualLengthBytes, n = uniform(1, 3));
        break;
    case Fault::DamageShiftedLate: plan.damage_headers(board::HeaderDamage::ShiftedLate, n = uniform(1, 3)); break;
    case Fault::DamageRandomBytes: plan.damage_headers(board::HeaderDamage::RandomBytes, n = uniform(1, 2)); break;
    case Fault::TransmitAbort: plan.abort_transmits(n = uniform(1, 3)); break;
    case Fault::TsrWithoutPtx: plan.clear_tsr_ptx(n = uniform(1, 2)); break;
    case Fault::ForcedOverwrite: plan.force_overwrite(); break;
    case Fault::CrcError: plan.crc_errors(n = uniform(1, 3)); break;
    case Fault::AlignmentError: plan.alignment_errors(n = uniform(1, 3)); break;
    case Fault::TallyOverflow: {
        size_t t = uniform(0, 2);
        uint8_t before = machine_.board(b).peek_register(0, board::reg::CNTR0 + uint32_t(t));
        tally_jump_[b][t] += before < kTallyTopBit ? kTallyTopBit - before : 0;
        plan.overflow_tally(static_cast<board::Tally>(t));
        break;
    }
    case Fault::AdapterReset:
        owed_reset_[b] = true;
        machine_.wrapper().queue_work(reset_work_);
        break;
    case Fault::FinishAfterStop: plan.overwrite_at_transmit(1); break;
    case Fault::Collisions: {
        // One to eight collisions, now and then sixteen (excessive): the
        // long backoffs of ten to fifteen cost time and show nothing new.
        unsigned collisions = uniform(1, 9);
        plan.collide_transmits(1, collisions == 9 ? 16 : collisions);
        break;
    }
    case Fault::CarrierLoss: plan.lose_carrier(n = uniform(1, 2)); break;
    }
    injected_[b][size_t(f)]++;
    planned_[b][size_t(f)] += n;
    if (first_problem_at_ == 0) {
        recent_.push_back("t=" + std::to_string(machine_.clock().now() / hal::kMicrosecond) + "us board " +
                          std::to_string(b) + ": " + fault_name(f) + " x" + std::to_string(n));
        if (recent_.size() > kRecentKept) {
            recent_.pop_front();
        }
    }
}

void FaultInjector::serve_owed_resets()
{
    // The wrapper's reset is one operation: its handler call, then the
    // abort of the packets the driver held. The hook runs between the two.
    if (resetting_) {
        return;
    }
    resetting_ = true;
    for (size_t b = 0; b < kBoards; b++) {
        if (!owed_reset_[b]) {
            continue;
        }
        owed_reset_[b] = false;
        resets_[b]++;
        resetting_board_ = b;
        reset_returned_ = false;
        if (machine_.reset(b) != NDIS_STATUS_SUCCESS) {
            failed_resets_++;
        }
        note_reset_returned();
    }
    resetting_ = false;
}

// The wrapper regains control first when the reset handler returns; the
// sends it then aborts and the deferred work it runs come after, still
// inside the machine's reset.
void FaultInjector::note_reset_returned()
{
    if (resetting_ && !reset_returned_) {
        reset_returned_ = true;
        resets_done_[resetting_board_]++;
    }
}

void FaultInjector::stop()
{
    running_ = false;
    owed_reset_ = {};
    for (size_t b = 0; b < kBoards; b++) {
        machine_.board(b).faults().clear();
    }
    cleared_at_ = machine_.clock().now();
    stop_once_taken_faults_ended();
}

// A transmission takes its faults from the plan as it begins, and they
// come about later: its injected collisions back off for up to 26 ms
// (eight of them) before the OVW planned for its first attempt is raised.
// Until that transmission has ended the faults have not stopped.
void FaultInjector::stop_once_taken_faults_ended()
{
    next_tick_ = 0;
    for (size_t b = 0; b < kBoards; b++) {
        if (machine_.board(b).transmitting_planned_fault()) {
            next_tick_ = machine_.clock().schedule_after(kTakenFaultPoll, [this] { stop_once_taken_faults_ended(); });
            return;
        }
    }
    stopped_at_ = machine_.clock().now();
    if (stopped_) {
        stopped_();
    }
}

void FaultInjector::watch()
{
    if (first_problem_at_ == 0 && !healthy_()) {
        first_problem_at_ = machine_.clock().now();
    }
}

uint64_t FaultInjector::total() const
{
    uint64_t n = 0;
    for (const auto& per_board : injected_) {
        for (uint64_t v : per_board) {
            n += v;
        }
    }
    return n;
}

std::string FaultInjector::recent() const
{
    std::string out;
    for (const std::string& line : recent_) {
        out += line + "\n";
    }
    return out;
}

} // namespace vornix::soak
