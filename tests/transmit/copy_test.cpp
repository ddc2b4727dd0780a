// Gathering a packet's buffer chain into card memory: the bytes that land
// in the slot, the values that cross the data port in word and byte mode,
// and the padding of short frames.
#include "tests/transmit/station_fixture.h"

namespace vornix::fixture {
namespace {

// The remote write of the packet copy: the RBCR values programmed just
// before CR <- 0x12, and every data-port write after it.
struct RemoteWrite {
    int count = -1;
    std::vector<hal::TraceRecord> data;
    size_t polls = 0;  // ISR reads: one completion poll per non-empty buffer
};

RemoteWrite first_remote_write(const std::vector<hal::TraceRecord>& t)
{
    RemoteWrite w;
    size_t k = 0;
    uint16_t rbcr0 = 0, rbcr1 = 0;
    for (; k < t.size(); k++) {
        if (is_write(t[k], NIC_RBCR0)) rbcr0 = t[k].value;
        if (is_write(t[k], NIC_RBCR1)) rbcr1 = t[k].value;
        if (is_write(t[k], NIC_CR) && t[k].value == 0x12) break;
    }
    if (k == t.size()) return w;
    w.count = rbcr0 + 256 * rbcr1;
    for (k++; k < t.size() && !(is_write(t[k], NIC_CR) && t[k].value != 0x12); k++) {
        if (t[k].write && t[k].offset == NIC_DATA_PORT) w.data.push_back(t[k]);
        if (!t[k].write && t[k].offset == NIC_ISR) w.polls++;
    }
    return w;
}

struct ChainCase {
    const char* name;
    std::vector<size_t> buffers;  // lengths, in chain order
};

std::vector<Bytes> pieces_of(const std::vector<size_t>& lengths, uint8_t first)
{
    std::vector<Bytes> pieces;
    uint8_t next = first;
    for (size_t n : lengths) {
        Bytes p(n);
        for (auto& b : p) b = next++;
        pieces.push_back(p);
    }
    return pieces;
}

const ChainCase kChains[] = {
    {"3-1-2, the carry joins two buffers", {3, 1, 2}},
    {"single odd buffer", {61}},
    {"1-byte buffer between odd ones: paired with the carry", {5, 1, 4, 60}},
    {"1-byte buffer between even ones: becomes the carry", {4, 1, 3, 60}},
    {"run of 1-byte buffers", {1, 1, 1, 1, 1, 70}},
    {"empty buffers at start, middle and end", {0, 0, 3, 0, 2, 0, 61, 0}},
    {"long odd chain", {701, 1, 0, 511, 301}},
};

TEST(PacketCopy, WordModeCarriesOddBytesAcrossBuffers)
{
    for (const ChainCase& c : kChains) {
        SCOPED_TRACE(c.name);
        Station s;
        std::vector<Bytes> pieces = pieces_of(c.buffers, 0x10);
        Bytes whole;
        for (const Bytes& p : pieces) whole.insert(whole.end(), p.begin(), p.end());
        s.start_trace();
        s.send(s.packet(pieces));

        EXPECT_EQ(s.card_memory(s.a->TransmitAreaAddress, whole.size()), whole);
        RemoteWrite w = first_remote_write(s.trace());
        EXPECT_EQ(w.count, int(whole.size()));
        // Every byte once, in packet order, low byte first; an odd end is
        // one more word with 0 in its upper half.
        std::vector<uint16_t> expected;
        for (size_t i = 0; i < whole.size(); i += 2) {
            expected.push_back(uint16_t(whole[i] | (i + 1 < whole.size() ? whole[i + 1] << 8 : 0)));
        }
        std::vector<uint16_t> words;
        for (const auto& r : w.data) {
            EXPECT_EQ(r.width, 16);
            words.push_back(r.value);
        }
        EXPECT_EQ(words, expected);
        EXPECT_EQ(w.polls, size_t(std::count_if(c.buffers.begin(), c.buffers.end(), [](size_t n) { return n > 0; })));
        EXPECT_EQ(s.problems(), "");
    }
}

TEST(PacketCopy, WordModeWorkedExampleThreeOneTwo)
{
    Station s;
    s.start_trace();
    s.send(s.packet(std::vector<Bytes>{{0xA0, 0xA1, 0xA2}, {0xB0}, {0xC0, 0xC1}}));
    RemoteWrite w = first_remote_write(s.trace());
    EXPECT_EQ(w.count, 6);
    std::vector<uint16_t> words;
    for (const auto& r : w.data) words.push_back(r.value);
    EXPECT_EQ(words, (std::vector<uint16_t>{0xA1A0, 0xB0A2, 0xC1C0}));
    // Each word is paced by 1 us before the next access, except the word
    // that joins the carried byte to the next buffer.
    std::vector<hal::TraceRecord> t = s.trace();
    auto gap_after = [&](const hal::TraceRecord& word) {
        auto it = std::find_if(t.begin(), t.end(), [&](auto& r) { return r.time == word.time && r.write; });
        return (it + 1)->time - it->time;
    };
    hal::Nanoseconds word_cost = s.m.bus().cost16();
    EXPECT_EQ(gap_after(w.data[0]), word_cost + hal::kMicrosecond);
    EXPECT_EQ(gap_after(w.data[1]), word_cost);
    EXPECT_EQ(gap_after(w.data[2]), word_cost + hal::kMicrosecond);
}

TEST(PacketCopy, ByteModeWritesEveryByteOnce)
{
    for (const ChainCase& c : kChains) {
        SCOPED_TRACE(c.name);
        Station s({.byte_wide = true});
        std::vector<Bytes> pieces = pieces_of(c.buffers, 0x40);
        Bytes whole;
        for (const Bytes& p : pieces) whole.insert(whole.end(), p.begin(), p.end());
        s.start_trace();
        s.send(s.packet(pieces));

        EXPECT_EQ(s.card_memory(s.a->TransmitAreaAddress, whole.size()), whole);
        RemoteWrite w = first_remote_write(s.trace());
        EXPECT_EQ(w.count, int(whole.size()));
        Bytes written;
        for (const auto& r : w.data) {
            EXPECT_EQ(r.width, 8);
            written.push_back(uint8_t(r.value));
        }
        EXPECT_EQ(written, whole);
        EXPECT_EQ(w.polls, size_t(std::count_if(c.buffers.begin(), c.buffers.end(), [](size_t n) { return n > 0; })));
        EXPECT_EQ(s.problems(), "");
    }
}

TEST(PacketCopy, ShortFramesArePaddedWithSpacesToSixty)
{
    for (bool byte_wide : {false, true}) {
        for (size_t length : {1u, 14u, 33u, 59u, 60u, 61u}) {
            SCOPED_TRACE(testing::Message() << (byte_wide ? "byte" : "word") << " mode, " << length << " bytes");
            Station s({.byte_wide = byte_wide});
            uint32_t slot = s.a->TransmitAreaAddress;
            for (uint32_t i = 0; i < 80; i++) s.board().poke_memory(slot + i, 0xEE);
            Bytes bytes = s.outgoing(length, uint32_t(length));
            s.start_trace();
            s.send(bytes, {length / 2});

            Bytes expected = bytes;
            if (expected.size() < 60) expected.resize(60, 0x20);
            EXPECT_EQ(s.card_memory(slot, expected.size()), expected);
            // In word mode an odd-length packet's last word is moved whole:
            // the byte after the packet takes its empty upper half.
            size_t half_word = !byte_wide && expected.size() % 2 == 1 ? 1 : 0;
            Bytes past(4, 0xEE);
            if (half_word) past[0] = 0x00;
            EXPECT_EQ(s.card_memory(slot + uint32_t(expected.size()), 4), past) << "nothing else past it";

            std::vector<hal::TraceRecord> t = s.trace();
            auto tbcr0 = std::find_if(t.begin(), t.end(), [](auto& r) { return is_write(r, NIC_TBCR0); });
            auto tbcr1 = std::find_if(t.begin(), t.end(), [](auto& r) { return is_write(r, NIC_TBCR1); });
            ASSERT_NE(tbcr0, t.end());
            ASSERT_NE(tbcr1, t.end());
            EXPECT_EQ(tbcr0->value + 256 * tbcr1->value, int(expected.size()));
            EXPECT_EQ(s.a->SlotLength[0], length) << "the slot keeps the packet's own length";

            ASSERT_TRUE(s.run_idle());
            ASSERT_EQ(s.wire.frames.size(), 1u);
            EXPECT_EQ(s.wire.frames[0], expected);
            EXPECT_EQ(s.problems(), "");
        }
    }
}

} // namespace
} // namespace vornix::fixture
