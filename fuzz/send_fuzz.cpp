// The send path under attack. Two running adapters (word-wide with 16 KB of
// packet memory, byte-wide with 8 KB), each with a protocol that sends
// packets of any buffer-chain shape: no buffer at all, empty buffers
// anywhere, one-byte and odd-length buffers (the word-mode carry), buffers
// that end on or straddle a 256-byte slot boundary, totals from 0 to 1600
// bytes. An input picks one adapter, which starts from its state right after
// initialization (adapter_snapshot.h), and is a script of steps: single
// sends, bursts that fill the transmit slots and queue the rest, virtual
// time for the transmissions to end (their interrupts preempt the sends
// still copying), transmit aborts and transmissions without PTX, a remote
// DMA that does not start for the next copy, resets, frames arriving (now
// and then overwriting the ring), and sends made from inside send
// completions (the driver's placement loop is then re-entered) and from
// inside indications (in the deferred handler, also during an overwrite
// recovery).
//
// What must hold: every frame on the wire is, in order, a packet completed
// with success, byte for byte as its chain holds it and padded with spaces
// to 60 bytes; nothing else reaches the wire, and a frame comes out once
// (a reset may cut the one on the wire); every packet is completed exactly
// once, with success, with failure when it is empty or longer than a frame
// may be or its copy failed (logged), or aborted by the wrapper's reset;
// the transmit counters follow the frames; when the machine is idle the
// slots and the queue are empty, the receive ring is untouched and neither
// the board nor the wrapper has anything to report.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "driver/lifecycle/adapter.h"
#include "fuzz/adapter_snapshot.h"
#include "fuzz/fuzz_support.h"
#include "host/machine/machine.h"
#include "host/ndis/packets.h"

namespace vornix::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSlot = 256;
constexpr uint32_t kMinFrame = 60;
constexpr uint32_t kMaxFrame = 1514;
constexpr uint32_t kLongestChain = 1600;  // longer than a frame may be: the driver refuses it
constexpr uint32_t kMaxBuffers = 16;
constexpr uint32_t kMaxBurst = 8;
constexpr size_t kPackets = 160;           // more than any input sends
constexpr uint8_t kPad = 0x20;             // the driver pads short frames with spaces
constexpr int kMaxSteps = 24;
constexpr hal::Nanoseconds kSettleTime = 2 * hal::kSecond;
constexpr uint8_t kServedEvents = 0x3F;
// Totals at the edges of what the driver does differently.
constexpr std::array<uint32_t, 12> kEdgeTotals{0, 1, 59, 60, 61, 255, 256, 257, 1513, 1514, 1515, 1600};

struct Shape {
    bool byte_wide;
    board::MemoryRegion ram;
};
constexpr std::array<Shape, 2> kShapes{{
    {false, {0x4000, 0x4000}},
    {true, {0x4000, 0x2000}},
}};
constexpr std::array<uint32_t, 2> kIoBases{0x300, 0x340};
constexpr std::array<unsigned, 2> kLines{3, 10};

// One packet as the protocol built it: a buffer per piece, each in storage
// of its own exact size, so that a read past a buffer shows.
struct Sent {
    PNDIS_PACKET packet = nullptr;
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    Bytes bytes;                  // the chain's bytes, in order
    int completions = 0;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
};

class Harness;

class SendProtocol : public ndis::Protocol {
public:
    explicit SendProtocol(Harness& h) : harness_(h) {}
    NDIS_STATUS receive(ndis::Binding&, std::span<const uint8_t> header, std::span<const uint8_t>,
                        UINT packet_size) override;
    void send_complete(ndis::Binding&, PNDIS_PACKET packet, NDIS_STATUS status) override;

private:
    Harness& harness_;
};

