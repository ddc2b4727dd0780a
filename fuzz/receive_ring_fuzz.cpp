// The receive ring under attack. Two running adapters of different shapes
// (word-wide with 16 KB of packet memory, byte-wide with 8 KB), each with a
// promiscuous recording protocol that fetches every frame it is shown; an
// input picks one, which starts from its state right after initialization
// (adapter_snapshot.h), and is a script of steps: arbitrary bytes poked into
// the ring pages, arbitrary ring positions (ReadPage with BNRY behind it,
// and CURR set on page 1), bursts of frames the controller stores (with
// damaged headers, receive errors, forced overwrites, tally overflows),
// receive passes run straight from the deferred handler, sends left on the
// wire, lookahead sizes, transfer shapes and extra transfer requests of any
// offset and count. After every step the receive pass must have stayed
// inside the ring and inside each frame, indicated only what the header
// allows, handed the bytes of card memory over unchanged, and left the board
// and the wrapper with nothing to report.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/lifecycle/adapter.h"
#include "fuzz/adapter_snapshot.h"
#include "fuzz/fuzz_support.h"
#include "host/machine/machine.h"
#include "host/ndis/packets.h"
#include "protocols/recording_protocol.h"

namespace vornix::fuzz {
namespace {

namespace reg = board::reg;
namespace cr = board::cr;

constexpr uint32_t kPage = 256;
constexpr uint32_t kEthernetHeader = 14;
constexpr uint32_t kMaxLookahead = 238;
constexpr uint32_t kMaxPacket = 1500;
constexpr uint32_t kMinPacket = 46;
constexpr uint32_t kHeaderRead = 6;       // receive header and two frame bytes
constexpr uint32_t kLookaheadRead = 252;  // Ethernet header and the largest lookahead
constexpr uint32_t kPrepareRead = 2;      // the short read ahead of every remote write
constexpr uint32_t kFramesPerPass = 11;
constexpr uint32_t kLongestFrame = 1600;  // longer than Ethernet allows: the driver refuses them
constexpr uint32_t kShortFrame = 600;     // most frames are shorter than this
constexpr uint32_t kMinSend = 60;
constexpr uint32_t kMaxSend = 1514;
constexpr uint32_t kExtraRoom = 1600;
constexpr int kMaxSteps = 20;
constexpr hal::Nanoseconds kStepTime = 2 * hal::kSecond;
// Far beyond any real step (eleven maximum frames and their transfers take
// well under 100 000 accesses); reaching it means a pass that never ends.
constexpr uint64_t kAccessesPerStep = 3'000'000;
constexpr uint8_t kPage1Running = 0x62;  // CR: page 1, started, remote DMA aborted
constexpr uint8_t kPage0Running = 0x22;  // CR: page 0, the same
constexpr uint8_t kServedEvents = 0x3F;  // PRX to CNT: the deferred handler serves them all

// The adapters: slot width and the packet memory the bring-up measures.
struct Shape {
    bool byte_wide;
    board::MemoryRegion ram;
};
// Two, not more: every port access samples every adapter's interrupt line.
constexpr std::array<Shape, 2> kShapes{{
    {false, {0x4000, 0x4000}},  // word-wide, a 52-page ring ending at page 0x80
    {true, {0x4000, 0x2000}},   // byte-wide, a 20-page ring ending at page 0x60
}};
constexpr std::array<uint32_t, 2> kIoBases{0x300, 0x340};
constexpr std::array<unsigned, 2> kLines{3, 10};

struct RemoteRead {
    uint32_t start;
    uint32_t count;
};

// The remote reads the board's port window has seen, from the bus trace:
// RSAR and RBCR as last written on page 0, taken when CR starts a read.
class RemoteReadLog {
public:
    std::vector<RemoteRead> take(hal::PortBus& bus, uint32_t io_base)
    {
        std::vector<RemoteRead> reads;
        for (const hal::TraceRecord& r : bus.trace()) {
            if (!r.write || r.port < io_base || r.port >= io_base + reg::PORT_COUNT) {
                continue;
            }
            if (r.offset == reg::CR) {
                if (((r.value >> cr::RD_SHIFT) & cr::RD_MASK) == cr::RD_READ) {
                    reads.push_back({rsar_, rbcr_});
                }
            } else if (r.page == 0) {
                remember(r.offset, uint8_t(r.value));
            }
        }
        bus.clear_trace();
        return reads;
    }

private:
    void remember(uint32_t offset, uint8_t value)
    {
        switch (offset) {
        case reg::RSAR0: rsar_ = (rsar_ & 0xFF00) | value; break;
        case reg::RSAR1: rsar_ = (rsar_ & 0x00FF) | uint32_t(value) << 8; break;
        case reg::RBCR0: rbcr_ = (rbcr_ & 0xFF00) | value; break;
        case reg::RBCR1: rbcr_ = (rbcr_ & 0x00FF) | uint32_t(value) << 8; break;
        default: break;
        }
    }
    uint32_t rsar_ = 0;
    uint32_t rbcr_ = 0;
};

// A transfer request beside the protocol's own: data offset, count, and
// the size of the one buffer it fills.
struct ExtraTransfer {
    UINT offset = 0;
    UINT count = 0;
    UINT room = 0;
};

class Harness;

// The recording protocol, with a look at the adapter just before and just
// after each frame it is shown (the transfer happens in between).
class RingProtocol : public protocols::RecordingProtocol {
public:
    explicit RingProtocol(Harness& h) : harness_(h) {}
    NDIS_STATUS receive(ndis::Binding& binding, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override;
    void receive_complete(ndis::Binding& binding) override;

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
            fitting.cabled = false;  // what one sends, the others must not receive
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
            s.protocol = std::make_unique<RingProtocol>(*this);
            FUZZ_CHECK(s.board->registers().pstart == s.a->RingFirstPage &&
                           s.board->registers().pstop == s.a->RingStopPage,
                       "the controller's ring is not the record's");
            FUZZ_CHECK(s.protocol->bind(m_, i, NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_BROADCAST |
                                                   NDIS_PACKET_TYPE_DIRECTED),
                       "binding refused");
        }
        m_.run_until_idle(kStepTime);
        for (Station& s : stations_) {
            s.snapshot.take(m_, s.index, *s.a);
        }
        // The wrapper's hook samples the interrupt lines; this one also
        // bounds the step and watches ReadPage on every access.
        m_.bus().set_after_access_hook([this] { after_access(); });
        m_.bus().set_trace(true);
    }

