// The wrapper's interrupt objects, as a device interrupt really arrives.
// After every port access and every stall the line of each connected
// interrupt is sampled; a raised line (for a latched interrupt, one that
// has risen since its ISR last ran) runs the ISR right there, nested inside
// whatever handler was running, unless that ISR or a routine synchronised
// with it is running. A deferred handler the ISR asked for runs when the
// wrapper regains control, followed by the enable handler. Work items
// queued for the wrapper's level run in the same queue order, between two
// deferred handlers, as a timer's DPC takes its turn in a DPC queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/hal/interrupt_lines.h"
#include "host/ndis/fault_plan.h"
#include "host/ndis/faults.h"
#include "host/ndis/work_queue.h"

namespace vornix::ndis {

class Dispatcher;
class MiniportAdapter;

class InterruptController {
public:
    InterruptController(const hal::VirtualClock& clock, hal::InterruptLines& lines, Dispatcher& dispatcher,
                        FaultLog& faults, WrapperFaultPlan& plan)
        : clock_(clock), lines_(lines), dispatcher_(dispatcher), faults_(faults), plan_(plan)
    {
    }

    NDIS_STATUS connect(MiniportAdapter& adapter, PNDIS_MINIPORT_INTERRUPT storage, UINT line, BOOLEAN shared,
                        NDIS_INTERRUPT_MODE mode);
    void disconnect(PNDIS_MINIPORT_INTERRUPT storage);
    // Runs the routine with the adapter's ISR shut out; an interrupt that
    // came in meanwhile is taken right after.
    BOOLEAN synchronize(PNDIS_MINIPORT_INTERRUPT storage, W_SYNCHRONIZE_FUNCTION routine, PVOID context);

    // Samples every connected line and runs the ISRs that are due.
    void poll();
    // Deferred handlers (each followed by the enable handler) and work
    // items, oldest first, while any is queued; only when no handler is
    // running. A processor too slow for its interrupts keeps them queued
    // for ever: when code costs time (a processor profile other than
    // ideal, whose machines run exactly as they always have) the loop hands
    // control back after kDeferredSlice of virtual time with work left
    // (work_pending()), so that the machine's loop still sees its deadline
    // and a stop, and whoever called a handler goes on; the rest runs at
    // the next delivery.
    void run_deferred();
    static constexpr hal::Nanoseconds kDeferredSlice = hal::kSecond;
    bool work_pending() const;
    // Queues the item behind whatever is queued now; false when it is
    // queued already.
    bool queue_work(WorkItem& item) { return work_.insert(item, ++queue_sequence_); }
    bool work_queued() const { return !work_.empty(); }

    // Called with the line number just before each ISR runs.
    void set_pre_isr_check(std::function<void(unsigned line)> check) { pre_isr_check_ = std::move(check); }

    bool connected(const MiniportAdapter& adapter) const;
    std::optional<unsigned> line_of(const MiniportAdapter& adapter) const;
    // The adapter's reset handler has run. A deferred handler its ISR queued
    // before the reset expects the card masked as the ISR left it, but the
    // reset's card setup unmasked it: the disable handler masks it again
    // before that deferred handler runs.
    void note_reset(const MiniportAdapter& adapter);
    // Drops whatever the adapter still has connected (after a fault was recorded).
    void force_disconnect(const MiniportAdapter& adapter);

    struct Stats {
        uint64_t isr_runs = 0;
        uint64_t recognized = 0;        // the ISR claimed the interrupt
        uint64_t deferred_queued = 0;
        uint64_t deferred_runs = 0;
        uint64_t enable_runs = 0;
        uint64_t synchronized_runs = 0;
        uint64_t held_off = 0;          // interrupts that waited for a synchronised routine
        uint64_t work_runs = 0;         // work items run
        uint64_t masked_again = 0;      // disable handler run before a deferred handler queued across a reset
    };
    const Stats& stats() const { return stats_; }

private:
    struct Object {
        MiniportAdapter* adapter;
        PNDIS_MINIPORT_INTERRUPT storage;
        unsigned line;
        NDIS_INTERRUPT_MODE mode;
        bool connected = true;
        bool in_isr = false;
        bool in_sync = false;
        bool last_level = false;
        bool edge = false;          // risen since the ISR last ran
        bool deferred = false;      // deferred handler queued
        bool unmasked = false;      // a reset unmasked the card since the ISR queued it
        uint64_t queued_at = 0;     // order in which deferred handlers were queued
    };
    Object* find(PNDIS_MINIPORT_INTERRUPT storage);
    void sample(Object& o);
    void take(Object& o);
    void mask_again(Object& o);
    void charge_dispatch();

    const hal::VirtualClock& clock_;
    hal::InterruptLines& lines_;
    Dispatcher& dispatcher_;
    FaultLog& faults_;
    WrapperFaultPlan& plan_;
    std::function<void(unsigned)> pre_isr_check_;
    // Never shrinks: a disconnected object is only marked.
    std::vector<std::unique_ptr<Object>> objects_;
    bool running_deferred_ = false;
    // poll() has work only when a line moved or an object's state did
    // (connected, in its ISR or a synchronised routine, an ISR just run);
    // the latter touch the lines.
    uint64_t seen_line_changes_ = ~uint64_t(0);
    uint64_t queue_sequence_ = 0;
    WorkQueue work_;
    Stats stats_;
};

} // namespace vornix::ndis
