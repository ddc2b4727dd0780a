// Send completion tracking: every packet handed to the send handler comes
// back to its protocol exactly once, also across a reset or a halt; none
// reaches an adapter whose halt has begun.
#include "fake_miniport.h"

namespace {

using namespace vornix::ndis;

// The order of the members matters: binding is made by calling bind on protocol with adapter, and
// members are built in the order they are declared, so both must stand above it.
class Sends : public fake::Fixture {
protected:
    Sends() : adapter(start()), binding(protocol.bind(wrapper, adapter)) {}

    // The 60 bytes are split into buffers of 20, 0 and 40, so each packet carries an empty buffer
    // in its middle.
    PNDIS_PACKET packet() { return packets.build(bytes, {20, 0, 40}); }

    MiniportAdapter& adapter;
    fake::Protocol protocol;
    Binding& binding;
    fake::PacketBuilder packets;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(60, 0x5A);
    std::vector<PNDIS_PACKET> held;  // what a holding miniport keeps
};

TEST_F(Sends, CompletionReturnsThePacketAndTheProtocolMaySendAgainFromIt)
{
    PNDIS_PACKET first = packet();
    PNDIS_PACKET second = packet();
    protocol.on_send_complete = [&](Binding& b, PNDIS_PACKET p) {
        // Only the first completion sends again. Without this test, the completion of the second
        // packet would send it once more, and so on without end.
        if (p == first) {
            EXPECT_EQ(b.send(second), NDIS_STATUS_PENDING);
        }
    };

    EXPECT_EQ(binding.send(first), NDIS_STATUS_PENDING);

    using Completion = std::pair<PNDIS_PACKET, NDIS_STATUS>;
    EXPECT_EQ(protocol.completions,
              (std::vector<Completion>{{first, NDIS_STATUS_SUCCESS}, {second, NDIS_STATUS_SUCCESS}}));
    // The fake completes a packet inside its send handler, so the protocol's new send enters that
    // handler again before the first call has returned.
    EXPECT_EQ(wrapper.dispatcher().nested(Handler::Send, Handler::Send), 1u);
    EXPECT_EQ(wrapper.sends().outstanding(adapter), 0u);
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
}

// A send handler that returns anything but PENDING has finished the packet: the status goes to the
// caller and no completion callback follows. Completing the packet and then also returning SUCCESS
// would finish it twice, which is a fault.
TEST_F(Sends, FinalStatusReturnedIsTheCompletion)
{
    miniport.on_send = [](PNDIS_PACKET) { return NDIS_STATUS_RESOURCES; };
    EXPECT_EQ(binding.send(packet()), NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(protocol.completions.empty());
    EXPECT_EQ(wrapper.sends().outstanding(adapter), 0u);

    miniport.on_send = [&](PNDIS_PACKET p) {
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    };
    binding.send(packet());
    EXPECT_EQ(wrapper.faults().count(Finding::CompletedAndReturned), 1u);
}

// A faulty completion stops at the wrapper, so the protocol still sees just one. A packet
// completed earlier is told apart from one that was never sent, and each has its own fault.
TEST_F(Sends, DoubleAndUnknownCompletionsAreFaults)
{
    miniport.on_send = [&](PNDIS_PACKET p) {
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        NdisMSendComplete(miniport.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };
    binding.send(packet());
    EXPECT_EQ(protocol.completions.size(), 1u);
    EXPECT_EQ(wrapper.faults().count(Finding::DoubleCompletion), 1u);

    NdisMSendComplete(miniport.handle, packet(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wrapper.faults().count(Finding::UnknownCompletion), 1u);
    EXPECT_EQ(protocol.completions.size(), 1u);
}

TEST_F(Sends, ResetAbortsWhatTheMiniportStillHolds)
{
    miniport.on_send = [&](PNDIS_PACKET p) {
        held.push_back(p);
        return NDIS_STATUS_PENDING;
    };
    PNDIS_PACKET a = packet();
    PNDIS_PACKET b = packet();
    PNDIS_PACKET c = packet();
    binding.send(a);
    binding.send(b);
    binding.send(c);
    // Only b is completed by the miniport. The reset then aborts a and c, in the order they were
    // sent, so the protocol sees b, a, c.
    NdisMSendComplete(miniport.handle, b, NDIS_STATUS_SUCCESS);

    EXPECT_EQ(wrapper.reset(adapter), NDIS_STATUS_SUCCESS);

    using Completion = std::pair<PNDIS_PACKET, NDIS_STATUS>;
    EXPECT_EQ(protocol.completions, (std::vector<Completion>{{b, NDIS_STATUS_SUCCESS},
                                                              {a, NDIS_STATUS_REQUEST_ABORTED},
                                                              {c, NDIS_STATUS_REQUEST_ABORTED}}));
    EXPECT_EQ(protocol.resets, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
    // A miniport that completes a packet it dropped at the reset completes it twice.
    NdisMSendComplete(miniport.handle, a, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wrapper.faults().count(Finding::DoubleCompletion), 1u);
}

// The miniport never completes the packet, so the halt does it with REQUEST_ABORTED. Unbinding
// leaves the protocol's binding null, so it must not be used after the halt.
TEST_F(Sends, HaltAbortsHeldPacketsThenClosesTheBindings)
{
    miniport.on_send = [&](PNDIS_PACKET p) {
        held.push_back(p);
        return NDIS_STATUS_PENDING;
    };
    binding.send(packet());
    wrapper.halt(adapter);
    ASSERT_EQ(protocol.completions.size(), 1u);
    EXPECT_EQ(protocol.completions[0].second, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(protocol.unbinds, 1);
    EXPECT_EQ(protocol.binding, nullptr);
}

// Work the wrapper runs when the halt handler returns (a protocol's timer
// that fell inside it) may send: the adapter is gone by then.
TEST_F(Sends, NothingReachesTheAdapterOnceItsHaltBegins)
{
    // Starts as SUCCESS, so the FAILURE expected below also proves that the timer's work ran.
    NDIS_STATUS sent = NDIS_STATUS_SUCCESS;
    WorkItem timer{[&] { sent = binding.send(packet()); }};
    miniport.on_halt = [&] { wrapper.queue_work(timer); };
    size_t mark = miniport.log.size();
    wrapper.halt(adapter);
    // The log has "halt" but no "send": the packet was refused before the miniport saw it. The
    // sender gets a plain failure, and it is not counted as a fault.
    EXPECT_EQ(log_since(mark), std::vector<std::string>{"halt"});
    EXPECT_EQ(sent, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(wrapper.faults().empty()) << wrapper.faults().format();
}

} // namespace