    // Picks the adapter and returns it to its state after initialization.
    void begin(FuzzInput& in)
    {
        select(stations_[in.u8() % stations_.size()]);
        station_->snapshot.restore(m_, station_->index, *a_);
        board_->clear_transmitted();
        station_->protocol->clear();
        shape_.clear();
        transfer_offset_ = 0;
        station_->protocol->transfer_frames(shape_, transfer_offset_);
        lookahead_ = kMaxLookahead;
        frames_in_pass_ = 0;
        extra_.reset();
        m_.bus().clear_trace();
        idle_checks();
    }

    // One step, and unless it left sends on their way, the machine run
    // until nothing more happens and checked.
    void step(FuzzInput& in)
    {
        step_start_ = m_.bus().access_count();
        taken_.reset();
        switch (in.u8() % 8) {
        case 0: poke(in); break;
        case 1: position(in); break;
        case 2: frames(in); break;
        case 3: deferred_pass(); break;
        case 4: lookahead(in); break;
        case 5: shape(in); break;
        case 6: send(in); return;  // the next step meets the transmissions under way
        default: m_.run_for(hal::Nanoseconds(in.u8()) * 50 * hal::kMicrosecond); break;
        }
        settle();
    }

    void settle()
    {
        if (!m_.run_until_idle(kStepTime)) {
            fail("the machine is still busy %llu ms after a step", (unsigned long long)(kStepTime / hal::kMillisecond));
        }
        idle_checks();
    }

    // ---- the protocol's view ----------------------------------------------------

