// One run of the explorer: a fresh machine with one adapter brought up and
// a protocol bound that keeps what it is told, a path run on it with an
// event raised at one of the path's points (right after a port access, or
// at the end of a stretch of code its processor charged), and what the run
// leaves behind. The bus hook that the wrapper uses to take interrupts is
// replaced by one that also counts the path's points, raises the event,
// and takes the state as the deferred handler begins.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/lifecycle/adapter.h"
#include "host/explore/card_state.h"
#include "host/explore/explorer.h"
#include "host/machine/machine.h"
#include "host/ndis/packets.h"

namespace vornix::explore {

using Bytes = std::vector<uint8_t>;

struct Indication {
    Bytes header;
    Bytes lookahead;
    UINT packet_size = 0;
    bool operator==(const Indication&) const = default;
};

class Recorder : public ndis::Protocol {
public:
    NDIS_STATUS receive(ndis::Binding&, std::span<const uint8_t> header, std::span<const uint8_t> lookahead,
                        UINT packet_size) override
    {
        indications.push_back({{header.begin(), header.end()}, {lookahead.begin(), lookahead.end()}, packet_size});
        return NDIS_STATUS_SUCCESS;
    }
    void send_complete(ndis::Binding&, PNDIS_PACKET, NDIS_STATUS status) override { completions.push_back(status); }

    std::vector<Indication> indications;
    std::vector<NDIS_STATUS> completions;
};

// One port access of the path: where, which way, what.
struct Access {
    uint32_t offset;
    int page;
    bool write;
    int width;
    uint16_t value;
    bool operator==(const Access&) const = default;
};
std::string describe(const Access& a);

// A place in the path where the machine looks for an interrupt: right
// after one of its port accesses, or, on a processor whose code costs
// time, where a charge of the path's code ends (a HAL routine's, a wrapper
// call's, the handler's call and return). Each charge but the handler's
// call ends right before a port access or a call into the wrapper: the
// driver's code since the last point has run, the access not yet.
struct Point {
    uint64_t accesses = 0;       // the path's port accesses up to here
    hal::Nanoseconds time = 0;   // virtual time here
    bool transmitting = false;   // the board sending here
};

// When the event is to come: right at path point `after` (1-based), or at
// a fixed time for a transmission that ends by itself.
struct Trigger {
    Event event = Event::FrameArrives;
    uint64_t after = 0;  // 0: no event during the path
};

class Run {
public:
    Run(const Path& path, bool transmission_under_way, const cpu::Profile& processor = cpu::ideal_profile());
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // The adapter came up and the protocol is bound.
    bool ready() const;

    // ---- what paths call ----
    NDIS_STATUS send(const std::vector<Bytes>& pieces);
    NDIS_STATUS set(NDIS_OID oid, std::span<const uint8_t> value);
    NDIS_STATUS reset();

    // ---- the explorer's side ----
    // Runs the path with the event as the trigger says; returns the
    // path's result.
    uint32_t run_path(const Path& path, Trigger trigger);
    // The event after the path: the frame arrives now (a transmission
    // under way ends by itself).
    void frame_arrives();
    bool settle();
    // Virtual time passes without a port access (nothing falls due).
    void wait_until(hal::Nanoseconds when);

    // Lets the transmission under way run to its end, firing nothing but
    // the machine's timed events, and says when it ended: every fresh run
    // of the same path ends it at that same instant.
    std::optional<hal::Nanoseconds> run_out_transmission();

    machine::Machine& machine() { return m_; }
    board::Board& board() { return m_.board(0); }
    ADAPTER& adapter() { return *a_; }

    const std::vector<Access>& path_accesses() const { return accesses_; }
    // The path's points in order; on the ideal processor its accesses only.
    const std::vector<Point>& path_points() const { return points_; }
    // The state as the deferred handler made its first access, or when
    // the path returned if none ran inside it.
    const CardState& before_service() const { return *before_service_; }
    // Whether the event raised its status bit right at its point.
    bool event_taken() const { return event_taken_; }
    // ISR runs during the path (the ISR of the event, if it came there), up
    // to the deferred handler's start: the wrapper runs it before the path's
    // call returns, and once it has unmasked the card a later interrupt (the
    // end of the frame the path started, on a processor whose deferred work
    // takes time) is the machine's ordinary course, not the path's.
    uint64_t isr_runs_in_path() const { return isr_in_path_; }
    uint64_t isr_runs_in_synchronised();
    const Recorder& protocol() const { return protocol_; }
    std::string problems();

    static Bytes arriving_frame();

private:
    void after_access();
    void raise_event();

    // Declared before the machine: it hands packets back as it goes.
    Recorder protocol_;
    ndis::PacketPool packets_{16};
    ndis::BufferPool buffers_{64};
    std::deque<Bytes> storage_;
    machine::Machine m_;
    ADAPTER* a_ = nullptr;
    ndis::Binding* binding_ = nullptr;
    bool transmission_under_way_ = false;

    bool in_path_ = false;
    Trigger trigger_;
    uint64_t seen_ = 0;  // bus accesses already looked at
    uint64_t stalls_seen_ = 0;
    hal::Nanoseconds code_seen_ = 0;  // the processor's code time already looked at
    uint8_t isr_before_event_ = 0;
    bool event_taken_ = false;
    std::vector<Access> accesses_;
    std::vector<Point> points_;
    std::optional<CardState> before_service_;
    uint64_t isr_base_ = 0;
    std::optional<uint64_t> isr_at_service_;  // ISR calls as the deferred handler began
    uint64_t isr_in_path_ = 0;
};

} // namespace vornix::explore
