#include "tests/soak/soak_run.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace vornix::soak {

namespace {

constexpr size_t kMinFrame = 60;
constexpr size_t kMaxFrame = 1514;
constexpr size_t kWordModeSpread = 200;
constexpr size_t kByteModeSpread = 900;
constexpr hal::Nanoseconds kWatchdogGrace = hal::kSecond;

template <class T>
T draw(std::mt19937& rng, T lo, T hi)
{
    return std::uniform_int_distribution<T>(lo, hi)(rng);
}

} // namespace

protocols::ExchangeConfig SoakRun::draw_exchange() const
{
    std::mt19937 rng(config_.seed);
    protocols::ExchangeConfig x;
    x.frames = config_.frames;
    x.byte_wide = config_.byte_wide;
    x.min_length = draw<size_t>(rng, kMinFrame, 300);
    size_t spread = config_.byte_wide ? kByteModeSpread : kWordModeSpread;
    x.max_length = draw<size_t>(rng, x.min_length + spread, kMaxFrame);
    x.window = draw<size_t>(rng, 1, 12);
    x.random_chains = true;
    for (size_t i = draw<size_t>(rng, 0, 3); i > 0; i--) {
        x.transfer_shape.push_back(draw<UINT>(rng, 0, 120));
    }
    x.seed = config_.seed * 7919u;
    return x;
}

SoakRun::SoakRun(SoakConfig config) : config_(config), exchange_config_(draw_exchange())
{
    config_.injector.seed = config_.seed;
    exchange_ = std::make_unique<protocols::Exchange>(exchange_config_);
    ledger_ = std::make_unique<WireLedger>(machine().segment());
    ready_ = exchange_->ready();
    for (size_t i = 0; i < audits_.size(); i++) {
        audits_[i] = std::make_unique<DeliveryAudit>(*ledger_);
        ready_ = ready_ && audits_[i]->attach(machine(), i);
    }
    injector_ = std::make_unique<FaultInjector>(machine(), config_.injector);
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
                     describe().c_str(), (unsigned long long)(config_.limit / hal::kSecond),
                     injector_->recent().c_str());
        std::abort();
    });
}

bool SoakRun::run()
{
    if (!ready_) {
        return false;
    }
    hal::Nanoseconds begin = machine().clock().now();
    arm_watchdog(begin + config_.limit + kWatchdogGrace);
    // The faults start first: the first sends already run the exchange
    // for a while, each completion sending the next packet.
    injector_->start([this] { return handed_over(); }, [this] { schedule_settle(); }, [this] { return healthy(); });
    exchange_->endpoint(0).start();
    exchange_->endpoint(1).start();
    bool finished = machine().run_until([this] { return done_sending(); }, config_.limit);
    machine().clock().cancel(watchdog_);
    finished = finished && machine().run_until_idle(hal::kSecond);
    elapsed_ = machine().clock().now() - begin;
    return finished;
}

bool SoakRun::handed_over() const
{
    uint64_t share = uint64_t(config_.fault_share * double(config_.frames));
    return exchange_->endpoint(0).stats().sent >= share && exchange_->endpoint(1).stats().sent >= share;
}

bool SoakRun::done_sending() const
{
    return exchange_->endpoint(0).done_sending() && exchange_->endpoint(1).done_sending();
}

void SoakRun::schedule_settle()
{
    settle_event_ = machine().clock().schedule_after(config_.settle, [this] {
        at_settle_ = {exchange_->endpoint(0).stats(), exchange_->endpoint(1).stats()};
        settled_ = true;
    });
}

bool SoakRun::healthy()
{
    bool ok = ledger_->duplicates() == 0 && machine().wrapper().faults().empty();
    for (size_t i = 0; i < 2; i++) {
        const protocols::TrafficStats& s = exchange_->endpoint(i).stats();
        ok = ok && machine().board(i).rules().clean() && s.corrupt == 0 && s.out_of_order == 0 &&
             audits_[i]->findings().wrong_length == 0 && audits_[i]->findings().never_sent == 0;
    }
    return ok;
}

std::string SoakRun::describe() const
{
    std::string shape;
    for (UINT s : exchange_config_.transfer_shape) {
        shape += (shape.empty() ? "" : ",") + std::to_string(s);
    }
    return "seed " + std::to_string(config_.seed) + (config_.byte_wide ? ", byte mode" : ", word mode") +
           ", frames " + std::to_string(exchange_config_.min_length) + "-" +
           std::to_string(exchange_config_.max_length) + " bytes, window " + std::to_string(exchange_config_.window) +
           ", transfer shape {" + shape + "}";
}

} // namespace vornix::soak