    void before_indication(std::span<const uint8_t> header, std::span<const uint8_t> lookahead, UINT packet_size)
    {
        check_pass_reads(reads_.take(m_.bus(), io_base()));
        FUZZ_CHECK(header.size() == kEthernetHeader, "header size %zu", header.size());
        // The lookahead is one read from the frame's first byte of the
        // Ethernet header and the smaller of frame length and limit (so it
        // runs past the end of a short frame); a word-wide card rounds its
        // count up to whole words.
        uint32_t copied = kEthernetHeader + std::min(a_->ReceiveFrameLength, lookahead_);
        uint32_t count = a_->ByteWide ? copied : copied + (copied & 1);
        FUZZ_CHECK(last_pass_read_.start == a_->RcvFrameAddress && last_pass_read_.count == count,
                   "lookahead read %u bytes at %04x, frame at %04x, %u bytes expected", last_pass_read_.count,
                   last_pass_read_.start, a_->RcvFrameAddress, count);
        FUZZ_CHECK(packet_size <= kMaxPacket && packet_size >= kMinPacket, "packet size %u", packet_size);
        FUZZ_CHECK(lookahead.size() <= kMaxLookahead && lookahead.size() <= packet_size,
                   "lookahead %zu for packet size %u", lookahead.size(), packet_size);
        FUZZ_CHECK(lookahead.size() == std::min<size_t>(lookahead_, packet_size),
                   "lookahead %zu with limit %u and packet size %u", lookahead.size(), lookahead_, packet_size);
        FUZZ_CHECK(a_->ReceiveFrameLength == packet_size + kEthernetHeader, "frame length %u, packet size %u",
                   a_->ReceiveFrameLength, packet_size);
        FUZZ_CHECK(in_ring_page(a_->RcvHeader[1]), "indicated a header whose next page is %02x",
                   a_->RcvHeader[1]);
        std::vector<uint8_t> shown(header.begin(), header.end());
        shown.insert(shown.end(), lookahead.begin(), lookahead.end());
        FUZZ_CHECK(shown == ring_bytes(a_->RcvFrameAddress, shown.size()),
                   "header and lookahead differ from card memory at %04x", a_->RcvFrameAddress);
        FUZZ_CHECK(++frames_in_pass_ <= kFramesPerPass, "more than %u frames in one pass", kFramesPerPass);
        packet_size_ = packet_size;
        circling_check();
    }

    void after_indication(const protocols::Indication& ind, ndis::Binding& binding)
    {
        check_transfer_reads();
        FUZZ_CHECK(ind.transfer_status == NDIS_STATUS_SUCCESS, "transfer failed: %08x", ind.transfer_status);
        UINT offset = std::min<UINT>(transfer_offset_, UINT(ind.lookahead.size()));
        UINT count = packet_size_ - offset;
        std::vector<UINT> lengths = protocols::cut_shape(shape_, count, false);
        UINT room = 0;
        for (UINT n : lengths) {
            room += n;
        }
        FUZZ_CHECK(ind.transfer_bytes == std::min(count, room), "transferred %u of %u into %u bytes",
                   ind.transfer_bytes, count, room);
        FUZZ_CHECK(ind.frame == ring_bytes(a_->RcvFrameAddress, ind.frame.size()),
                   "transferred bytes differ from card memory");
        if (extra_) {
            extra_transfer(binding, *extra_);
        }
    }

    // A second request of the protocol's own choosing, which may start
    // past the frame or run beyond its end; it fails at once, or is cut at
    // the frame's end and at the buffer's.
    void extra_transfer(ndis::Binding& binding, const ExtraTransfer& x)
    {
        ndis::release_chain(*extra_packet_, extra_buffers_);
        ndis::chain_at_back(*extra_packet_, *extra_buffers_.allocate(extra_area_.data(), x.room));
        ndis::TransferResult r = binding.transfer_data(extra_packet_, x.offset, x.count);
        check_transfer_reads();
        UINT frame = a_->ReceiveFrameLength;
        if (x.offset + kEthernetHeader > frame) {
            FUZZ_CHECK(r.status == NDIS_STATUS_FAILURE && r.bytes == 0, "transfer from %u of a %u-byte frame: %08x, %u",
                       x.offset, frame, r.status, r.bytes);
            return;
        }
        UINT expected = std::min({x.count, frame - kEthernetHeader - x.offset, x.room});
        FUZZ_CHECK(r.status == NDIS_STATUS_SUCCESS && r.bytes == expected,
                   "transfer of %u from %u of a %u-byte frame into %u: %08x, %u bytes", x.count, x.offset, frame,
                   x.room, r.status, r.bytes);
        std::vector<uint8_t> got(extra_area_.begin(), extra_area_.begin() + r.bytes);
        FUZZ_CHECK(got == ring_bytes(a_->RcvFrameAddress + kEthernetHeader + x.offset, r.bytes),
                   "transferred bytes differ from card memory");
    }

