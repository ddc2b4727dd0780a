// Placement of packets into the twelve transmit slots: where a packet goes
// for a given slot state, when it waits in the queue, what is refused, and
// how a copy that the card never starts is reported.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

// Slot numbers run from 0 to 11, so -1 can stand in the same field as a slot and mean that the
// packet was not placed.
constexpr int kQueued = -1;

// One row of the placement table. The first five values are written straight into the adapter
// record, so a row can start from a state that would otherwise take several sends to reach, and
// the rest is what one send must leave behind.
struct SlotCase {
    const char* name;
    UINT fill;
    UINT send;
    LONG active;
    std::vector<UINT> full;  // slots already holding packets
    size_t length;
    int placed;              // slot, or kQueued
    // FillSlot can move even when the packet is only queued: with 600 bytes at slot 10 and slot 2
    // active, it goes to 0 and the packet waits there.
    UINT fill_after;
    UINT send_after;
    LONG active_after;
};

// Both ends are included, so run(3, 11) gives nine slots; a first above last gives none.
std::vector<UINT> run(UINT first, UINT last)
{
    std::vector<UINT> v;
    for (UINT s = first; s <= last; s++) {
        v.push_back(s);
    }
    return v;
}

TEST(TransmitSlots, PlacementByFillSendAndActiveSlot)
{
    // Slots 3 to 11 and then 0 are taken, which leaves only 1 and 2 free, one fewer than a
    // 600-byte packet needs.
    std::vector<UINT> wrapped = run(3, 11);
    wrapped.push_back(0);
    // A packet needs consecutive slots and is never split across the end of the area. 600 bytes
    // take three slots, so at FillSlot 10, where only 10 and 11 remain, the packet goes to slot 0
    // and FillSlot becomes 3. FillSlot equal to SendSlot can mean empty or full; the slot states
    // tell the two apart.
    const SlotCase cases[] = {
        {"idle, tail too short: early wrap to slot 0", 10, 10, -1, {}, 600, 0, 3, 0, 0},
        {"idle, fits exactly at the end", 11, 11, -1, {}, 256, 11, 0, 11, 11},
        {"idle, 60 bytes take one slot", 0, 0, -1, {}, 60, 0, 1, 0, 0},
        {"idle, 256 bytes take one slot", 0, 0, -1, {}, 256, 0, 1, 0, 0},
        {"idle, 257 bytes take two slots", 0, 0, -1, {}, 257, 0, 2, 0, 0},
        {"idle, 1514 bytes take six slots", 0, 0, -1, {}, 1514, 0, 6, 0, 0},
        {"busy, fits up to slot 11", 9, 4, 4, run(4, 8), 600, 9, 0, 4, 4},
        {"busy, wraps under the active packet", 10, 4, 4, run(4, 9), 600, 0, 3, 4, 4},
        {"busy, wraps and just fits under the active packet", 10, 3, 3, run(3, 9), 600, 0, 3, 3, 3},
        {"busy, no room under the active packet", 10, 2, 2, run(2, 9), 600, kQueued, 0, 2, 2},
        {"wrapped, gap below the active packet too small", 1, 3, 3, wrapped, 600, kQueued, 1, 3, 3},
        {"wrapped, gap below the active packet just fits", 0, 3, 3, run(3, 11), 700, 0, 3, 3, 3},
        {"slot at FillSlot full", 0, 0, 0, run(0, 11), 60, kQueued, 0, 0, 0},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        ADAPTER* a = s.a;
        a->FillSlot = c.fill;
        a->SendSlot = c.send;
        a->ActiveSlot = c.active;
        for (UINT slot : c.full) {
            a->SlotState[slot] = SLOT_FULL;
        }
        Bytes bytes = s.outgoing(c.length, 7);
        // The cut at a third gives two buffers that must arrive joined. For 257 bytes the first
        // holds 85, so a 16-bit word straddles the boundary between them.
        PNDIS_PACKET p = s.packet(bytes, {c.length / 3});
        s.start_trace();
        // The return value is the same for a placed and a queued packet; only the completion tells
        // them apart.
        EXPECT_EQ(s.send(p), NDIS_STATUS_PENDING);

        EXPECT_EQ(a->FillSlot, c.fill_after);
        EXPECT_EQ(a->SendSlot, c.send_after);
        EXPECT_EQ(a->ActiveSlot, c.active_after);
        // This branch has to leave the loop body before placed is used as an index, since it is -1
        // here.
        if (c.placed == kQueued) {
            EXPECT_TRUE(s.protocol.completions.empty());
            EXPECT_EQ(a->PendingHead, p);
            EXPECT_TRUE(s.trace().empty()) << "a queued packet touches no register";
            continue;
        }
        // Rounds up to whole slots: 256 bytes give 511 / 256 = 1, 257 give 512 / 256 = 2, and 1514
        // give 1769 / 256 = 6.
        UINT slots = UINT((c.length + 255) / 256);
        ASSERT_EQ(s.protocol.completions.size(), 1u);
        EXPECT_EQ(s.protocol.completions[0].status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a->PendingHead, nullptr);
        EXPECT_EQ(a->SlotLength[c.placed], c.length);
        for (UINT i = 0; i < 12; i++) {
            bool mine = i >= UINT(c.placed) && i < c.placed + slots;
            bool before = std::find(c.full.begin(), c.full.end(), i) != c.full.end();
            EXPECT_EQ(a->SlotState[i], (mine || before) ? SLOT_FULL : SLOT_EMPTY) << "slot " << i;
        }
        EXPECT_EQ(s.card_memory(a->TransmitAreaAddress + 256 * c.placed, c.length), bytes);
        // An idle transmitter starts at once, from the slot's page.
        std::vector<hal::TraceRecord> t = s.trace();
        auto start = std::find_if(t.begin(), t.end(), [](auto& r) { return is_write(r, NIC_CR) && r.value == 0x26; });
        // With a packet already active the new one is only copied, and no start command may appear
        // in the trace.
        if (c.active == -1) {
            ASSERT_NE(start, t.end());
            // The search ends at the start command, because a page written after it would come too
            // late for this transmission. Slots are one 256-byte page each, so the slot number
            // adds directly to TransmitPage.
            auto tpsr = std::find_if(t.begin(), start, [](auto& r) { return is_write(r, NIC_TPSR); });
            ASSERT_NE(tpsr, start);
            EXPECT_EQ(tpsr->value, a->TransmitPage + c.placed);
        } else {
            EXPECT_EQ(start, t.end());
        }
        EXPECT_EQ(s.problems(), "");
    }
}

