// A traffic stream whose adapter is halted under it: the packets the driver
// held come back aborted and every later send is refused at once. The
// endpoint must stop there, not send the rest of a long stream through
// refusal after refusal (which once recursed a frame deep each and ran the
// stack out).
#include <gtest/gtest.h>

#include "host/machine/machine.h"
#include "protocols/traffic_endpoint.h"

namespace vornix::protocols {
namespace {

TEST(TrafficEndpoint, AHaltedAdapterEndsALongStreamAtTheFirstRefusal)
{
    TrafficConfig config;
    config.frames = 1000000;
    config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    config.window = 8;
    TrafficEndpoint endpoint(config);
    machine::Machine m;
    size_t i = m.add_adapter();
    ASSERT_EQ(m.load_driver(), STATUS_SUCCESS);
    ASSERT_EQ(m.initialize(i), NDIS_STATUS_SUCCESS);
    ndis::Binding* b = m.wrapper().bind(m.adapter(i), endpoint);
    ASSERT_NE(b, nullptr);
    endpoint.attach(*b);
    endpoint.start();
    m.run_for(5 * hal::kMillisecond);
    uint64_t before = endpoint.stats().sent;
    ASSERT_TRUE(m.halt(i));
    const TrafficStats& s = endpoint.stats();
    EXPECT_GE(s.completed_failed, 1u);
    EXPECT_LE(s.sent, before + config.window + 1) << "sends go on after the adapter refuses them";
    EXPECT_EQ(s.sent, s.completed_ok + s.completed_failed);
}

} // namespace
} // namespace vornix::protocols