    void receive_complete() { frames_in_pass_ = 0; }

private:
    // ---- steps -------------------------------------------------------------------

    void poke(FuzzInput& in)
    {
        uint32_t at = in.below(ring_bytes_total());
        for (uint8_t b : in.take(1 + in.u8())) {
            board_->poke_memory(a_->RingStartAddress + at, b);
            at = (at + 1) % ring_bytes_total();
        }
    }

    // ReadPage with BNRY behind it and CURR anywhere in the ring, written as
    // a driver routine would: shut out from the ISR, back on page 0 at once.
    void position(FuzzInput& in)
    {
        a_->ReadPage = uint8_t(a_->RingFirstPage + in.below(ring_pages()));
        curr_ = uint8_t(a_->RingFirstPage + in.below(ring_pages()));
        m_.wrapper().interrupts().synchronize(&a_->InterruptObject, &Harness::write_position, this);
    }

    static BOOLEAN write_position(PVOID context)
    {
        auto* h = static_cast<Harness*>(context);
        hal::PortBus& bus = h->m_.bus();
        uint32_t base = h->io_base();
        bus.write8(base + reg::CR, kPage1Running);
        bus.write8(base + reg::CURR, h->curr_);
        bus.write8(base + reg::CR, kPage0Running);
        bus.write8(base + reg::BNRY, h->behind(h->a_->ReadPage));
        return FALSE;
    }

    // Frames the controller stores one after the other from CURR before the
    // driver hears of any; the first perhaps with a fault on it. The faults
    // byte: bits 0-1 header damage (none, equal length bytes, one shift unit
    // late, random), 0x04 CRC error, 0x08 alignment error, 0x10 overwrite,
    // 0x80 tally overflow; bits 5-6 the destination (input bytes, station,
    // broadcast).
    void frames(FuzzInput& in)
    {
        uint32_t count = 1 + in.below(kFramesPerPass + 2);
        uint32_t length = frame_length(in, 1, kLongestFrame);
        uint32_t growth = in.u8();
        uint8_t faults = in.u8();
        std::vector<uint8_t> f(length);
        std::span<const uint8_t> given = in.take(std::min<uint32_t>(length, 16));
        std::copy(given.begin(), given.end(), f.begin());
        uint32_t x = length * 2654435761u + faults;
        for (size_t i = given.size(); i < f.size(); i++) {
            x = x * 1103515245u + 12345u;
            f[i] = uint8_t(x >> 16);
        }
        if ((faults & 0x60) == 0x20 && length >= 6) {
            std::copy(a_->StationAddress, a_->StationAddress + 6, f.begin());
        } else if ((faults & 0x60) == 0x40 && length >= 6) {
            std::fill(f.begin(), f.begin() + 6, 0xFF);
        }
        board::FaultPlan& plan = board_->faults();
        static constexpr board::HeaderDamage kDamage[] = {
            board::HeaderDamage::EqualLengthBytes, board::HeaderDamage::ShiftedLate, board::HeaderDamage::RandomBytes};
        if (faults & 0x03) {
            plan.damage_headers(kDamage[(faults & 0x03) - 1], 1);
        }
        plan.crc_errors((faults & 0x04) ? 1 : 0);
        plan.alignment_errors((faults & 0x08) ? 1 : 0);
        if (faults & 0x10) {
            plan.force_overwrite();
        }
        if (faults & 0x80) {
            plan.overflow_tally(board::Tally(faults % 3));
        }
        for (uint32_t i = 0; i < count; i++) {
            board_->receive_from_wire(f);
            f.resize(1 + (f.size() + growth) % kLongestFrame, 0x3C);
        }
        // Only the first frame has the faults; an overwrite not yet forced stays.
        plan.damage_headers(board::HeaderDamage::EqualLengthBytes, 0);
        plan.crc_errors(0);
        plan.alignment_errors(0);
    }