TEST(TransmitSlots, EmptyAndOversizedPacketsFailWithoutTouchingTheCard)
{
    Station s;
    // The cases are no buffers at all, two empty buffers, one byte over the limit, and far over
    // it. Each piece of the last two is shorter than 1514 bytes, so only the total length can give
    // them away.
    std::vector<PNDIS_PACKET> refused = {s.packet(std::vector<Bytes>{}), s.packet(std::vector<Bytes>{{}, {}}),
                                         s.packet(s.outgoing(1515, 1), {1000}),
                                         s.packet(s.outgoing(4000, 2), {1500, 1500})};
    s.start_trace();
    for (PNDIS_PACKET p : refused) {
        // A refusal is not visible in the return value either; the failure status comes through
        // the completion.
        EXPECT_EQ(s.send(p), NDIS_STATUS_PENDING);
    }
    EXPECT_TRUE(s.trace().empty());
    ASSERT_EQ(s.protocol.completions.size(), refused.size());
    for (size_t i = 0; i < refused.size(); i++) {
        EXPECT_EQ(s.protocol.completions[i].packet, refused[i]);
        EXPECT_EQ(s.protocol.completions[i].status, NDIS_STATUS_FAILURE);
    }
    EXPECT_EQ(s.a->FillSlot, 0u);
    EXPECT_EQ(s.a->ActiveSlot, -1);
    EXPECT_EQ(s.a->PendingHead, nullptr);

    // The largest frame still goes out whole.
    Bytes largest = s.outgoing(1514, 3);
    s.send(largest);
    ASSERT_TRUE(s.run_idle());
    ASSERT_EQ(s.wire.frames.size(), 1u);
    EXPECT_EQ(s.wire.frames[0], largest);
    EXPECT_EQ(s.problems(), "");
}

