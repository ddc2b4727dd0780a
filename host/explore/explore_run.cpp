/*
 * Drives one simulated adapter through a path and turns what happens on the bus and the processor
 * meanwhile into numbered points. The constructor brings the machine up, lets it settle, and only
 * then puts after_access() on the bus. run_path() clears the records, takes fresh baselines of the
 * counts and opens the window with in_path_. Inside it the hook fills accesses_ and points_, calls
 * raise_event() at the chosen point, and then lets the wrapper poll. A failed bring-up leaves a_
 * null, so ready() must hold before a path is run.
 */
#include "host/explore/explore_run.h"

#include <cstdio>
#include <cstring>

namespace vornix::explore {

namespace {

constexpr hal::Nanoseconds kSettleLimit = 10 * hal::kSecond;
constexpr size_t kArrivingLength = 100;
constexpr size_t kLongFrame = 1514;
constexpr std::array<uint8_t, 6> kStation{0x00, 0x00, 0xC0, 0x12, 0x34, 0x56};  // the board's PROM address
constexpr std::array<uint8_t, 6> kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// The bytes depend on length and seed alone, so frames in separate runs compare equal. The length
// must be at least 7, for the destination and the first source byte.
Bytes frame_to(const std::array<uint8_t, 6>& destination, size_t length, uint32_t seed)
{
    Bytes f(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        f[i] = uint8_t(x >> 16);
    }
    std::copy(destination.begin(), destination.end(), f.begin());
    f[6] = 0x02;  // a unicast source
    return f;
}

// Accesses made by the ISR or by what the wrapper runs once it has control
// again are not the path's.
bool belongs_to_path(std::optional<ndis::Handler> running)
{
    using ndis::Handler;
    // With no handler running the access is the path's own, and so is one made inside a handler
    // not named here, such as Synchronized.
    return !running || (*running != Handler::Isr && *running != Handler::HandleInterrupt &&
                        *running != Handler::EnableInterrupt && *running != Handler::TransferData);
}

// Nor is the code of the interrupt's entry and exit or of a deferred call's
// dispatch, which the processor charges around those handlers.
bool path_code(cpu::Kind running) { return running != cpu::Kind::Interrupt && running != cpu::Kind::Deferred; }

} // namespace

std::string describe(const Access& a)
{
    char text[64];
    // An 8-bit write of 0x40 to offset 7 on page 0 gives "W8 +07 p0 0x40"; a 16-bit value is
    // padded to four digits.
    std::snprintf(text, sizeof text, "%s%d +%02x p%d 0x%0*x", a.write ? "W" : "R", a.width, a.offset, a.page,
                  a.width == 16 ? 4 : 2, a.value);
    return text;
}

Bytes Run::arriving_frame() { return frame_to(kStation, kArrivingLength, 7); }

Run::Run(const Path& path, bool transmission_under_way, const cpu::Profile& processor)
{
    m_.processor().set_profile(processor);
    machine::AdapterSpec layout;
    layout.board.slot_16bit = !path.byte_wide;
    layout.cabled = false;  // the board times its own frames and keeps what it sent
    m_.add_adapter(layout);
    if (m_.load_driver() != STATUS_SUCCESS || m_.initialize(0) != NDIS_STATUS_SUCCESS) {
        return;
    }
    a_ = static_cast<ADAPTER*>(m_.context(0));
    binding_ = m_.wrapper().bind(m_.adapter(0), protocol_);
    if (binding_ != nullptr) {
        binding_->set_packet_filter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
    }
    m_.run_until_idle(kSettleLimit);
    // Bring-up ran under the hook already in place, so none of its accesses pass through
    // after_access().
    m_.bus().set_after_access_hook([this] { after_access(); });
    if (transmission_under_way) {
        send({frame_to(kPeer, kLongFrame, 3)});
        // Records whether the board is really sending, not what was asked for;
        // run_out_transmission() and the first point rely on it.
        transmission_under_way_ = board().transmitting();
    }
}

std::optional<hal::Nanoseconds> Run::run_out_transmission()
{
    if (!transmission_under_way_) {
        return std::nullopt;
    }
    while (board().transmitting()) {
        if (!m_.clock().run_next()) {
            return std::nullopt;
        }
    }
    return m_.clock().now();
}

Run::~Run()
{
    // The wrapper's own hook again, for the halt that the machine makes.
    m_.bus().set_after_access_hook([this] { m_.wrapper().interrupts().poll(); });
}

bool Run::ready() const { return a_ != nullptr && binding_ != nullptr; }

NDIS_STATUS Run::send(const std::vector<Bytes>& pieces)
{
    PNDIS_PACKET p = packets_.allocate();
    for (const Bytes& piece : pieces) {
        // The buffer is given the address of this copy, so the copy stays in storage_ for the life
        // of the Run. Growing a deque at its end leaves earlier elements where they are.
        storage_.push_back(piece);
        ndis::chain_at_back(*p, *buffers_.allocate(storage_.back().data(), UINT(storage_.back().size())));
    }
    return binding_->send(p);
}

NDIS_STATUS Run::set(NDIS_OID oid, std::span<const uint8_t> value)
{
    Bytes buffer(value.begin(), value.end());
    ULONG read = 0, needed = 0;
    return m_.wrapper().dispatcher().set(m_.adapter(0), oid, buffer.data(), ULONG(buffer.size()), &read, &needed);
}

NDIS_STATUS Run::reset() { return m_.reset(0); }


uint64_t Run::isr_runs_in_synchronised()
{
    return m_.wrapper().dispatcher().nested(ndis::Handler::Synchronized, ndis::Handler::Isr);
}

uint32_t Run::run_path(const Path& path, Trigger trigger)
{
    trigger_ = trigger;
    accesses_.clear();
    points_.clear();
    before_service_.reset();
    event_taken_ = false;
    isr_base_ = m_.wrapper().dispatcher().calls(ndis::Handler::Isr);
    isr_at_service_.reset();
    m_.bus().clear_trace();
    m_.bus().set_trace(true);
    seen_ = m_.bus().access_count();
    stalls_seen_ = m_.bus().counts().stalls;
    code_seen_ = m_.processor().code_ns();
    in_path_ = true;
    uint32_t result = path.run(*this);
    in_path_ = false;
    // With 5 ISR calls at the start, 6 as the deferred handler began and 7 on return, this gives
    // 1.
    isr_in_path_ = isr_at_service_.value_or(m_.wrapper().dispatcher().calls(ndis::Handler::Isr)) - isr_base_;
    m_.bus().set_trace(false);
    m_.bus().clear_trace();
    // Keeps before_service() valid to dereference after every run_path().
    if (!before_service_) {
        before_service_ = capture(board(), *a_);
    }
    return result;
}

// The hook runs after every access, stall and charge; which of them it
// follows, the bus's and the processor's counts tell.
void Run::after_access()
{
    uint64_t count = m_.bus().access_count();
    uint64_t stalls = m_.bus().counts().stalls;
    hal::Nanoseconds code = m_.processor().code_ns();
    bool accessed = count != seen_;
    // A stall moves neither the access count nor this test, so it makes no point. Accesses 12 to
    // 12, stalls 3 to 3 and code 400 to 550 is a charge.
    bool charged = !accessed && stalls == stalls_seen_ && code != code_seen_;
    seen_ = count;
    stalls_seen_ = stalls;
    code_seen_ = code;
    if (in_path_ && (accessed || charged)) {
        std::optional<ndis::Handler> running = m_.wrapper().dispatcher().running();
        bool path_access = accessed && belongs_to_path(running) && !m_.bus().trace().empty();
        bool path_charge = charged && belongs_to_path(running) && path_code(m_.processor().running());
        if (path_access) {
            const hal::TraceRecord& r = m_.bus().trace().back();
            accesses_.push_back({r.offset, r.page, r.write, r.width, r.value});
        }
        if (path_access || path_charge) {
            // The access was pushed just above, so the count includes it; a charge repeats the
            // previous count.
            points_.push_back({accesses_.size(), m_.clock().now(), board().transmitting()});
            // The size is at least 1 here, so a trigger of 0 never fires.
            if (trigger_.after == points_.size()) {
                raise_event();
            }
        } else if (accessed && running == ndis::Handler::HandleInterrupt && !before_service_) {
            // Its first access reads ISR, which changes nothing.
            before_service_ = capture(board(), *a_);
            isr_at_service_ = m_.wrapper().dispatcher().calls(ndis::Handler::Isr);
        }
    }
    m_.wrapper().interrupts().poll();
}

// Right after the trigger's access, before the wrapper looks at the line.
void Run::raise_event()
{
    uint8_t isr = board().registers().isr;
    if (trigger_.event == Event::FrameArrives) {
        uint64_t stored = board().counters().frames_received;
        board().receive_from_wire(arriving_frame());
        // Both are needed: the count shows that this frame was stored, the bit that the controller
        // reported it.
        event_taken_ = board().counters().frames_received == stored + 1 && (board().registers().isr & board::isr::PRX);
        return;
    }
    // The transmission was timed to end within this very point's time.
    size_t k = points_.size();
    // For k = 3 this compares the second point with the third; the first point has no predecessor,
    // so the state from the constructor stands in.
    bool was_sending = k == 1 ? transmission_under_way_ : points_[k - 2].transmitting;
    event_taken_ = was_sending && !points_[k - 1].transmitting && (isr & board::isr::PTX);
}

void Run::frame_arrives()
{
    board().receive_from_wire(arriving_frame());
    m_.wrapper().deliver();
}

bool Run::settle() { return m_.run_until_idle(kSettleLimit); }

// To end a transmission due at 5000 at a point 300 into the path, the explorer waits until 4700. A
// time already reached does nothing.
void Run::wait_until(hal::Nanoseconds when)
{
    if (when > m_.clock().now()) {
        m_.run_for(when - m_.clock().now());
    }
}

std::string Run::problems()
{
    std::string out = m_.problems();
    if (!m_.adapter(0).error_log().empty()) {
        out += "error log: " + m_.adapter(0).error_log().format();
    }
    return out;
}

} // namespace vornix::explore
