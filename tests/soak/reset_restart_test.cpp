// What the soak found with adapter resets among its faults, cut down to
// the few steps that show it. A reset that dropped the transmit
// bookkeeping but kept the flag saying a transmission is under way let the
// next ring overwrite, met with the transmitter idle, turn that flag into a
// transmission owed; a later overwrite that found a finished transmission
// still unserved then sent that frame a second time, and the transmission
// behind it was never made.
#include <gtest/gtest.h>

#include "driver/lifecycle/adapter.h"
#include "host/board/dp8390.h"
#include "tests/soak/station_pair.h"

namespace vornix::soak {
namespace {

constexpr size_t kLong = 1514;
constexpr size_t kShort = 60;

const ADAPTER& record(StationPair& pair, size_t i)
{
    return *static_cast<const ADAPTER*>(pair.machine().context(i));
}

// Whether the deferred handler of adapter i read an overwrite and a
// finished transmission from ISR at once.
bool read_overwrite_with_transmit_end(machine::Machine& m, size_t i)
{
    const uint16_t both = board::isr::OVW | board::isr::PTX;
    uint32_t isr_port = m.board(i).config().io_base + board::reg::ISR;
    for (const hal::TraceRecord& r : m.bus().trace()) {
        if (!r.write && r.port == isr_port && r.page == 0 && (r.value & both) == both) {
            return true;
        }
    }
    return false;
}

TEST(ResetThenOverwrite, NoFinishedFrameGoesOutAgain)
{
    StationPair pair(/*byte_wide=*/true);
    ASSERT_TRUE(pair.ready());
    machine::Machine& m = pair.machine();

    // A reset while a frame is on the line: its stop lets the frame finish.
    pair.send(0, 0, kLong);
    ASSERT_TRUE(m.board(0).transmitting());
    ASSERT_EQ(m.reset(0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(pair.settle());

    // An overwrite while the transmitter is idle: no transmission can be owed.
    m.board(0).faults().force_overwrite();
    pair.send(1, 100, kShort);
    ASSERT_TRUE(pair.settle());
    EXPECT_EQ(record(pair, 0).ActiveSlot, -1);
    EXPECT_FALSE(record(pair, 0).RestartAfterOverflow) << "a transmission owed with none active";

    // Frame 1 ends on the line while frame 2 is copied in byte mode, and a
    // frame that overwrites the ring follows it: the deferred handler finds
    // the overwrite and the end of frame 1 in one status read.
    m.bus().set_trace(true);
    pair.send(0, 1, kLong);
    m.board(0).faults().force_overwrite();
    pair.send(1, 101, kShort);
    pair.send(0, 2, kLong);
    ASSERT_TRUE(pair.settle());
    ASSERT_TRUE(read_overwrite_with_transmit_end(m, 0)) << "the case did not come about";

    EXPECT_EQ(pair.delivered(1), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(pair.ledger().duplicates(), 0u) << pair.ledger().first_duplicate();
    EXPECT_EQ(m.problems(), "");
}

} // namespace
} // namespace vornix::soak