    // A receive pass straight from the deferred handler, as an interrupt
    // with PRX would run it: ISR, deferred handler, enable.
    void deferred_pass()
    {
        ndis::Dispatcher& d = m_.wrapper().dispatcher();
        ndis::MiniportAdapter& adapter = m_.adapter(station_->index);
        BOOLEAN recognized = FALSE, queue = FALSE;
        d.isr(adapter, &recognized, &queue);
        a_->PendingInterrupts |= board::isr::PRX;
        d.handle_interrupt(adapter);
        d.enable_interrupt(adapter);
    }

    void lookahead(FuzzInput& in)
    {
        ULONG value = in.u8();
        ULONG read = 0, needed = 0;
        NDIS_STATUS s = m_.wrapper().dispatcher().set(m_.adapter(station_->index), OID_GEN_CURRENT_LOOKAHEAD, &value,
                                                      sizeof value, &read, &needed);
        if (value <= kMaxLookahead) {
            FUZZ_CHECK(s == NDIS_STATUS_SUCCESS, "lookahead %lu refused", (unsigned long)value);
            lookahead_ = value;
        } else {
            FUZZ_CHECK(s == NDIS_STATUS_INVALID_LENGTH, "lookahead %lu: status %08x", (unsigned long)value, s);
        }
        FUZZ_CHECK(a_->LookaheadLimit == lookahead_, "LookaheadLimit %u, expected %u", a_->LookaheadLimit,
                   lookahead_);
    }

    // The buffers later frames are fetched into, from which data offset,
    // and perhaps a second request of any offset, count and buffer size.
    void shape(FuzzInput& in)
    {
        shape_.clear();
        for (uint32_t n = in.below(5); n > 0; n--) {
            uint8_t v = in.u8();
            shape_.push_back(v == 0xFF ? protocols::kRest : v);
        }
        transfer_offset_ = in.u8();
        station_->protocol->transfer_frames(shape_, transfer_offset_);
        extra_.reset();
        if (in.flag()) {
            ExtraTransfer x;
            x.offset = in.below(kLongestFrame);
            x.count = in.flag() ? UINT(-1) - in.u8() : in.below(kLongestFrame);
            x.room = in.below(kExtraRoom + 1);
            extra_ = x;
        }
    }

    // Packets handed to the driver, perhaps the first to be aborted on the
    // wire; they are still on their way when the next step begins.
    void send(FuzzInput& in)
    {
        uint32_t count = 1 + in.below(4);
        std::vector<uint8_t> f(frame_length(in, kMinSend, kMaxSend), 0x5A);
        std::fill(f.begin(), f.begin() + 6, 0xFF);
        std::vector<UINT> split;
        for (uint32_t n = in.below(3); n > 0; n--) {
            split.push_back(in.u8());
        }
        uint8_t faults = in.u8();
        board_->faults().abort_transmits(faults & 0x01);
        board_->faults().clear_tsr_ptx((faults & 0x02) ? 1 : 0);
        for (uint32_t i = 0; i < count; i++) {
            station_->protocol->send(f, split);
        }
    }

    // A length in [least, most], mostly short: long frames cost a port
    // access per byte or word and page crossings come with a few hundred.
    static uint32_t frame_length(FuzzInput& in, uint32_t least, uint32_t most)
    {
        uint32_t top = (in.u8() & 0x80) ? most : std::min(most, least + kShortFrame);
        return least + in.below(top - least + 1);
    }

    // ---- checks ------------------------------------------------------------------