class Harness {
public:
    Harness()
    {
        for (size_t i = 0; i < kShapes.size(); i++) {
            machine::AdapterSpec fitting;
            fitting.board.io_base = kIoBases[i];
            fitting.board.slot_16bit = !kShapes[i].byte_wide;
            fitting.board.ram = {kShapes[i].ram};
            fitting.irq = kLines[i];
            fitting.cabled = false;  // the board times its own frames and keeps them
            m_.add_adapter(fitting);
            m_.adapter(i).config().set_hex("IoBaseAddress", kIoBases[i]);
            m_.adapter(i).config().set_hex("InterruptNumber", kLines[i]);
        }
        FUZZ_CHECK(m_.load_driver() == STATUS_SUCCESS, "the driver did not load");
        for (size_t i = 0; i < kShapes.size(); i++) {
            FUZZ_CHECK(m_.initialize(i) == NDIS_STATUS_SUCCESS, "adapter %zu did not come up", i);
            Station& s = stations_[i];
            s.index = i;
            s.board = &m_.board(i);
            s.a = static_cast<ADAPTER*>(m_.context(i));
            s.protocol = std::make_unique<SendProtocol>(*this);
            s.binding = m_.wrapper().bind(m_.adapter(i), *s.protocol);
            FUZZ_CHECK(s.binding != nullptr && s.binding->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED) ==
                                                   NDIS_STATUS_SUCCESS,
                       "binding refused");
        }
        m_.run_until_idle(kSettleTime);
        for (Station& s : stations_) {
            s.snapshot.take(m_, s.index, *s.a);
        }
    }

    void begin(FuzzInput& in)
    {
        resends_ = 0;
        station_ = &stations_[in.u8() % stations_.size()];
        a_ = station_->a;
        board_ = station_->board;
        station_->snapshot.restore(m_, station_->index, *a_);
        board_->clear_transmitted();
        m_.adapter(station_->index).error_log().clear();
        ring_before_ = board_->peek_memory(a_->RingStartAddress, a_->RingEndAddress - a_->RingStartAddress);
        for (Sent& s : sent_) {
            release(s);
        }
        sent_.clear();
        owed_.clear();
        cut_.reset();
        frames_on_wire_ = 0;
        cuts_allowed_ = 0;
        copy_failures_ = 0;
        transmit_counts_ = a_->XmitOk + a_->XmitErrors;
        seed_ = in.u8();
        frozen_copy_ = false;
        resends_ = 0;
        frames_arrived_ = 0;
        indications_ = 0;
        ring_written_ = false;
        require_clean(m_.problems(), "restoring the adapter");
    }

    void step(FuzzInput& in)
    {
        switch (in.u8() % 10) {
        case 0:
        case 1:
        case 2: send(in); break;
        case 3: burst(in); break;
        case 4: m_.run_for(hal::Nanoseconds(in.u8()) * 20 * hal::kMicrosecond); break;
        case 5: faults(in); break;
        case 6: reset(); break;
        case 7: settle(); break;
        case 8: resend_from_completions(in); break;
        default: arrivals(in); break;
        }
        check_wire();
        require_clean(m_.problems(), "the board or the wrapper found a fault");
        check_error_log();
    }

    void settle()
    {
        if (!m_.run_until_idle(kSettleTime)) {
            fail("the machine is still busy %llu ms after a step",
                 (unsigned long long)(kSettleTime / hal::kMillisecond));
        }
        check_wire();
        idle_checks();
    }

    void completed(PNDIS_PACKET packet, NDIS_STATUS status)
    {
        Sent* s = find(packet);
        FUZZ_CHECK(s != nullptr, "a completion for a packet this protocol never sent");
        FUZZ_CHECK(++s->completions == 1, "a %zu-byte packet completed %d times", s->bytes.size(), s->completions);
        s->status = status;
        uint32_t total = uint32_t(s->bytes.size());
        bool refused = total == 0 || total > kMaxFrame;
        if (status == NDIS_STATUS_REQUEST_ABORTED) {
            FUZZ_CHECK(in_reset_, "a packet aborted outside a reset");
            return;
        }
        if (refused) {
            FUZZ_CHECK(status == NDIS_STATUS_FAILURE, "a %u-byte packet completed with %08x, not refused", total,
                       status);
            return;
        }
        if (frozen_copy_) {
            // The one copy that fails: the remote DMA answers again after it.
            FUZZ_CHECK(status == NDIS_STATUS_FAILURE, "a %u-byte packet whose copy cannot start: %08x", total,
                       status);
            copy_failures_++;
            board_->faults().freeze_crda(false);
            frozen_copy_ = false;
            return;
        }
        FUZZ_CHECK(status == NDIS_STATUS_SUCCESS, "a %u-byte packet completed with %08x", total, status);
        Bytes frame = s->bytes;
        if (frame.size() < kMinFrame) {
            frame.resize(kMinFrame, kPad);
        }
        owed_.push_back(std::move(frame));
    }

    // A protocol may send again from its completion, inside the driver's
    // placement loop, and from an indication, inside the deferred handler
    // (during an overwrite recovery too); a budget keeps the chain finite.
    void send_again()
    {
        if (resends_ > 0 && room()) {
            resends_--;
            hand_over(build(resend_shape_));
        }
    }

    void indicated(std::span<const uint8_t> header, UINT packet_size)
    {
        FUZZ_CHECK(++indications_ <= frames_arrived_, "%zu indications for %zu frames", indications_,
                   frames_arrived_);
        FUZZ_CHECK(header.size() == 14 && std::equal(header.begin(), header.begin() + 6, a_->StationAddress) &&
                       packet_size + 14 <= kMaxFrame,
                   "an indication that no arriving frame matches");
        send_again();
    }