TEST(TransmitSlots, FullSlotsKeepThePacketQueuedUntilATransmissionEnds)
{
    Station s;
    // The last frame would fit in a single slot, yet it must wait behind the third so that the
    // order of sending is kept.
    std::vector<Bytes> frames = {s.outgoing(1514, 1), s.outgoing(1514, 2), s.outgoing(1514, 3), s.outgoing(100, 4)};
    std::vector<PNDIS_PACKET> packets;
    for (const Bytes& f : frames) {
        packets.push_back(s.packet(f));
        s.send(packets.back());
    }
    // Two maximum frames fill the twelve slots; the others wait, uncompleted.
    ASSERT_EQ(s.protocol.completions.size(), 2u);
    EXPECT_EQ(s.a->PendingHead, packets[2]);
    EXPECT_EQ(s.a->PendingTail, packets[3]);

    ASSERT_TRUE(s.run_idle());
    ASSERT_EQ(s.protocol.completions.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(s.protocol.completions[i].packet, packets[i]);
        EXPECT_EQ(s.protocol.completions[i].status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(s.wire.frames, frames);
    EXPECT_EQ(s.a->XmitOk, 4u);
    EXPECT_EQ(s.a->ActiveSlot, -1);
    EXPECT_EQ(s.problems(), "");
}

TEST(TransmitSlots, CopyThatNeverStartsIsLoggedFailedAndLeavesTheSlotForTheNextPacket)
{
    Station s;
    s.send(s.outgoing(100, 1));
    ASSERT_TRUE(s.run_idle());
    // Pins the starting point: the 300-byte packet below would take slots 1 and 2, and these must
    // be free again afterwards.
    ASSERT_EQ(s.a->FillSlot, 1u);

    s.board().faults().freeze_crda(true);
    PNDIS_PACKET stuck = s.packet(s.outgoing(300, 2));
    s.start_trace();
    s.send(stuck);
    ASSERT_EQ(s.protocol.completions.size(), 2u);
    EXPECT_EQ(s.protocol.completions[1].packet, stuck);
    EXPECT_EQ(s.protocol.completions[1].status, NDIS_STATUS_FAILURE);
    const auto& log = s.adapter().error_log().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    // The second value is the card address of slot 1, 256 bytes into the transmit area.
    EXPECT_EQ(log[0].values, (std::vector<ULONG>{1, s.a->TransmitAreaAddress + 256}));
    // problems() reports any entry still in the log, so the expected one is removed once checked.
    s.adapter().error_log().clear();
    EXPECT_EQ(s.a->FillSlot, 1u);
    EXPECT_EQ(s.a->SlotState[1], SLOT_EMPTY);
    EXPECT_EQ(s.a->SlotState[2], SLOT_EMPTY);
    EXPECT_EQ(s.a->SlotPacket[1], nullptr);
    EXPECT_EQ(s.a->ActiveSlot, -1);
    // Every CRDA read was made, and no byte of the packet was written.
    std::vector<hal::TraceRecord> t = s.trace();
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto& r) { return !r.write && r.offset == NIC_CRDA0; }), 65535);
    // Word and byte writes are counted separately, because data_port_writes picks out one width at
    // a time.
    EXPECT_TRUE(data_port_writes(t, 16).empty());
    EXPECT_TRUE(data_port_writes(t, 8).empty());

    s.board().faults().freeze_crda(false);
    Bytes next = s.outgoing(200, 3);
    s.send(next);
    EXPECT_EQ(s.protocol.completions.back().status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.a->SlotLength[1], 200u);
    ASSERT_TRUE(s.run_idle());
    // Three packets were sent but two frames went out; the failed one left no trace on the wire.
    ASSERT_EQ(s.wire.frames.size(), 2u);
    EXPECT_EQ(s.wire.frames[1], next);
    EXPECT_EQ(s.problems(), "");
}

} // namespace
} // namespace vornix::fixture
