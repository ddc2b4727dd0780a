// A traffic endpoint sends its next frame from every send completion. When
// completions come inside the send itself (a halted adapter refusing every
// send, a miniport failing every copy), that must not nest one call per
// frame: these runs keep far more frames to send than a small stack could
// hold frames of recursion.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "protocols/exchange.h"

namespace vornix {
namespace {

using protocols::Exchange;
using protocols::ExchangeConfig;

constexpr size_t kSmallStack = 2 << 20;

// Runs `body` on a thread with a 2 MiB stack, so that recursion per frame
// overflows it within a few thousand frames.
void on_small_stack(const std::function<void()>& body)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

void expect_every_send_completed_once(Exchange& x)
{
    for (size_t i = 0; i < 2; i++) {
        const protocols::TrafficStats& s = x.endpoint(i).stats();
        EXPECT_EQ(s.completed_ok + s.completed_failed, s.sent);
        EXPECT_EQ(x.machine().wrapper().sends().outstanding(x.machine().adapter(i)), 0u);
    }
}

// Halting aborts the packets the driver holds; their completions ask for
// more, and a halted adapter refuses at once: the endpoint stops there.
TEST(SendCompletionDepth, HaltWithMillionsOfFramesLeftEndsAtOnce)
{
    on_small_stack([] {
        ExchangeConfig config;
        config.frames = 5'000'000;
        Exchange x(config);
        ASSERT_TRUE(x.ready());
        EXPECT_FALSE(x.run(20 * hal::kMillisecond));
        EXPECT_TRUE(x.machine().halt(0));
        EXPECT_TRUE(x.machine().halt(1));
        expect_every_send_completed_once(x);
        EXPECT_LT(x.endpoint(0).stats().sent, 1000u);
    });
}

// Records how far apart on the stack its send completions ran.
class DepthProbe : public protocols::TrafficEndpoint {
public:
    using TrafficEndpoint::TrafficEndpoint;
    void send_complete(ndis::Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override
    {
        auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        lowest_ = std::min(lowest_, here);
        highest_ = std::max(highest_, here);
        TrafficEndpoint::send_complete(binding, packet, status);
    }
    size_t span() const { return highest_ >= lowest_ ? highest_ - lowest_ : 0; }

private:
    uintptr_t lowest_ = UINTPTR_MAX;
    uintptr_t highest_ = 0;
};

// How far apart on the stack the completions of `frames` sends ran when
// every copy into card memory failed (CRDA never moves): the driver then
// completes each packet with a failure inside the send that handed it over.
size_t completion_span_with_failing_copies(uint64_t frames)
{
    protocols::TrafficConfig config;
    config.frames = frames;
    config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    DepthProbe endpoint(config);  // outlives the machine, which unbinds it
    machine::Machine m;
    size_t i = m.add_adapter();
    EXPECT_EQ(m.load_driver(), STATUS_SUCCESS);
    EXPECT_EQ(m.initialize(i), NDIS_STATUS_SUCCESS);
    ndis::Binding* binding = m.wrapper().bind(m.adapter(i), endpoint);
    EXPECT_NE(binding, nullptr);
    if (binding == nullptr) {
        return 0;
    }
    endpoint.attach(*binding);
    m.board(i).faults().freeze_crda();
    endpoint.start();
    m.run_until_idle(10 * hal::kSecond);
    EXPECT_EQ(endpoint.stats().sent, frames);
    EXPECT_EQ(endpoint.stats().completed_failed, frames);
    EXPECT_TRUE(endpoint.done_sending());
    return endpoint.span();
}

// Each failed copy waits out its bound, so the runs are short; nested once
// per frame, the completions of twice the frames would lie twice as far
// apart.
TEST(SendCompletionDepth, FailureCompletedInsideEverySendLoops)
{
    size_t few = completion_span_with_failing_copies(20);
    size_t more = completion_span_with_failing_copies(40);
    EXPECT_LE(more, few + 1024) << "send completions nest once per frame: " << few << " bytes for 20 frames, "
                                << more << " for 40";
}

} // namespace
} // namespace vornix