private:
    // ---- building packets ----------------------------------------------------------

    // A buffer length by kind: empty, one byte, short, odd, up to or across
    // the next slot boundary, or anything up to the longest chain.
    static uint32_t piece_length(FuzzInput& in, uint32_t at)
    {
        uint32_t to_boundary = kSlot - at % kSlot;
        switch (in.u8() % 8) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 2 + in.below(14);
        case 3: return 2 * in.below(128) + 1;
        case 4: return to_boundary;
        case 5: return to_boundary + 1 + in.below(2 * kSlot);
        case 6: return in.below(kSlot + 1);
        default: return in.below(kLongestChain + 1);
        }
    }

    // Buffer lengths whose total is mostly a frame's, now and then up to the
    // longest chain, and now and then cut to one of the edge totals exactly.
    static std::vector<uint32_t> chain_shape(FuzzInput& in)
    {
        std::vector<uint32_t> lengths;
        uint32_t at = 0;
        uint32_t most = (in.u8() & 0xC0) == 0xC0 ? kLongestChain : 1 + in.below(kMaxFrame);
        for (uint32_t n = in.below(kMaxBuffers + 1); n > 0; n--) {
            uint32_t length = std::min(piece_length(in, at), most - at);
            lengths.push_back(length);
            at += length;
        }
        uint8_t edge = in.u8();
        if (edge < kEdgeTotals.size()) {
            uint32_t total = kEdgeTotals[edge];
            if (at > total) {
                trim(lengths, at - total);
            } else if (total > at) {
                lengths.push_back(total - at);
            }
        }
        return lengths;
    }

    // Takes `excess` bytes off the end of the chain, leaving its buffers.
    static void trim(std::vector<uint32_t>& lengths, uint32_t excess)
    {
        for (auto it = lengths.rbegin(); it != lengths.rend() && excess > 0; ++it) {
            uint32_t cut = std::min(*it, excess);
            *it -= cut;
            excess -= cut;
        }
    }

    Sent& build(const std::vector<uint32_t>& lengths)
    {
        FUZZ_CHECK(packets_.available() > 0 && buffers_.available() >= lengths.size(), "the pools ran dry");
        sent_.emplace_back();
        Sent& s = sent_.back();
        s.packet = packets_.allocate();
        uint32_t x = (seed_ + 1) * 2654435761u + uint32_t(sent_.size()) * 40503u;
        for (uint32_t length : lengths) {
            auto storage = std::make_unique<uint8_t[]>(length);
            for (uint32_t i = 0; i < length; i++) {
                x = x * 1103515245u + 12345u;
                storage[i] = uint8_t(x >> 16);
            }
            s.bytes.insert(s.bytes.end(), storage.get(), storage.get() + length);
            ndis::chain_at_back(*s.packet, *buffers_.allocate(storage.get(), length));
            s.storage.push_back(std::move(storage));
        }
        return s;
    }

    void release(Sent& s)
    {
        ndis::release_chain(*s.packet, buffers_);
        packets_.free(s.packet);
    }

    Sent* find(PNDIS_PACKET packet)
    {
        for (Sent& s : sent_) {
            if (s.packet == packet) {
                return &s;
            }
        }
        return nullptr;
    }

    // ---- steps ---------------------------------------------------------------------

    void send(FuzzInput& in)
    {
        std::vector<uint32_t> lengths = chain_shape(in);
        if (room()) {
            hand_over(build(lengths));
        }
    }

    // Every packet of an input has its own pool entries until the input ends.
    bool room() const { return sent_.size() < kPackets; }

    // Several packets back to back, before any transmission ends: they fill
    // the slots and the rest wait in the send queue.
    void burst(FuzzInput& in)
    {
        uint32_t count = 2 + in.below(kMaxBurst - 1);
        std::vector<uint32_t> lengths = chain_shape(in);
        bool same = in.flag();
        for (uint32_t i = 0; i < count && room(); i++) {
            hand_over(build(same ? lengths : chain_shape(in)));
        }
    }

    // Frames for this station arrive from the wire, now and then one more
    // than the ring holds (an overwrite), while sends are under way.
    void arrivals(FuzzInput& in)
    {
        uint32_t count = 1 + in.below(12);
        uint32_t length = 60 + in.below(600);
        if (in.flag()) {
            board_->faults().force_overwrite();
        }
        for (uint32_t i = 0; i < count; i++) {
            Bytes frame(length + i, uint8_t(i));
            std::copy(a_->StationAddress, a_->StationAddress + 6, frame.begin());
            frame[6] = 0x02;
            board_->receive_from_wire(frame);
            frames_arrived_++;
        }
        ring_written_ = true;
    }

    void resend_from_completions(FuzzInput& in)
    {
        resends_ = 1 + in.below(kMaxBurst);
        resend_shape_ = chain_shape(in);
    }

    void hand_over(Sent& s)
    {
        NDIS_STATUS status = station_->binding->send(s.packet);
        FUZZ_CHECK(status == NDIS_STATUS_PENDING, "the send handler returned %08x", status);
    }

    // Faults for the next transmissions or the next copy: aborts (TXE and a
    // retransmission), transmissions that end without PTX (counted as
    // errors), a remote DMA whose address does not move (each such copy
    // waits 65535 reads; one is enough).
    void faults(FuzzInput& in)
    {
        uint8_t which = in.u8();
        unsigned count = 1 + in.below(3);
        switch (which % 3) {
        case 0: board_->faults().abort_transmits(count); break;
        case 1: board_->faults().clear_tsr_ptx(count); break;
        default:
            board_->faults().freeze_crda(true);
            frozen_copy_ = true;
            break;
        }
    }

    // The wrapper's reset: queued packets come back aborted, the frames in
    // the slots never go out, and the one on the wire may be cut.
    void reset()
    {
        if (board_->transmitting() && !owed_.empty()) {
            cut_ = owed_.front();
            cuts_allowed_++;
        }
        owed_.clear();
        in_reset_ = true;
        size_t before = sent_.size();
        NDIS_STATUS status = m_.reset(station_->index);
        in_reset_ = false;
        FUZZ_CHECK(status == NDIS_STATUS_SUCCESS, "reset failed: %08x", status);
        // Unless an aborted packet's completion sent again, nothing is left.
        FUZZ_CHECK(sent_.size() != before || (a_->ActiveSlot == -1 && a_->PendingHead == nullptr),
                   "reset left transmit bookkeeping");
    }

    // ---- checks --------------------------------------------------------------------

    // Frames reach the wire in the order their packets were completed.
    void check_wire()
    {
        for (const Bytes& frame : board_->transmitted()) {
            frames_on_wire_++;
            if (!owed_.empty() && frame == owed_.front()) {
                owed_.pop_front();
                cut_.reset();
            } else if (cut_ && frame == *cut_) {
                cut_.reset();
            } else {
                fail("a %zu-byte frame on the wire is not the next packet owed (%zu owed, next %zu bytes)",
                     frame.size(), owed_.size(), owed_.empty() ? size_t(0) : owed_.front().size());
            }
        }
        board_->clear_transmitted();
    }

    // Only failed copies are logged, each with the slot's card address.
    void check_error_log()
    {
        const ndis::ErrorLog& log = m_.adapter(station_->index).error_log();
        FUZZ_CHECK(log.size() == copy_failures_, "%zu error-log entries for %zu failed copies: %s", log.size(),
                   copy_failures_, log.format().c_str());
        for (const ndis::ErrorLogEntry& e : log.entries()) {
            FUZZ_CHECK(e.code == NDIS_ERROR_CODE_HARDWARE_FAILURE && e.values.size() == 2 && e.values[0] == 1 &&
                           e.values[1] >= a_->TransmitAreaAddress && e.values[1] < a_->RingStartAddress &&
                           (e.values[1] - a_->TransmitAreaAddress) % kSlot == 0,
                       "error log: %s", log.format().c_str());
        }
    }

    void idle_checks()
    {
        for (const Sent& s : sent_) {
            FUZZ_CHECK(s.completions == 1, "a %zu-byte packet completed %d times", s.bytes.size(), s.completions);
        }
        FUZZ_CHECK(m_.wrapper().sends().outstanding(m_.adapter(station_->index)) == 0, "packets left with the driver");
        FUZZ_CHECK(owed_.empty(), "%zu frames completed but never sent", owed_.size());
        FUZZ_CHECK(a_->ActiveSlot == -1 && !a_->TransmitStarted && a_->PendingHead == nullptr &&
                       a_->PendingTail == nullptr,
                   "transmit bookkeeping left busy: active %d, started %d", a_->ActiveSlot, a_->TransmitStarted);
        // SlotPacket is not looked at: a reset leaves it as it was, and nothing reads it.
        for (uint32_t i = 0; i < 12; i++) {
            FUZZ_CHECK(a_->SlotState[i] == 0, "slot %u left full", i);
        }
        uint64_t counted = uint64_t(a_->XmitOk) + a_->XmitErrors - transmit_counts_;
        FUZZ_CHECK(counted <= frames_on_wire_ && counted + cuts_allowed_ >= frames_on_wire_,
                   "%llu transmissions counted for %llu frames on the wire", (unsigned long long)counted,
                   (unsigned long long)frames_on_wire_);
        FUZZ_CHECK((a_->PendingInterrupts & kServedEvents) == 0, "events %02x left pending", a_->PendingInterrupts);
        FUZZ_CHECK(board_->current_page() == 0, "register page %d left selected", board_->current_page());
        FUZZ_CHECK(!board_->loopback() && !board_->stopped(), "controller left stopped or in loopback");
        FUZZ_CHECK(ring_written_ || board_->peek_memory(a_->RingStartAddress, ring_before_.size()) == ring_before_,
                   "the send path wrote into the receive ring");
        require_clean(m_.problems(), "the board or the wrapper found a fault");
        check_error_log();
    }

    struct Station {
        size_t index = 0;
        board::Board* board = nullptr;
        ADAPTER* a = nullptr;
        ndis::Binding* binding = nullptr;
        AdapterSnapshot snapshot;
        std::unique_ptr<SendProtocol> protocol;
    };

    // Declared before the machine, which hands packets back as it goes.
    ndis::PacketPool packets_{kPackets};
    ndis::BufferPool buffers_{kPackets * (kMaxBuffers + 1)};
    machine::Machine m_;
    std::array<Station, kShapes.size()> stations_;
    Station* station_ = nullptr;
    ADAPTER* a_ = nullptr;
    board::Board* board_ = nullptr;
    std::deque<Sent> sent_;
    std::deque<Bytes> owed_;          // frames completed with success, not yet seen on the wire
    std::optional<Bytes> cut_;        // the frame a reset may have cut, or let finish
    Bytes ring_before_;
    uint64_t frames_on_wire_ = 0;
    uint64_t cuts_allowed_ = 0;
    uint64_t transmit_counts_ = 0;
    size_t copy_failures_ = 0;
    uint8_t seed_ = 0;
    bool frozen_copy_ = false;  // the next copy's remote DMA will not start
    bool in_reset_ = false;
    uint32_t resends_ = 0;
    size_t frames_arrived_ = 0;
    size_t indications_ = 0;
    bool ring_written_ = false;  // frames arrived: the ring is no longer as it was
    std::vector<uint32_t> resend_shape_;
};

void SendProtocol::send_complete(ndis::Binding&, PNDIS_PACKET packet, NDIS_STATUS status)
{
    harness_.completed(packet, status);
    harness_.send_again();
}

NDIS_STATUS SendProtocol::receive(ndis::Binding&, std::span<const uint8_t> header, std::span<const uint8_t>,
                                  UINT packet_size)
{
    harness_.indicated(header, packet_size);
    return NDIS_STATUS_SUCCESS;
}

} // namespace
} // namespace vornix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vornix::fuzz;
    // Built once and kept for the whole run; never torn down.
    static Harness* harness = new Harness;
    FuzzInput in(data, size);
    harness->begin(in);
    for (int i = 0; i < kMaxSteps && !in.empty(); i++) {
        harness->step(in);
    }
    harness->settle();
    return 0;
}
