// The interrupt object: an ISR preempts whatever handler runs, at the port
// access that raised the line; it is shut out while a synchronised routine
// runs; the deferred handler and then the enable handler run once the
// wrapper has control again. Work queued for the wrapper's level runs in
// turn with the deferred handlers.
#include "fake_miniport.h"

namespace {

using namespace vornix::ndis;

using Log = std::vector<std::string>;

class Interrupts : public fake::Fixture {
protected:
    Interrupts() : adapter(start()) { mark = miniport.log.size(); }

    NDIS_STATUS send_one()
    {
        std::vector<uint8_t> bytes(60, 0xAB);
        return protocol.binding->send(packets.build(bytes, {60}));
    }

    MiniportAdapter& adapter;
    fake::Protocol protocol;
    fake::PacketBuilder packets;
    size_t mark = 0;
};

TEST_F(Interrupts, IsrRunsBetweenTwoPortAccessesOfAHandler)
{
    protocol.bind(wrapper, adapter);
    miniport.on_send = [&](PNDIS_PACKET p) {
        fake::write_port(fake::kTrigger, fake::kEvent);  // the device raises its line
        miniport.log.push_back("second access");
        fake::read_port(fake::kStatus);
        miniport.log.push_back("send returns");
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };

    send_one();

    EXPECT_EQ(log_since(mark), (Log{"send", "isr", "second access", "send returns", "dpc", "enable"}));
    EXPECT_EQ(wrapper.dispatcher().nested(Handler::Send, Handler::Isr), 1u);
    EXPECT_EQ(wrapper.dispatcher().nested(Handler::Send, Handler::HandleInterrupt), 0u);
    EXPECT_EQ(wrapper.interrupts().stats().deferred_runs, 1u);
    EXPECT_EQ(wrapper.interrupts().stats().enable_runs, 1u);
}

TEST_F(Interrupts, SynchronisedRoutineShutsTheIsrOutUntilItReturns)
{
    protocol.bind(wrapper, adapter);
    static Log* log = nullptr;
    log = &miniport.log;
    BOOLEAN result = FALSE;
    miniport.on_send = [&](PNDIS_PACKET p) {
        result = NdisMSynchronizeWithInterrupt(
            &miniport.interrupt,
            reinterpret_cast<PVOID>(+[](PVOID) -> BOOLEAN {
                fake::write_port(fake::kTrigger, fake::kEvent);
                fake::read_port(fake::kStatus);
                log->push_back("routine ends");
                return TRUE;
            }),
            nullptr);
        miniport.log.push_back("synchronize returned");
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };

    send_one();

    EXPECT_EQ(log_since(mark), (Log{"send", "routine ends", "isr", "synchronize returned", "dpc", "enable"}));
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(wrapper.dispatcher().nested(Handler::Synchronized, Handler::Isr), 0u);
    EXPECT_EQ(wrapper.interrupts().stats().held_off, 1u);
}

TEST_F(Interrupts, IdleMachineTakesTheInterruptWhenItDelivers)
{
    std::vector<unsigned> checked;
    wrapper.set_pre_isr_check([&](unsigned line) {
        checked.push_back(line);
        miniport.log.push_back("check");
    });
    device.status |= fake::kEvent;
    EXPECT_EQ(log_since(mark), Log{});

    wrapper.deliver();

    EXPECT_EQ(log_since(mark), (Log{"check", "isr", "dpc", "enable"}));
    EXPECT_EQ(checked, std::vector<unsigned>{fake::kLine});
}

TEST_F(Interrupts, LatchedLineIsTakenOncePerRise)
{
    protocol.bind(wrapper, adapter);
    miniport.isr_masks = false;  // the line stays raised after the ISR
    miniport.on_send = [&](PNDIS_PACKET p) {
        fake::write_port(fake::kTrigger, fake::kEvent);
        for (int i = 0; i < 5; i++) {
            fake::read_port(fake::kStatus);
        }
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };

    send_one();
    send_one();

    // The deferred handler clears the status, so the second send raises it anew.
    EXPECT_EQ(wrapper.interrupts().stats().isr_runs, 2u);
    EXPECT_EQ(log_since(mark), (Log{"send", "isr", "dpc", "enable", "send", "isr", "dpc", "enable"}));
}

TEST_F(Interrupts, NothingIsTakenOnceTheInterruptIsDisconnected)
{
    wrapper.halt(adapter);
    device.mask = fake::kEvent;
    device.status = fake::kEvent;
    wrapper.deliver();
    EXPECT_EQ(log_since(mark), Log{"halt"});
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
}

// Where the send handler queues the work, against the interrupt it raises.
struct WorkCase {
    const char* name;
    bool work_first;
    Log expected;
};

class WorkInTurn : public Interrupts, public testing::WithParamInterface<WorkCase> {};

TEST_P(WorkInTurn, RunsInQueueOrderWithTheDeferredHandlerOnceTheSendReturns)
{
    protocol.bind(wrapper, adapter);
    size_t depth_at_run = 99;
    WorkItem work{[&] {
        depth_at_run = wrapper.dispatcher().depth();
        miniport.log.push_back("work");
    }};
    miniport.on_send = [&](PNDIS_PACKET p) {
        if (GetParam().work_first) {
            EXPECT_TRUE(wrapper.queue_work(work));
        }
        fake::write_port(fake::kTrigger, fake::kEvent);
        if (!GetParam().work_first) {
            EXPECT_TRUE(wrapper.queue_work(work));
        }
        EXPECT_FALSE(wrapper.queue_work(work));  // queued once only
        miniport.log.push_back("send returns");
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };

    send_one();  // from outside: nothing else brings the wrapper back

    EXPECT_EQ(log_since(mark), GetParam().expected);
    EXPECT_EQ(depth_at_run, 0u);
    EXPECT_FALSE(work.queued());
    EXPECT_EQ(wrapper.interrupts().stats().work_runs, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Order, WorkInTurn,
    testing::Values(WorkCase{"WorkFirst", true, {"send", "isr", "send returns", "work", "dpc", "enable"}},
                    WorkCase{"InterruptFirst", false, {"send", "isr", "send returns", "dpc", "enable", "work"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interrupts, WorkQueuedByTheDeferredHandlerRunsAfterItsEnableAndACancelledItemNever)
{
    WorkItem work{[&] { miniport.log.push_back("work"); }};
    WorkItem cancelled{[&] { miniport.log.push_back("cancelled"); }};
    miniport.on_deferred = [&] {
        wrapper.queue_work(work);
        wrapper.queue_work(cancelled);
        EXPECT_TRUE(cancelled.cancel());
    };
    device.status |= fake::kEvent;
    {
        WorkItem gone{[&] { miniport.log.push_back("gone"); }};
        wrapper.queue_work(gone);  // from outside, nothing running: waits for the wrapper's turn
        EXPECT_EQ(log_since(mark), Log{});
    }  // and leaves the queue with its owner

    wrapper.deliver();

    EXPECT_EQ(log_since(mark), (Log{"isr", "dpc", "enable", "work"}));
    EXPECT_FALSE(cancelled.cancel());
}

// A reset that runs while the ISR's deferred handler waits in the queue
// unmasks the card (as the driver's card setup does, after clearing its
// status): the deferred handler must still find it masked, or an
// interrupt could cut into it.
TEST_F(Interrupts, DeferredHandlerQueuedAcrossAResetFindsTheCardMaskedAgain)
{
    protocol.bind(wrapper, adapter);
    miniport.on_reset = [] {
        fake::write_port(fake::kStatus, 0xFF);
        fake::write_port(fake::kMask, fake::kEvent);
    };
    int mask_in_deferred = -1;
    miniport.on_deferred = [&] { mask_in_deferred = device.mask; };
    WorkItem reset{[&] { protocol.binding->reset(); }};
    miniport.on_send = [&](PNDIS_PACKET p) {
        wrapper.queue_work(reset);                        // queued before the interrupt
        fake::write_port(fake::kTrigger, fake::kEvent);  // the ISR masks and queues its handler
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };

    send_one();

    EXPECT_EQ(log_since(mark), (Log{"send", "isr", "reset", "disable", "dpc", "enable"}));
    EXPECT_EQ(mask_in_deferred, 0);
    EXPECT_EQ(device.mask, fake::kEvent);
    EXPECT_EQ(wrapper.interrupts().stats().masked_again, 1u);
}

} // namespace