    // Within one step the ring's contents stand still, so a walk that takes
    // a frame from the same page twice is going round the ring past CURR.
    // Known bug (known-bugs/receive_ring/): the deferred handler then serves
    // reception for ever. Stepped around by making the next header one the
    // driver rejects, which sends it back to CURR.
    void circling_check()
    {
        if (!taken_[a_->ReadPage]) {
            taken_.set(a_->ReadPage);
            return;
        }
        if (strict()) {
            fail("frame at page %02x taken twice in one step: the walk circles the ring past CURR %02x",
                 a_->ReadPage, board_->registers().curr);
        }
        static bool noted = false;
        note_known_bug(noted, "the receive walk circles the ring past CURR and never ends");
        uint32_t next = a_->RingStartAddress + uint32_t(a_->RcvHeader[1] - a_->RingFirstPage) * kPage;
        board_->poke_memory(next, std::array<uint8_t, 4>{});
        taken_.reset();
    }

    void after_access()
    {
        if (a_ != nullptr) {
            FUZZ_CHECK(in_ring_page(a_->ReadPage), "ReadPage %02x outside the ring [%02x, %02x)", a_->ReadPage,
                       a_->RingFirstPage, a_->RingStopPage);
            FUZZ_CHECK(m_.bus().access_count() - step_start_ < kAccessesPerStep,
                       "no end to the step after %llu port accesses", (unsigned long long)kAccessesPerStep);
        }
        m_.wrapper().interrupts().poll();
    }

    void idle_checks()
    {
        check_pass_reads(reads_.take(m_.bus(), io_base()));
        require_clean(m_.problems(), "the board or the wrapper found a fault");
        ndis::ErrorLog& log = m_.adapter(station_->index).error_log();
        FUZZ_CHECK(log.empty(), "error log: %s", log.format().c_str());
        FUZZ_CHECK(in_ring_page(a_->ReadPage), "ReadPage %02x outside the ring", a_->ReadPage);
        FUZZ_CHECK(board_->registers().bnry == behind(a_->ReadPage), "BNRY %02x with ReadPage %02x",
                   board_->registers().bnry, a_->ReadPage);
        FUZZ_CHECK(board_->current_page() == 0, "register page %d left selected", board_->current_page());
        FUZZ_CHECK((a_->PendingInterrupts & kServedEvents) == 0, "events %02x left pending", a_->PendingInterrupts);
        FUZZ_CHECK(!a_->OverflowInProgress, "overwrite recovery left unfinished");
        FUZZ_CHECK(!board_->loopback() && !board_->stopped(), "controller left stopped or in loopback");
        FUZZ_CHECK(a_->LookaheadLimit <= kMaxLookahead, "LookaheadLimit %u", a_->LookaheadLimit);
    }

    // Outside a transfer the driver reads only receive headers, lookaheads
    // (the one read allowed to run past the ring's end, where the remote DMA
    // wraps), and the short reads ahead of remote writes in the transmit area.
    void check_pass_reads(const std::vector<RemoteRead>& reads)
    {
        for (const RemoteRead& r : reads) {
            if (r.count == kPrepareRead && r.start >= a_->TransmitAreaAddress &&
                r.start + r.count <= a_->RingStartAddress) {
                continue;
            }
            FUZZ_CHECK(in_ring(r.start), "remote read of %u bytes at %04x outside the ring", r.count, r.start);
            uint32_t offset = (r.start - a_->RingStartAddress) % kPage;
            bool header = offset == 0 && r.count == kHeaderRead;
            bool lookahead = (offset == 4 || offset == 4 + shift()) && r.count <= kLookaheadRead;
            FUZZ_CHECK(header || lookahead, "remote read of %u bytes at %04x is neither header nor lookahead",
                       r.count, r.start);
            FUZZ_CHECK(lookahead || r.start + r.count <= a_->RingEndAddress, "header read past the ring's end");
        }
        if (!reads.empty()) {
            last_pass_read_ = reads.back();
        }
    }

    void check_transfer_reads()
    {
        for (const RemoteRead& r : reads_.take(m_.bus(), io_base())) {
            check_transfer_read(r);
        }
    }

