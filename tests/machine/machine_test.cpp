/*
 * Takes a whole machine through driver load, adapter initialization and halt, once with a card
 * fitted and once without, and checks that no driver memory stays allocated either way.
 */
#include <gtest/gtest.h>

#include "host/machine/machine.h"

namespace vornix::machine {
namespace {

TEST(Machine, BringsADefaultBoardUpAndHaltsItWithNothingLeft)
{
    Machine m;
    size_t i = m.add_adapter();
    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
    ASSERT_EQ(m.initialize(i), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(m.board(i).stopped());
    EXPECT_FALSE(m.board(i).loopback());
    EXPECT_NE(m.context(i), nullptr);
    m.run_for(10 * hal::kMillisecond);
    EXPECT_TRUE(m.halt(i));
    // Checked after the halt, when everything allocated during initialization must have been given
    // back.
    EXPECT_EQ(m.wrapper().memory().live().size(), 0u);
    EXPECT_EQ(m.problems(), "");
}

TEST(Machine, MissingCardFailsInitializeAndLeavesNothingClaimed)
{
    Machine m;
    AdapterSpec fitting;
    fitting.card_present = false;
    size_t i = m.add_adapter(fitting);
    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
    // The driver itself still loads; only the adapter's initialization fails, with one entry in
    // its error log.
    EXPECT_EQ(m.initialize(i), NDIS_STATUS_FAILURE);
    EXPECT_EQ(m.adapter(i).error_log().count(NDIS_ERROR_CODE_ADAPTER_NOT_FOUND), 1u);
    EXPECT_EQ(m.wrapper().memory().live().size(), 0u);
    EXPECT_EQ(m.wrapper().faults().format(), "");
}

} // namespace
} // namespace vornix::machine
