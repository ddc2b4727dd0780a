// A port access on each of the board's two paths, through the bus as the
// HAL routines make it: a word of a remote write on the data port's fast
// path, and register accesses on the full path (the decode inside an
// Entry, then the settle). Host nanoseconds per access; the ratio of the
// two is what the fast path buys.
#include <benchmark/benchmark.h>

#include "host/board/board.h"
#include "host/hal/port_bus.h"

namespace {

using namespace vornix;
namespace reg = board::reg;

constexpr uint32_t kBase = 0x300;
constexpr uint16_t kRingStart = 0x4C00;
constexpr uint32_t kWordsPerTransfer = 1024;

// One 16-bit board on a bus, started on a ring with word-wide transfers.
struct Rig {
    hal::VirtualClock clock;
    hal::PortBus bus{clock};
    board::Board board{clock, board::BoardConfig{}};

    Rig()
    {
        bus.map(kBase, reg::PORT_COUNT, board);
        for (auto [offset, value] : {std::pair{reg::CR, 0x21}, {reg::DCR, 0x49}, {reg::RCR, 0x00}, {reg::TCR, 0x02},
                                     {reg::PSTART, 0x4C}, {reg::PSTOP, 0x80}, {reg::BNRY, 0x4C}, {reg::ISR, 0xFF},
                                     {reg::IMR, 0x00}, {reg::CR, 0x22}}) {
            write(offset, static_cast<uint8_t>(value));
        }
    }
    void write(uint32_t offset, uint8_t value) { bus.write8(kBase + offset, value); }
    void start_remote_write(uint16_t address, uint16_t count)
    {
        write(reg::RSAR0, static_cast<uint8_t>(address));
        write(reg::RSAR1, static_cast<uint8_t>(address >> 8));
        write(reg::RBCR0, static_cast<uint8_t>(count));
        write(reg::RBCR1, static_cast<uint8_t>(count >> 8));
        write(reg::CR, 0x12);
    }
};

// Each transfer's first and last words take the full path; the rest, the
// words counted, the fast one.
void BM_DataPortWordFastPath(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state) {
        rig.start_remote_write(kRingStart, 2 * (kWordsPerTransfer + 2));
        rig.bus.write16(kBase + reg::DATA, 0);
        for (uint32_t i = 0; i < kWordsPerTransfer; i++) {
            rig.bus.write16(kBase + reg::DATA, static_cast<uint16_t>(i));
        }
        rig.bus.write16(kBase + reg::DATA, 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWordsPerTransfer);
}

// ISR read and acknowledged, IMR written: the register accesses of an
// interrupt's service, each on the full path.
void BM_RegisterAccessFullPath(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWordsPerTransfer / 4; i++) {
            benchmark::DoNotOptimize(rig.bus.read8(kBase + reg::ISR));
            rig.write(reg::ISR, 0xFF);
            rig.write(reg::IMR, 0x00);
            rig.write(reg::IMR, 0x1B);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWordsPerTransfer);
}

BENCHMARK(BM_DataPortWordFastPath);
BENCHMARK(BM_RegisterAccessFullPath);

} // namespace
