// Benchmarks of the whole stack. The figures that matter are virtual-time
// ones, deterministic for a given build: line utilisation, frames per
// virtual second, port accesses per frame. Host speed is reported as
// simulated seconds per real second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "host/machine/machine.h"
#include "protocols/exchange.h"

namespace {

using namespace vornix;

void exchange(benchmark::State& state, bool byte_wide, size_t min_length, size_t max_length)
{
    double virtual_seconds = 0, frames = 0, accesses = 0, busy = 0;
    for (auto _ : state) {
        protocols::ExchangeConfig config;
        config.frames = uint64_t(state.range(0));
        config.byte_wide = byte_wide;
        config.min_length = min_length;
        config.max_length = max_length;
        protocols::Exchange x(config);
        hal::Nanoseconds start = x.machine().clock().now();
        uint64_t accesses_start = x.machine().bus().access_count();
        if (!x.ready() || !x.run(3600 * hal::kSecond)) {
            state.SkipWithError("exchange did not finish");
            return;
        }
        virtual_seconds += double(x.machine().clock().now() - start) / hal::kSecond;
        frames += double(x.endpoint(0).stats().verified + x.endpoint(1).stats().verified);
        accesses += double(x.machine().bus().access_count() - accesses_start);
        busy += double(x.machine().segment().stats().busy_ns) / hal::kSecond;
    }
    state.counters["line_utilisation"] = busy / virtual_seconds;
    state.counters["frames_per_virtual_s"] = frames / virtual_seconds;
    state.counters["port_accesses_per_frame"] = accesses / frames;
    state.counters["virtual_s_per_real_s"] =
        benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
}

void BM_ExchangeWordMode(benchmark::State& s) { exchange(s, false, 60, 1514); }
void BM_ExchangeByteMode(benchmark::State& s) { exchange(s, true, 60, 1514); }
void BM_ExchangeMinimumFrames(benchmark::State& s) { exchange(s, false, 60, 60); }
void BM_ExchangeMaximumFrames(benchmark::State& s) { exchange(s, false, 1514, 1514); }

BENCHMARK(BM_ExchangeWordMode)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeByteMode)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeMinimumFrames)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeMaximumFrames)->Arg(1000)->Unit(benchmark::kMillisecond);

// Byte-wide boards with frames of one size: the copy into card memory is
// slower than the wire, so each transmit step finds the next completion
// already there and the sending adapter's deferred handler keeps serving its
// own stream while the protocol refills from every completion; the other
// adapter waits and its ring overflows. The fraction delivered each way
// shows how lopsided that makes the exchange.
void BM_ByteModeEqualSizes(benchmark::State& state)
{
    double delivered[2] = {0, 0};
    uint64_t frames = uint64_t(state.range(0));
    for (auto _ : state) {
        protocols::ExchangeConfig config;
        config.frames = frames;
        config.byte_wide = true;
        config.min_length = config.max_length = 400;
        config.window = 4;
        protocols::Exchange x(config);
        if (!x.ready() || !x.run(60 * hal::kSecond)) {
            state.SkipWithError("exchange did not finish");
            return;
        }
        for (size_t i = 0; i < 2; i++) {
            delivered[i] += double(x.endpoint(1 - i).stats().verified) / double(frames);
        }
    }
    state.counters["delivered_left_to_right"] = benchmark::Counter(delivered[0], benchmark::Counter::kAvgIterations);
    state.counters["delivered_right_to_left"] = benchmark::Counter(delivered[1], benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ByteModeEqualSizes)->Arg(300)->Unit(benchmark::kMillisecond);

// Driver entry and one adapter's bring-up, memory test included.
void BM_BringUp(benchmark::State& state)
{
    double accesses = 0, virtual_ms = 0;
    for (auto _ : state) {
        machine::Machine m;
        size_t i = m.add_adapter();
        m.load_driver();
        if (m.initialize(i) != NDIS_STATUS_SUCCESS) {
            state.SkipWithError("bring-up failed");
            return;
        }
        accesses += double(m.bus().access_count());
        virtual_ms += double(m.clock().now()) / hal::kMillisecond;
    }
    state.counters["port_accesses"] = benchmark::Counter(accesses, benchmark::Counter::kAvgIterations);
    state.counters["virtual_ms"] = benchmark::Counter(virtual_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BringUp)->Unit(benchmark::kMillisecond);

} // namespace
