#include "tests/soak/soak_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>

namespace vornix::soak {

namespace {

constexpr size_t kMinFrame = 60;
constexpr size_t kMaxFrame = 1514;
constexpr size_t kMaxWindow = 12;
constexpr hal::Nanoseconds kWatchdogGrace = hal::kSecond;
// Rough costs of one byte of frame, for the time limit: a byte-wide copy
// into card memory (access and pause), a byte-wide copy out, and the wire.
constexpr double kByteWideDownNs = 1750, kByteWideUpNs = 750;
constexpr double kWordWideDownNs = 690, kWordWideUpNs = 190;
constexpr double kWireNsPerByte = 800, kWireOverheadBytes = 24;
// What a period processor's code costs one frame beyond the port accesses
// (interrupt path, handlers, the driver's own code, the protocols), counted
// in the time of one of the driver's basic blocks on that processor, and
// what it costs per byte of frame. Measured in runs without faults (seeds
// 1-6, 60 and 1514 bytes, window 1 and 12): 520-610 blocks a frame, and 2.3-3.2
// a byte on word-wide boards, 4.4-5.4 on byte-wide ones, on the 486DX-33 and
// the Pentium-90 (whose cheaper blocks make the port instructions weigh
// more). Rounded up.
constexpr double kCodeBlocksPerFrame = 700;
constexpr double kByteWideCodeBlocksPerByte = 6, kWordWideCodeBlocksPerByte = 3.5;
// The limit leaves this much room over the estimate, and this much more for
// what faults cost (recoveries, resets and their stalls).
constexpr double kLimitFactor = 4;
constexpr hal::Nanoseconds kLimitFloor = 5 * hal::kSecond;
// A ring smaller than this many pages holds fewer than eight maximum frames.
constexpr uint32_t kSmallRingPages = 48;
constexpr uint32_t kTransmitPages = 12;
// Far beyond any run's length, and far from the clock's end.
constexpr hal::Nanoseconds kLongestGap = 1'000'000 * hal::kSecond;

// A gap of the injector's at the run's fault rate; one too long to come
// in any run stays one the clock can hold.
hal::Nanoseconds scaled_gap(hal::Nanoseconds gap, double rate)
{
    return hal::Nanoseconds(std::min(double(gap) / rate, double(kLongestGap)));
}

template <class T>
T draw(std::mt19937& rng, T lo, T hi)
{
    return std::uniform_int_distribution<T>(lo, hi)(rng);
}

} // namespace

const char* frame_sizes_name(FrameSizes sizes)
{
    switch (sizes) {
    case FrameSizes::Range: return "range";
    case FrameSizes::Shortest: return "60";
    case FrameSizes::Longest: return "1514";
    case FrameSizes::Mixed: return "mixed";
    }
    return "?";
}

SoakConfig SoakConfig::drawn(uint32_t seed, uint64_t frames)
{
    std::mt19937 rng(seed ^ 0x50A4u);
    SoakConfig c;
    c.seed = seed;
    c.frames = frames;
    c.boards = {draw_fitting(rng), draw_fitting(rng)};
    static const FrameSizes kSizes[] = {FrameSizes::Range, FrameSizes::Range, FrameSizes::Range,
                                        FrameSizes::Shortest, FrameSizes::Longest, FrameSizes::Mixed};
    c.sizes = kSizes[draw<size_t>(rng, 0, std::size(kSizes) - 1)];
    c.window = draw<size_t>(rng, 1, kMaxWindow);
    static const double kRates[] = {0.0, 0.25, 1.0, 1.0, 2.0};
    c.fault_rate = kRates[draw<size_t>(rng, 0, std::size(kRates) - 1)];
    return c;
}

const cpu::Profile& drawn_processor(uint32_t seed)
{
    std::mt19937 rng(seed ^ 0xC9A1u);
    const std::vector<cpu::Profile>& all = cpu::profiles();
    return all[draw<size_t>(rng, 0, all.size() - 1)];
}

protocols::ExchangeConfig SoakRun::draw_exchange() const
{
    std::mt19937 rng(config_.seed);
    protocols::ExchangeConfig x;
    x.frames = config_.frames;
    switch (config_.sizes) {
    case FrameSizes::Range:
        x.min_length = draw<size_t>(rng, kMinFrame, kMaxFrame);
        x.max_length = draw<size_t>(rng, x.min_length, kMaxFrame);
        break;
    case FrameSizes::Shortest: x.min_length = x.max_length = kMinFrame; break;
    case FrameSizes::Longest: x.min_length = x.max_length = kMaxFrame; break;
    case FrameSizes::Mixed:
        x.min_length = kMinFrame;
        x.max_length = kMaxFrame;
        break;
    }
    x.window = config_.window != 0 ? config_.window : draw<size_t>(rng, 1, kMaxWindow);
    x.random_chains = true;
    for (size_t i = draw<size_t>(rng, 0, 3); i > 0; i--) {
        x.transfer_shape.push_back(draw<UINT>(rng, 0, 120));
    }
    x.seed = config_.seed * 7919u;
    x.processor = config_.processor;
    std::array<BoardFitting, 2> boards = config_.boards;
    x.fit = [boards](size_t i, machine::AdapterSpec& fitting) { boards[i].fit(i, fitting); };
    x.configure = [boards](size_t i, ndis::ConfigStore& keywords) { boards[i].configure(i, keywords); };
    return x;
}

// One basic block of the driver on the run's processor, in nanoseconds; 0
// on the ideal one.
double SoakRun::block_ns() const
{
    const cpu::Profile& p = config_.processor ? *config_.processor : cpu::ideal_profile();
    return double(p.driver_block) / 100 * double(p.period_fs) / 1e6;
}

// Both directions share one processor, which runs the copies and the code
// one after the other; they, not the wire, are what a byte-wide board or a
// slow processor waits for.
hal::Nanoseconds SoakRun::expected_length() const
{
    double mean = double(exchange_config_.min_length + exchange_config_.max_length) / 2;
    bool byte_wide = !config_.boards[0].slot_16bit || !config_.boards[1].slot_16bit;
    double copies = 2 * mean * (byte_wide ? kByteWideDownNs + kByteWideUpNs : kWordWideDownNs + kWordWideUpNs);
    double code_blocks = kCodeBlocksPerFrame + mean * (byte_wide ? kByteWideCodeBlocksPerByte : kWordWideCodeBlocksPerByte);
    copies += 2 * code_blocks * block_ns();
    double wire = 2 * (mean + kWireOverheadBytes) * kWireNsPerByte;
    return hal::Nanoseconds(double(config_.frames) * std::max(copies, wire));
}

bool SoakRun::small_ring(size_t i) const
{
    return config_.boards[i].memory.region.size / 256 - kTransmitPages < kSmallRingPages;
}

SoakRun::SoakRun(SoakConfig config) : config_(config), exchange_config_(draw_exchange())
{
    config_.injector.seed = config_.seed;
    if (config_.fault_rate > 0) {
        config_.injector.min_gap = scaled_gap(config_.injector.min_gap, config_.fault_rate);
        config_.injector.max_gap = scaled_gap(config_.injector.max_gap, config_.fault_rate);
    }
    limit_ = config_.limit != 0
                 ? config_.limit
                 : kLimitFloor + hal::Nanoseconds(kLimitFactor * double(expected_length()));
    stall_ = std::min(config_.stall, limit_ / 2);
    exchange_ = std::make_unique<protocols::Exchange>(exchange_config_);
    ledger_ = std::make_unique<WireLedger>(machine().segment());
    ready_ = exchange_->ready();
    injector_ = std::make_unique<FaultInjector>(machine(), config_.injector);
    frames_ = std::make_unique<FrameLedger>(machine(), [this](size_t i) { return injector_->resets_done(i); });
    for (size_t i = 0; i < audits_.size(); i++) {
        audits_[i] = std::make_unique<DeliveryAudit>(*ledger_);
        audits_[i]->report_to(frames_.get());
        ready_ = ready_ && audits_[i]->attach(machine(), i);
    }
}

// Events of a run that hung are still on the clock when the machine goes.
SoakRun::~SoakRun()
{
    if (exchange_) {
        machine().clock().cancel(settle_event_);
        machine().clock().cancel(watchdog_);
    }
}

// The machine's loop sees its time limit only between events, and under
// load everything runs nested in the wrapper's deferred work; a handler
// that never returns would spin there for ever. Its port accesses still
// move the clock, so this event ends such a run, loudly.
void SoakRun::arm_watchdog(hal::Nanoseconds at)
{
    watchdog_ = machine().clock().schedule_at(at, [this] {
        std::fprintf(stderr, "soak hang: %s still running after %llu s of virtual time; last faults:\n%s",
                     describe().c_str(), (unsigned long long)(limit_ / hal::kSecond),
                     injector_->recent().c_str());
        std::abort();
    });
}

bool SoakRun::run()
{
    if (!ready_) {
        return false;
    }
    hal::Nanoseconds begin = begin_ = machine().clock().now();
    arm_watchdog(begin + limit_ + kWatchdogGrace);
    // The faults start first: the first sends already run the exchange
    // for a while, each completion sending the next packet. With no
    // faults the whole run is the clean tail.
    if (config_.fault_rate > 0) {
        last_moved_at_ = begin;
        injector_->start([this] { return handed_over() || stalled_under_faults(); }, [this] { schedule_settle(); },
                         [this] { return healthy(); });
    } else {
        schedule_settle();
    }
    exchange_->endpoint(0).start();
    exchange_->endpoint(1).start();
    bool finished = machine().run_until([this] { return done_sending(); }, limit_);
    machine().clock().cancel(watchdog_);
    finished = finished && machine().run_until_idle(hal::kSecond);
    frames_->finish();
    elapsed_ = machine().clock().now() - begin;
    return finished;
}

bool SoakRun::handed_over() const
{
    uint64_t share = uint64_t(config_.fault_share * double(config_.frames));
    return exchange_->endpoint(0).stats().sent >= share && exchange_->endpoint(1).stats().sent >= share;
}

bool SoakRun::stalled_under_faults()
{
    hal::Nanoseconds now = machine().clock().now();
    uint64_t delivered = exchange_->endpoint(0).stats().verified + exchange_->endpoint(1).stats().verified;
    if (delivered != last_delivered_) {
        last_delivered_ = delivered;
        last_moved_at_ = now;
    } else if (now - last_moved_at_ >= stall_) {
        stalled_ = true;
        stalled_at_ = now - begin_;
    }
    return stalled_;
}

std::string SoakRun::stall_note() const
{
    if (!stalled_) {
        return "";
    }
    char text[400];
    std::snprintf(text, sizeof text,
                  "stalled under the faults: no frame delivered for %.1f s while faults came every %.3g-%.3g us, "
                  "faster than the recoveries they call for end (a reset alone takes %.1f ms); faults stopped at "
                  "%.3f s, %llu frames delivered by then",
                  double(stall_) / double(hal::kSecond),
                  double(config_.injector.min_gap) / double(hal::kMicrosecond),
                  double(config_.injector.max_gap) / double(hal::kMicrosecond),
                  double(kResetTakes) / double(hal::kMillisecond), double(stalled_at_) / double(hal::kSecond),
                  (unsigned long long)last_delivered_);
    return text;
}

bool SoakRun::done_sending() const
{
    return exchange_->endpoint(0).done_sending() && exchange_->endpoint(1).done_sending();
}

void SoakRun::schedule_settle()
{
    settle_event_ = machine().clock().schedule_after(config_.settle, [this] {
        at_settle_ = {exchange_->endpoint(0).stats(), exchange_->endpoint(1).stats()};
        frames_->mark();
        settled_ = true;
    });
}

bool SoakRun::healthy()
{
    bool ok = ledger_->duplicates() == 0 && machine().wrapper().faults().empty();
    for (size_t i = 0; i < 2; i++) {
        const protocols::TrafficStats& s = exchange_->endpoint(i).stats();
        ok = ok && machine().board(i).rules().clean() && s.corrupt == 0 && s.out_of_order == 0 &&
             audits_[i]->findings().wrong_length == 0 && audits_[i]->findings().never_sent == 0 &&
             frames_->fates(i).dropped_unexplained == 0 && frames_->fates(i).unclassified == 0;
    }
    return ok;
}

std::string SoakRun::describe() const
{
    std::string shape;
    for (UINT s : exchange_config_.transfer_shape) {
        shape += (shape.empty() ? "" : ",") + std::to_string(s);
    }
    char rate[16];
    std::snprintf(rate, sizeof rate, "%g", config_.fault_rate);
    return "seed " + std::to_string(config_.seed) + ", boards " + config_.boards[0].describe() + " + " +
           config_.boards[1].describe() + ", frames " + std::to_string(exchange_config_.min_length) + "-" +
           std::to_string(exchange_config_.max_length) + " bytes (" + frame_sizes_name(config_.sizes) +
           "), window " + std::to_string(exchange_config_.window) + ", faults x" + rate + ", transfer shape {" +
           shape + "}, processor " + (config_.processor ? config_.processor->name : cpu::ideal_profile().name);
}

} // namespace vornix::soak
