// The port bus: cycle costs on the clock, mapping, floating ports, the
// trace, the after-access hook, string reads, and the HAL routines on top.
#include <gtest/gtest.h>

#include <vector>

#include "driver/platform/hal.h"
#include "host/hal/port_bus.h"

namespace vornix::hal {
namespace {

// A device that echoes offsets and remembers writes.
struct Echo : PortDevice {
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    uint16_t next_word = 0x1234;
    uint8_t read8(uint32_t offset) override { return static_cast<uint8_t>(0x40 + offset); }
    void write8(uint32_t offset, uint8_t value) override { writes.emplace_back(offset, value); }
    uint16_t read16(uint32_t) override { return next_word++; }
    void write16(uint32_t offset, uint16_t value) override { writes.emplace_back(offset, value); }
    PortInfo describe(uint32_t offset, bool write) const override { return {offset == 0 ? 1 : -1, write ? "W" : "R"}; }
};

struct Bus : ::testing::Test {
    VirtualClock clock;
    PortBus bus{clock};
    Echo echo;
    Bus() { bus.map(0x300, 32, echo); }
};

TEST_F(Bus, EveryAccessCostsItsCycleAndStallsCostTheirLength)
{
    bus.read8(0x300);
    EXPECT_EQ(clock.now(), 750u);
    bus.write16(0x310, 1);
    EXPECT_EQ(clock.now(), 750u + 375u);
    bus.stall(3);
    EXPECT_EQ(clock.now(), 750u + 375u + 3000u);
    bus.set_cycle_costs(1000, 500);
    bus.read16(0x310);
    bus.write8(0x301, 0);
    EXPECT_EQ(clock.now(), 750u + 375u + 3000u + 1500u);
    EXPECT_EQ(bus.access_count(), 4u);
}

TEST_F(Bus, OverlappingRangesAreRefusedAndUnmappedPortsFloat)
{
    Echo other;
    EXPECT_FALSE(bus.map(0x31F, 2, other));
    EXPECT_FALSE(bus.map(0x2F0, 0x11, other));
    EXPECT_TRUE(bus.map(0x320, 32, other));
    EXPECT_EQ(bus.read8(0x2FF), 0xFF);
    EXPECT_EQ(bus.read16(0x340), 0xFFFF);
    bus.write8(0x340, 1);
    EXPECT_TRUE(echo.writes.empty());
    EXPECT_EQ(bus.read8(0x305), 0x45);
    EXPECT_TRUE(bus.unmap(0x300));
    EXPECT_FALSE(bus.is_mapped(0x305));
    EXPECT_EQ(bus.read8(0x305), 0xFF);
    EXPECT_FALSE(bus.unmap(0x300));
}

TEST_F(Bus, TraceRecordsTimeOffsetPageDirectionWidthValueAndMnemonic)
{
    bus.set_trace(true);
    bus.write8(0x300, 0x61);
    bus.read16(0x310);
    ASSERT_EQ(bus.trace().size(), 2u);
    const TraceRecord& w = bus.trace()[0];
    EXPECT_EQ(w.time, 0u);
    EXPECT_EQ(w.port, 0x300u);
    EXPECT_EQ(w.offset, 0u);
    EXPECT_EQ(w.page, 1);
    EXPECT_TRUE(w.write);
    EXPECT_EQ(w.width, 8);
    EXPECT_EQ(w.value, 0x61);
    EXPECT_STREQ(w.mnemonic, "W");
    const TraceRecord& r = bus.trace()[1];
    EXPECT_EQ(r.time, 750u);
    EXPECT_EQ(r.offset, 0x10u);
    EXPECT_EQ(r.page, -1);
    EXPECT_EQ(r.width, 16);
    EXPECT_EQ(r.value, 0x1234);
    EXPECT_NE(format_trace_record(r).find("0x1234"), std::string::npos);
    bus.set_trace(false);
    bus.read8(0x300);
    EXPECT_EQ(bus.trace().size(), 2u);
}

TEST_F(Bus, HookRunsAfterEveryAccessEveryStringElementAndEveryStall)
{
    std::vector<Nanoseconds> calls;
    bus.set_after_access_hook([&] { calls.push_back(clock.now()); });
    uint8_t buffer[3];
    bus.read_string8(0x300, buffer, 3);
    bus.stall(1);
    EXPECT_EQ(calls, (std::vector<Nanoseconds>{750, 1500, 2250, 3250}));
}

// The hook looks after exactly the accesses and stalls that follow a change
// of the watched lines: one in an event that fires inside an access's cycle,
// one between accesses, a touch, a line sampled (every access then).
TEST_F(Bus, WatchedLinesLetTheHookRunAfterEachChangeAndOnlyThen)
{
    InterruptLines lines;
    lines.connect_driven(5);
    std::vector<Nanoseconds> calls;
    bus.set_after_access_hook([&] { calls.push_back(clock.now()); });
    bus.watch_lines(&lines);
    bus.read8(0x300);  // the hook has not looked yet
    bus.read8(0x300);
    bus.stall(1);
    EXPECT_EQ(calls, (std::vector<Nanoseconds>{750}));

    clock.schedule_at(clock.now() + 100, [&] { lines.drive(5, true); });
    bus.write16(0x310, 1);  // the event fires inside this cycle
    bus.write16(0x310, 2);
    clock.schedule_at(clock.now() + 10, [&] { lines.drive(5, false); });
    clock.run_next();  // a change with no access under way
    bus.stall(2);
    bus.read8(0x301);
    lines.touch();
    bus.read8(0x301);
    bus.read8(0x301);
    EXPECT_EQ(calls, (std::vector<Nanoseconds>{750, 2875, 5260, 6760}));

    calls.clear();
    lines.connect(6, [] { return false; });
    bus.read8(0x301);
    bus.stall(1);
    lines.disconnect(6);
    bus.read8(0x301);
    bus.read8(0x301);
    EXPECT_EQ(calls, (std::vector<Nanoseconds>{8260, 9260, 10010}));

    // Watched lines with no hook, or lines no longer watched, make nothing due.
    bus.set_after_access_hook(nullptr);
    lines.drive(5, true);
    EXPECT_FALSE(bus.hook_due());
    bus.watch_lines(nullptr);
    lines.drive(5, false);
    EXPECT_FALSE(bus.hook_due());
}

TEST_F(Bus, StringReadOfWordsFillsAnOddAlignedBufferLittleEndian)
{
    uint8_t buffer[6] = {0xEE, 0, 0, 0, 0, 0xEE};
    bus.read_string16(0x310, buffer + 1, 2);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer[1], 0x34);
    EXPECT_EQ(buffer[2], 0x12);
    EXPECT_EQ(buffer[3], 0x35);
    EXPECT_EQ(buffer[4], 0x12);
    EXPECT_EQ(buffer[5], 0xEE);
}

// A device that takes string reads as runs and says how it was asked.
struct Runs : PortDevice {
    uint8_t next = 0;
    std::vector<uint32_t> runs;  // units asked for, per run
    uint8_t read8(uint32_t) override { return next++; }
    void write8(uint32_t, uint8_t) override {}
    uint16_t read16(uint32_t) override { return 0; }
    void write16(uint32_t, uint16_t) override {}
    uint32_t read_run(uint32_t, uint8_t* bytes, uint32_t count, int width) override
    {
        EXPECT_EQ(width, 8);
        runs.push_back(count);
        for (uint32_t i = 0; i < count; i++) {
            bytes[i] = next++;
        }
        return count;
    }
};

TEST_F(Bus, StringReadRunsStopAtTheNextEventAndWhereTheHookMustLook)
{
    Runs device;
    bus.map(0x340, 1, device);
    std::vector<uint8_t> bytes(10);
    // An event due inside the fourth unit's cycle: three units, the event, the rest.
    Nanoseconds fired = 0;
    clock.schedule_at(3 * 750 + 1, [&] { fired = clock.now(); });
    bus.read_string8(0x340, bytes.data(), 10);
    EXPECT_EQ(device.runs, (std::vector<uint32_t>{4, 6}));
    EXPECT_EQ(fired, 3u * 750u + 1);
    EXPECT_EQ(clock.now(), 10u * 750u);
    EXPECT_EQ(bus.access_count(), 10u);
    EXPECT_EQ(bus.counts().accesses8, 10u);
    EXPECT_EQ(bytes[9], 9);

    // A hook that watches nothing sees every unit: no runs.
    device.runs.clear();
    unsigned hooks = 0;
    bus.set_after_access_hook([&] { hooks++; });
    bus.read_string8(0x340, bytes.data(), 5);
    EXPECT_TRUE(device.runs.empty());
    EXPECT_EQ(hooks, 5u);

    // Watched lines that stay still let a run through; one moved since the
    // hook last looked makes the first unit go alone.
    InterruptLines lines;
    lines.connect_driven(5);
    bus.watch_lines(&lines);
    bus.read8(0x340);
    hooks = 0;
    bus.read_string8(0x340, bytes.data(), 5);
    EXPECT_EQ(device.runs, (std::vector<uint32_t>{5}));
    EXPECT_EQ(hooks, 0u);
    lines.drive(5, true);
    bus.read_string8(0x340, bytes.data(), 5);
    EXPECT_EQ(device.runs, (std::vector<uint32_t>{5, 4}));
    EXPECT_EQ(hooks, 1u);
}

TEST_F(Bus, HalRoutinesReachTheBoundBus)
{
    bind_bus(&bus);
    auto port = [](uint32_t p) { return reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(p)); };
    WRITE_PORT_UCHAR(port(0x301), 0x5A);
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(port(0x310)), 0xBEEF);
    EXPECT_EQ(READ_PORT_UCHAR(port(0x302)), 0x42);
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(port(0x310))), 0x1234);
    UCHAR bytes[2];
    READ_PORT_BUFFER_UCHAR(port(0x303), bytes, 2);
    EXPECT_EQ(bytes[1], 0x43);
    Nanoseconds before = clock.now();
    KeStallExecutionProcessor(500);
    EXPECT_EQ(clock.now() - before, 500u * kMicrosecond);
    bind_bus(nullptr);
    ASSERT_EQ(echo.writes.size(), 2u);
    EXPECT_EQ(echo.writes[1], (std::pair<uint32_t, uint16_t>{0x10, 0xBEEF}));
}

// With no machine bound every HAL routine stops the program with a message.
TEST(BusDeathTest, HalRoutinesWithNoMachineBoundStopTheProgram)
{
    bind_bus(nullptr);
    EXPECT_EQ(bound_bus(), nullptr);
    auto port = [](uint32_t p) { return reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(p)); };
    const char* message = "port access with no machine bound";
    EXPECT_DEATH(WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(port(0x310)), 1), message);
    EXPECT_DEATH(READ_PORT_UCHAR(port(0x300)), message);
    EXPECT_DEATH(KeStallExecutionProcessor(1), message);
    UCHAR bytes[4];
    EXPECT_DEATH(READ_PORT_BUFFER_UCHAR(port(0x300), bytes, 4), message);
}

} // namespace
} // namespace vornix::hal
