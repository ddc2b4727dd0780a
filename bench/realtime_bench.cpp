// The real-time loop under load: the two-station exchange at full line rate
// with the machine's clock tied to the wall clock. Reported: how late the
// latest event ran after its wall time and how far the clock got ahead of
// the wall (host figures: they depend on the machine and its load), and how
// many times the loop woke.
#include <benchmark/benchmark.h>

#include <chrono>

#include "host/machine/realtime.h"
#include "protocols/exchange.h"

namespace {

using namespace vornix;

void BM_RealTimeExchange(benchmark::State& state)
{
    double late_us = 0, ahead_us = 0, wakeups = 0, virtual_per_wall = 0;
    for (auto _ : state) {
        protocols::ExchangeConfig config;
        config.frames = uint64_t(state.range(0));
        config.byte_wide = state.range(1) != 0;
        protocols::Exchange x(config);
        if (!x.ready()) {
            state.SkipWithError("the adapters did not come up");
            return;
        }
        // With a period: the left adapter reset that often, as vornix host
        // --reset-every does (never inside a handler).
        machine::Machine& m = x.machine();
        hal::Nanoseconds reset_every = hal::Nanoseconds(state.range(2)) * hal::kMillisecond;
        hal::VirtualClock::EventId tick = 0;
        std::function<void()> reset_tick = [&] {
            if (m.wrapper().dispatcher().depth() == 0) {
                m.reset(0);
            }
            tick = m.clock().schedule_after(reset_every, reset_tick);
        };
        if (reset_every > 0) {
            tick = m.clock().schedule_after(reset_every, reset_tick);
        }
        machine::RealTimeLoop loop(x.machine());
        hal::Nanoseconds start = x.machine().clock().now();
        auto wall_start = std::chrono::steady_clock::now();
        // Started from the loop, with the clock already paced: the sends
        // of a start run the machine (events fire inside port accesses).
        m.clock().schedule_after(0, [&x] {
            x.endpoint(0).start();
            x.endpoint(1).start();
        });
        if (!loop.run_until([&] { return x.endpoint(0).done_sending() && x.endpoint(1).done_sending(); },
                            std::chrono::seconds(60))) {
            state.SkipWithError("exchange did not finish");
            return;
        }
        m.clock().cancel(tick);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        late_us = std::max(late_us, double(loop.stats().max_late_ns) / 1000.0);
        ahead_us = std::max(ahead_us, double(loop.stats().max_ahead_ns) / 1000.0);
        wakeups += double(loop.stats().wakeups);
        virtual_per_wall += double(x.machine().clock().now() - start) / hal::kSecond / wall;
    }
    state.counters["max_late_us"] = late_us;
    state.counters["max_ahead_us"] = ahead_us;
    state.counters["wakeups"] = benchmark::Counter(wakeups, benchmark::Counter::kAvgIterations);
    state.counters["virtual_s_per_wall_s"] = benchmark::Counter(virtual_per_wall, benchmark::Counter::kAvgIterations);
}

// Frames each way; 8-bit boards; a reset every N ms (0: none).
BENCHMARK(BM_RealTimeExchange)
    ->ArgNames({"frames", "byte_wide", "reset_ms"})
    ->Args({500, 0, 0})
    ->Args({500, 1, 0})
    ->Args({500, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