    // A transfer reads inside the ring, never across its end, and inside the
    // frame; a word-wide card may take one neighbour byte at either end. One
    // empty read may start at the ring's end: a word-wide copy of one byte
    // from an odd address takes that byte with a word read below it and
    // then programs the rest, a read of 0 bytes, at the next address, which
    // for the ring's last byte is PSTOP. Nothing moves, so it reads nothing
    // outside the ring.
    void check_transfer_read(const RemoteRead& r)
    {
        uint32_t slop = a_->ByteWide ? 0 : 1;
        if (r.count == 0 && !a_->ByteWide && r.start == a_->RingEndAddress) {
            return;
        }
        FUZZ_CHECK(in_ring(r.start) && r.start + r.count <= a_->RingEndAddress,
                   "transfer read of %u bytes at %04x leaves the ring [%04x, %04x)", r.count, r.start,
                   a_->RingStartAddress, a_->RingEndAddress);
        uint32_t from = (r.start + ring_bytes_total() - a_->RcvFrameAddress) % ring_bytes_total();
        FUZZ_CHECK(from + slop >= kEthernetHeader && from + r.count <= a_->ReceiveFrameLength + slop,
                   "transfer read of frame bytes [%u, %u) of a %u-byte frame", from, from + r.count,
                   a_->ReceiveFrameLength);
    }

    bool in_ring(uint32_t address) const
    {
        return address >= a_->RingStartAddress && address < a_->RingEndAddress;
    }
    bool in_ring_page(uint8_t page) const { return page >= a_->RingFirstPage && page < a_->RingStopPage; }
    uint32_t ring_pages() const { return uint32_t(a_->RingStopPage - a_->RingFirstPage); }
    uint32_t ring_bytes_total() const { return ring_pages() * kPage; }
    uint32_t shift() const { return a_->ByteWide ? 1 : 2; }
    uint8_t behind(uint8_t page) const
    {
        return page == a_->RingFirstPage ? uint8_t(a_->RingStopPage - 1) : uint8_t(page - 1);
    }

    // Card memory from an address in the ring, continuing at the ring's
    // start past its end, as the remote DMA does.
    std::vector<uint8_t> ring_bytes(uint32_t address, size_t n) const
    {
        std::vector<uint8_t> out(n);
        uint32_t at = address - a_->RingStartAddress;
        for (size_t i = 0; i < n; i++) {
            out[i] = board_->peek_memory(a_->RingStartAddress + (at + uint32_t(i)) % ring_bytes_total());
        }
        return out;
    }

    struct Station {
        size_t index = 0;
        board::Board* board = nullptr;
        ADAPTER* a = nullptr;
        AdapterSnapshot snapshot;
        std::unique_ptr<RingProtocol> protocol;
    };

    void select(Station& s)
    {
        station_ = &s;
        board_ = s.board;
        a_ = s.a;
    }
    uint32_t io_base() const { return board_->config().io_base; }

    machine::Machine m_;
    std::array<Station, kShapes.size()> stations_;
    Station* station_ = nullptr;
    board::Board* board_ = nullptr;
    ADAPTER* a_ = nullptr;
    RemoteReadLog reads_;
    RemoteRead last_pass_read_{};
    uint64_t step_start_ = 0;
    uint8_t curr_ = 0;
    uint32_t lookahead_ = kMaxLookahead;
    std::vector<UINT> shape_;
    UINT transfer_offset_ = 0;
    UINT packet_size_ = 0;
    uint32_t frames_in_pass_ = 0;
    std::bitset<256> taken_;  // pages frames were taken from in this step
    std::optional<ExtraTransfer> extra_;
    ndis::PacketPool extra_packets_{1};
    ndis::BufferPool extra_buffers_{1};
    PNDIS_PACKET extra_packet_ = extra_packets_.allocate();
    std::vector<uint8_t> extra_area_ = std::vector<uint8_t>(kExtraRoom);
};

NDIS_STATUS RingProtocol::receive(ndis::Binding& binding, std::span<const uint8_t> header,
                                  std::span<const uint8_t> lookahead, UINT packet_size)
{
    harness_.before_indication(header, lookahead, packet_size);
    NDIS_STATUS s = RecordingProtocol::receive(binding, header, lookahead, packet_size);
    harness_.after_indication(indications().back(), binding);
    return s;
}

void RingProtocol::receive_complete(ndis::Binding& binding)
{
    RecordingProtocol::receive_complete(binding);
    harness_.receive_complete();
    clear();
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
