// The conformance run's own checks: each must fail on the fault it is
// there to catch, or a passing run would prove nothing.
#include <gtest/gtest.h>

#include <numeric>

#include "tools/vornix/conform/buffer_layout.h"
#include "tools/vornix/conform/burst.h"
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/conform/ledger.h"
#include "tools/vornix/conform/oid_probe.h"
#include "tools/vornix/conform/oid_table.h"

namespace vornix::conform {
namespace {

// Checks the conformance checks themselves: multicast hashing, buffer layouts, the comparison of
// one arrival, the ledger, the burst, the request probe and the stress case. Most tests feed a
// checker one sound input, which must leave an empty text, and several broken ones, each of which
// must be named by a given phrase in the text it reports. The arrival and ledger tests work on
// records built by hand; the burst, probe and stress tests drive simulated adapters. Because
// faults are recognised by their wording, rewording a message in a checker means changing the
// phrase expected here too.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ConformHash, WorkedValues)
{
    // The pair is the byte of the eight-byte filter and the mask of one bit in it: byte 3 with
    // mask 0x80 is filter bit 3 * 8 + 7 = 31.
    EXPECT_EQ(hash_position({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}), std::make_pair(3u, uint8_t(0x80)));
    EXPECT_EQ(hash_position({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), std::make_pair(7u, uint8_t(0x80)));
    EXPECT_EQ(hash_position({0, 0, 0, 0, 0, 0}), std::make_pair(1u, uint8_t(0x40)));
    std::array<uint8_t, 8> empty_list{};
    empty_list[1] = 0x40;
    // An empty list does not give an empty filter: it sets the one bit that the all-zero address
    // hashes to, byte 1 mask 0x40.
    EXPECT_EQ(multicast_hash({}), empty_list);
}

TEST(ConformLayout, EveryShapeHasTheBuffersAskedForAndTheWholeFrame)
{
    // A fixed seed gives the same sequence of draws on each run, so a failing shape can be met
    // again.
    std::mt19937 rng(3);
    for (Layout layout : kLayouts) {
        // Lengths 0 and 1 are below most of the buffer counts, so some buffers have to come out
        // empty; 14 and 15 are an Ethernet header alone and with one data byte, and 1514 is the
        // largest frame without its CRC.
        for (size_t length : {0u, 1u, 14u, 15u, 60u, 257u, 1514u}) {
            for (size_t buffers = 1; buffers <= 16; buffers++) {
                std::vector<UINT> l = buffer_layout(layout, length, buffers, rng);
                EXPECT_EQ(l.size(), buffers) << layout_name(layout) << " " << length;
                // The size_t start value makes the sum run in size_t rather than in int.
                EXPECT_EQ(std::accumulate(l.begin(), l.end(), size_t{0}), length) << layout_name(layout);
            }
        }
    }
    // With both ends empty, the 100 bytes must all lie in the three buffers between them.
    std::vector<UINT> empties = buffer_layout(Layout::Empties, 100, 5, rng);
    EXPECT_EQ(empties.front(), 0u);
    EXPECT_EQ(empties.back(), 0u);
}

// Builds the record a faultless delivery of these wire bytes would leave, which the tests then
// spoil one field at a time. The wire must hold at least kHeader bytes, or the copies run past its
// end. The arrival time is left for the caller to set.
Arrival arrival_of(const std::vector<uint8_t>& wire, UINT lookahead)
{
    Arrival a;
    a.header.assign(wire.begin(), wire.begin() + kHeader);
    a.packet_size = UINT(wire.size() - kHeader);
    // A frame with less data than the lookahead shows all it has: 46 data bytes under a lookahead
    // of 238 give 46.
    UINT look = std::min<UINT>(lookahead, a.packet_size);
    a.lookahead.assign(wire.begin() + kHeader, wire.begin() + kHeader + look);
    a.frame = wire;
    a.transfer_asked = a.transfer_bytes = a.packet_size;
    return a;
}

TEST(ConformArrival, NamesWhatDiffers)
{
    const Mac to{2, 0, 0, 0, 0, 0x11}, from{2, 0, 0, 0, 0, 0x10};
    std::vector<uint8_t> sent = test_frame(to, from, 77, 20);
    std::vector<uint8_t> wire = on_the_wire(sent);
    // Stops the test here if padding went wrong, since the lines below index into the padded
    // frame.
    ASSERT_EQ(wire.size(), kMinWire);
    // The frame itself fills bytes 0 to 19, so byte 20 is the first one of padding.
    EXPECT_EQ(wire[20], kPadByte);
    EXPECT_EQ(arrival_difference(arrival_of(wire, 238), wire, 238), "");

    Arrival flipped = arrival_of(wire, 238);
    // Only the whole-frame copy is changed. The header and lookahead copies still match, so the
    // difference has to be found in the frame's own bytes.
    flipped.frame[17] ^= 1;
    EXPECT_TRUE(has(arrival_difference(flipped, wire, 238), "frame byte 17")) << arrival_difference(flipped, wire, 238);

    std::vector<uint8_t> big = on_the_wire(test_frame(to, from, 78, 600));
    // The frame has 600 - 14 = 586 data bytes, more than 238, so a full lookahead is due and 100
    // cannot be excused by a short frame.
    Arrival short_look = arrival_of(big, 100);
    EXPECT_TRUE(has(arrival_difference(short_look, big, 238), "lookahead of 100 bytes where 238"));
    Arrival short_transfer = arrival_of(big, 238);
    // The amount asked for stays 586 and only the amount moved drops, to 585.
    short_transfer.transfer_bytes -= 1;
    EXPECT_TRUE(has(arrival_difference(short_transfer, big, 238), "moved 585 of 586"));
    Arrival wrong_size = arrival_of(big, 238);
    wrong_size.packet_size += 2;
    EXPECT_TRUE(has(arrival_difference(wrong_size, big, 238), "588 data bytes"));
}

// A ledger's verdict on one story of three packets.
struct LedgerCase {
    const char* name;
    // Runs on a ledger that has already been told of the three packets' handing over, in tag
    // order.
    std::function<void(Ledger&, const std::vector<OutPacket>&)> story;
    const char* fault;  // "" when the story is sound
};

// Each story tells a ledger of its own about completions, frames on the wire, arrivals and resets,
// and the audit then has to find the planted fault, or nothing at all. The sound reset stories
// matter as much as the broken ones: they show that a loss a reset explains is not reported.
TEST(ConformLedger, CatchesEveryBrokenPromise)
{
    const Mac to{2, 0, 0, 0, 0, 0x11}, from{2, 0, 0, 0, 0, 0x10};
    auto done = [](Ledger& l, const OutPacket& p, NDIS_STATUS s, uint64_t at) { l.completed({p.tag, s, at}); };
    auto arrive = [](Ledger& l, const OutPacket& p) {
        Arrival a = arrival_of(on_the_wire(p.frame), kDefaultLookahead);
        // Tags 1 to 3 arrive at 1510, 1520 and 1530, after the wire times of 1100 to 1300 and
        // before the resets at 2000. The time follows the tag and not the call, so the
        // out-of-order story shows its fault only by the order in which arrivals are reported.
        a.at_ns = 1500 + 10 * p.tag;
        l.arrived(a);
    };
    // The reset stories come in pairs. With frame 1 alone on the wire, a sender reset at 2000
    // explains why 2 and 3 never went out; once 3 is out at 1300, frame 2 can no longer have been
    // waiting behind it, and its loss is a fault. The receiver pair works the same way with
    // arrivals: frame 3 arriving shows that 2 was not still in the ring.
    const LedgerCase cases[] = {
        {"all in order", [&](Ledger& l, const auto& p) { for (auto& x : p) { done(l, x, NDIS_STATUS_SUCCESS, 1); arrive(l, x); } }, ""},
        {"one arrives twice", [&](Ledger& l, const auto& p) { for (auto& x : p) { done(l, x, NDIS_STATUS_SUCCESS, 1); arrive(l, x); } arrive(l, p[1]); }, "arrived twice"},
        {"out of order", [&](Ledger& l, const auto& p) { for (auto& x : p) done(l, x, NDIS_STATUS_SUCCESS, 1); arrive(l, p[1]); arrive(l, p[0]); arrive(l, p[2]); }, "handed over later"},
        {"aborted yet sent", [&](Ledger& l, const auto& p) { done(l, p[0], NDIS_STATUS_REQUEST_ABORTED, 1); arrive(l, p[0]); done(l, p[1], NDIS_STATUS_SUCCESS, 1); arrive(l, p[1]); done(l, p[2], NDIS_STATUS_SUCCESS, 1); arrive(l, p[2]); }, "completed as aborted"},
        {"completed twice", [&](Ledger& l, const auto& p) { for (auto& x : p) { done(l, x, NDIS_STATUS_SUCCESS, 1); arrive(l, x); } done(l, p[2], NDIS_STATUS_SUCCESS, 2); }, "completed 2 times"},
        {"never completed", [&](Ledger& l, const auto& p) { done(l, p[0], NDIS_STATUS_SUCCESS, 1); arrive(l, p[0]); }, "completed 0 times"},
        {"never sent, nothing to explain it", [&](Ledger& l, const auto& p) { for (auto& x : p) done(l, x, NDIS_STATUS_SUCCESS, 1000); l.on_wire(1, 1100); arrive(l, p[0]); l.on_wire(3, 1300); arrive(l, p[2]); }, "1 frames completed with success never went out"},
        {"in the slots at a sender reset", [&](Ledger& l, const auto& p) { for (auto& x : p) done(l, x, NDIS_STATUS_SUCCESS, 1000); l.on_wire(1, 1100); arrive(l, p[0]); l.sender_cut(2000, 3000); }, ""},
        {"a later frame out before the sender reset", [&](Ledger& l, const auto& p) { for (auto& x : p) done(l, x, NDIS_STATUS_SUCCESS, 1000); l.on_wire(1, 1100); arrive(l, p[0]); l.on_wire(3, 1300); l.sender_cut(2000, 3000); }, "never went out"},
        {"in the ring at a receiver reset", [&](Ledger& l, const auto& p) { for (auto& x : p) { done(l, x, NDIS_STATUS_SUCCESS, 1000); l.on_wire(x.tag, 1000 + 100 * x.tag); } arrive(l, p[0]); l.receiver_cut(2000, 3000); }, ""},
        {"a later frame arrived before the receiver reset", [&](Ledger& l, const auto& p) { for (auto& x : p) { done(l, x, NDIS_STATUS_SUCCESS, 1000); l.on_wire(x.tag, 1000 + 100 * x.tag); } arrive(l, p[0]); arrive(l, p[2]); l.receiver_cut(2000, 3000); }, "went out on the wire and never arrived"},
        {"sent twice", [&](Ledger& l, const auto& p) { for (auto& x : p) { done(l, x, NDIS_STATUS_SUCCESS, 1); l.on_wire(x.tag, 5); arrive(l, x); } l.on_wire(2, 9); }, "on the wire 2 times"},
        {"damaged", [&](Ledger& l, const auto& p) { done(l, p[0], NDIS_STATUS_SUCCESS, 1); Arrival a = arrival_of(on_the_wire(p[0].frame), kDefaultLookahead); a.frame[40] ^= 0x80; l.arrived(a); }, "frame byte 40"},
    };
    for (const LedgerCase& c : cases) {
        Ledger ledger("left to right");
        std::vector<OutPacket> packets;
        for (uint64_t tag = 1; tag <= 3; tag++) {
            OutPacket p;
            p.tag = tag;
            // Lengths of 100, 200 and 300 bytes keep the packets apart by size, and leave byte 40,
            // which the damaged story flips, inside the first frame.
            p.frame = test_frame(to, from, tag, 100 * tag);
            p.layout = {UINT(p.frame.size())};
            ledger.handed_over(p);
            packets.push_back(p);
        }
        c.story(ledger, packets);
        FailureNote note;
        ledger.audit(note, 0);
        // An empty phrase is found in any text, so a sound story needs this check of its own. A
        // broken story may leave further faults in the note, as the damaged one does by never
        // completing packets 2 and 3; only the expected phrase is looked for.
        if (*c.fault == 0) {
            EXPECT_TRUE(note.empty()) << c.name << ": " << note.text();
        } else {
            EXPECT_TRUE(has(note.text(), c.fault)) << c.name << ": " << note.text();
        }
    }
}

// The burst's check on a real pair, against faults the boards inject.
TEST(ConformBurst, PassesOnAHealthyPairAndNamesInjectedFaults)
{
    std::mt19937 rng(5);
    auto burst = [&](StationPair& pair) {
        std::vector<OutPacket> packets;
        for (size_t k = 0; k < 6; k++) {
            // Tags run from 1 to 6 and lengths from 60 to 1060 in steps of 200, so no two frames
            // of a burst have the same size.
            packets.push_back(make_packet(pair, 0, k + 1, 60 + 200 * k, Layout::Odd, 3, rng));
        }
        return run_burst(pair, 0, packets);
    };
    {
        StationPair pair{PairOptions(), cpu::ideal_profile()};
        ASSERT_EQ(pair.setup_error(), "");
        EXPECT_EQ(burst(pair), "");
    }
    {
        // The sender's remote DMA never moves: every copy fails.
        StationPair pair{PairOptions(), cpu::ideal_profile()};
        // Board 0 is the sender, since the burst is run from station 0.
        pair.machine().board(0).faults().freeze_crda();
        std::string fault = burst(pair);
        EXPECT_TRUE(has(fault, "completed with 0xC0000001")) << fault;
        EXPECT_TRUE(has(fault, "0 had arrived")) << fault;
    }
    {
        // Frames reach the receiver with a bad CRC and never arrive.
        StationPair pair{PairOptions(true), cpu::ideal_profile()};
        pair.machine().board(1).faults().crc_errors(2);
        std::string fault = burst(pair);
        // Completion tells only that the sender is done with a packet, so all six complete
        // although the receiver loses frames.
        EXPECT_TRUE(has(fault, "6 of 6 packets had completed")) << fault;
        EXPECT_FALSE(has(fault, "6 had arrived")) << fault;
        EXPECT_TRUE(has(fault, ": never arrived")) << fault;
        // Neighbouring frames differ by 200 bytes, so matching a lost frame's packet with the next
        // arrival would show up as a wrong data size.
        EXPECT_FALSE(has(fault, "data bytes where")) << "a lost frame blamed on the next one: " << fault;
    }
}

// The request probe on a real adapter: right expectations pass, and each
// kind of wrong one is named.
TEST(ConformProbe, NamesEachDeviation)
{
    // All steps share this one pair, so each finds the adapter as the steps before it left it.
    StationPair pair{PairOptions(), cpu::ideal_profile()};
    ASSERT_EQ(pair.setup_error(), "");
    struct Step {
        const char* name;
        std::function<void(Probe&)> run;
        const char* fault;
    };
    // The link speed 100000 is 0x186A0, sent low byte first as A0 86 01 00, and 99999 is 9F 86 01
    // 00. The short-buffer step gives the right value with room for only 3 bytes and must pass:
    // the probe itself works out that a refusal is due. In the fourth step five bytes are expected
    // in a buffer of four, so the probe wants a refusal and reports the success it gets.
    const Step steps[] = {
        {"right answer", [](Probe& p) { p.query(OID_GEN_LINK_SPEED, 8, le32(100000)); }, ""},
        {"short buffer", [](Probe& p) { p.query(OID_GEN_LINK_SPEED, 3, le32(100000)); }, ""},
        {"wrong value", [](Probe& p) { p.query(OID_GEN_LINK_SPEED, 4, le32(99999)); },
         "answered A0 86 01 00 where 9F 86 01 00 is due"},
        {"answer longer than given", [](Probe& p) { p.query(OID_GEN_LINK_SPEED, 4, {0xA0, 0x86, 0x01, 0x00, 0x00}); },
         "status SUCCESS where INVALID_LENGTH is due"},
        {"refusal taken for an answer", [](Probe& p) { p.query(OID_GEN_PROTOCOL_OPTIONS, 4, le32(0)); },
         "status INVALID_OID where SUCCESS is due"},
        {"set refused", [](Probe& p) { p.set(OID_GEN_CURRENT_LOOKAHEAD, le32(239), NDIS_STATUS_SUCCESS, 4, 0); },
         "status INVALID_LENGTH where SUCCESS is due"},
        {"set counters", [](Probe& p) { p.set(OID_GEN_CURRENT_LOOKAHEAD, le32(100), NDIS_STATUS_SUCCESS, 0, 0); },
         "BytesRead went from 1000 to 4 where 0 is due"},
        {"registers", [](Probe& p) { p.registers("after binding", 0, {}); }, "RCR holds 0x00000004"},
    };
    for (const Step& s : steps) {
        // A new note for each step keeps one step's fault from satisfying or spoiling the next.
        FailureNote note;
        Probe probe(pair, 0, note);
        s.run(probe);
        if (*s.fault == 0) {
            EXPECT_TRUE(note.empty()) << s.name << ": " << note.text();
        } else {
            EXPECT_TRUE(has(note.text(), s.fault)) << s.name << ": " << note.text();
        }
    }
}

// Returns the first figure of that name. A missing one fails the test here, which is needed
// because the 0 returned as virtual_ms would make the limit on resets 0, met by any count.
double figure_of(const CaseResult& r, const std::string& key)
{
    for (const auto& [name, value] : r.figures) {
        if (name == key) {
            return value;
        }
    }
    ADD_FAILURE() << "no figure " << key << " in " << r.name;
    return 0;
}

// On the slowest processor a burst's sends run into the deferred work they
// start and take up to a few hundred milliseconds: the stress case must
// still reset an adapter every 20 to 250 ms of the machine's time after the
// one before, not fall behind its plan until hardly a reset is left.
TEST(ConformStress, KeepsResettingOnAProcessorTheBurstsKeepBusy)
{
    Plan plan;
    plan.quick = true;
    plan.processor = cpu::find_profile("486dx-33");
    // An unknown processor name gives a null pointer, so the test stops before the plan is used.
    ASSERT_NE(plan.processor, nullptr);
    // Runs only the first of the stress cases the plan yields.
    CaseResult r = stress_cases(plan).front()();
    EXPECT_TRUE(r.passed) << r.reason;
    double virtual_ms = figure_of(r, "virtual_ms");
    // At most 250 ms between resets, and a burst under way before one.
    EXPECT_GE(figure_of(r, "resets"), virtual_ms / 500) << r.reason;
}

} // namespace
} // namespace vornix::conform
