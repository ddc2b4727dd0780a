#include "host/ndis/interrupts.h"

#include "host/cpu/processor.h"
#include "host/ndis/dispatcher.h"
#include "host/ndis/miniport_adapter.h"

namespace vornix::ndis {

NDIS_STATUS InterruptController::connect(MiniportAdapter& adapter, PNDIS_MINIPORT_INTERRUPT storage, UINT line,
                                         BOOLEAN, NDIS_INTERRUPT_MODE mode)
{
    if (plan_.interrupt_connect) {
        return *plan_.interrupt_connect;
    }
    for (const auto& o : objects_) {
        if (o->connected && o->line == line) {
            return NDIS_STATUS_RESOURCE_CONFLICT;
        }
    }
    // The line starts out low as far as the object knows, so a line that is
    // already raised counts as having risen.
    objects_.push_back(std::make_unique<Object>(Object{&adapter, storage, line, mode}));
    storage->WrapperObject = objects_.back().get();
    lines_.touch();
    return NDIS_STATUS_SUCCESS;
}

InterruptController::Object* InterruptController::find(PNDIS_MINIPORT_INTERRUPT storage)
{
    if (storage == nullptr) {
        return nullptr;
    }
    for (auto& o : objects_) {
        if (o->connected && o->storage == storage && storage->WrapperObject == o.get()) {
            return o.get();
        }
    }
    return nullptr;
}

void InterruptController::disconnect(PNDIS_MINIPORT_INTERRUPT storage)
{
    Object* o = find(storage);
    if (o == nullptr) {
        faults_.record(Finding::BadInterruptRelease, "", "NdisMDeregisterInterrupt on an interrupt not connected");
        return;
    }
    o->connected = false;
    o->deferred = false;
    o->unmasked = false;
    storage->WrapperObject = nullptr;
    lines_.touch();
}

BOOLEAN InterruptController::synchronize(PNDIS_MINIPORT_INTERRUPT storage, W_SYNCHRONIZE_FUNCTION routine,
                                         PVOID context)
{
    Object* o = find(storage);
    if (o == nullptr) {
        // Nothing can preempt a routine on an interrupt that is not there.
        faults_.record(Finding::DriverState, "", "NdisMSynchronizeWithInterrupt on an interrupt not connected");
        return routine(context);
    }
    stats_.synchronized_runs++;
    bool outer = o->in_sync;
    o->in_sync = true;
    BOOLEAN result = dispatcher_.synchronized(*o->adapter, routine, context);
    o->in_sync = outer;
    lines_.touch();
    uint64_t before = stats_.isr_runs;
    poll();
    if (stats_.isr_runs != before) {
        stats_.held_off++;
    }
    return result;
}

void InterruptController::sample(Object& o)
{
    bool level = lines_.raised(o.line);
    if (level && !o.last_level) {
        o.edge = true;
    }
    o.last_level = level;
}

void InterruptController::poll()
{
    if (!lines_.any_sampled() && lines_.changes() == seen_line_changes_) {
        return;  // nothing has moved since the last look
    }
    seen_line_changes_ = lines_.changes();
    // By index: an ISR may connect or disconnect.
    for (size_t i = 0; i < objects_.size(); i++) {
        Object& o = *objects_[i];
        if (!o.connected) {
            continue;
        }
        sample(o);
        bool pending = o.last_level && (o.mode == NdisInterruptLevelSensitive || o.edge);
        if (pending && !o.in_isr && !o.in_sync) {
            take(o);
        }
    }
}

// The processor's interrupt path: entry through the gate, the interrupt
// controller's acknowledge and the kernel's dispatch before the ISR, EOI and
// exit after it; the latency runs from the line's rise to the ISR's entry.
// The object counts as in its ISR all along, so that a look made while
// time passes in the entry does not take it again.
void InterruptController::take(Object& o)
{
    o.edge = false;
    o.in_isr = true;
    cpu::Scope interrupt(cpu::Kind::Interrupt);
    cpu::Processor* cpu = cpu::bound_processor();
    if (cpu != nullptr) {
        cpu->charge(cpu->profile().interrupt_entry, cpu->profile().interrupt_entry_io);
        cpu->isr_entered(lines_.raised_at(o.line));
    }
    if (pre_isr_check_) {
        pre_isr_check_(o.line);
    }
    BOOLEAN recognized = FALSE;
    BOOLEAN queue = FALSE;
    stats_.isr_runs++;
    dispatcher_.isr(*o.adapter, &recognized, &queue);
    if (cpu != nullptr) {
        cpu->charge(cpu->profile().interrupt_exit, cpu->profile().interrupt_exit_io);
    }
    o.in_isr = false;
    // A level-triggered line still raised is taken again at the next look.
    lines_.touch();
    stats_.recognized += recognized ? 1 : 0;
    if (queue && o.connected) {
        if (!o.deferred) {
            o.queued_at = ++queue_sequence_;
        }
        o.deferred = true;
        stats_.deferred_queued++;
    }
}

void InterruptController::run_deferred()
{
    if (running_deferred_ || dispatcher_.depth() != 0) {
        return;
    }
    running_deferred_ = true;
    hal::Nanoseconds started = clock_.now();
    const cpu::Processor* cpu = cpu::bound_processor();
    bool in_slices = cpu != nullptr && !cpu->profile().ideal();
    for (;;) {
        if (in_slices && clock_.now() - started >= kDeferredSlice) {
            break;
        }
        poll();
        Object* due = nullptr;
        // Deferred handlers and work items run in the order they were
        // queued, as a DPC queue serves them: no adapter waits behind a
        // busier one twice, and a flooded adapter that is queued again at
        // every unmask does not keep the wrapper's own work waiting.
        for (auto& o : objects_) {
            if (o->connected && o->deferred && (due == nullptr || o->queued_at < due->queued_at)) {
                due = o.get();
            }
        }
        if (!work_.empty() && (due == nullptr || work_.front_sequence() < due->queued_at)) {
            stats_.work_runs++;
            cpu::Scope deferred(cpu::Kind::Deferred);
            charge_dispatch();
            work_.run_front();
            continue;
        }
        if (due == nullptr) {
            break;
        }
        due->deferred = false;
        cpu::Scope deferred(cpu::Kind::Deferred);
        charge_dispatch();
        if (due->unmasked) {
            mask_again(*due);
        }
        stats_.deferred_runs++;
        dispatcher_.handle_interrupt(*due->adapter);
        if (due->connected) {
            stats_.enable_runs++;
            dispatcher_.enable_interrupt(*due->adapter);
        }
    }
    running_deferred_ = false;
}

// A deferred call (or the wrapper's work item, as a timer's DPC) taken from
// the queue.
void InterruptController::charge_dispatch()
{
    if (cpu::Processor* p = cpu::bound_processor()) {
        p->charge(p->profile().deferred_dispatch);
    }
}

bool InterruptController::work_pending() const
{
    if (!work_.empty()) {
        return true;
    }
    for (const auto& o : objects_) {
        if (o->connected && o->deferred) {
            return true;
        }
    }
    return false;
}

void InterruptController::note_reset(const MiniportAdapter& adapter)
{
    for (auto& o : objects_) {
        if (o->connected && o->adapter == &adapter && o->deferred) {
            o->unmasked = true;
        }
    }
}

// The disable handler runs at the interrupt's level: the ISR is shut out
// while it runs, and an interrupt that came in meanwhile is taken after it.
void InterruptController::mask_again(Object& o)
{
    o.unmasked = false;
    stats_.masked_again++;
    bool outer = o.in_sync;
    o.in_sync = true;
    dispatcher_.disable_interrupt(*o.adapter);
    o.in_sync = outer;
    lines_.touch();
    poll();
}

bool InterruptController::connected(const MiniportAdapter& adapter) const
{
    return line_of(adapter).has_value();
}

std::optional<unsigned> InterruptController::line_of(const MiniportAdapter& adapter) const
{
    for (const auto& o : objects_) {
        if (o->connected && o->adapter == &adapter) {
            return o->line;
        }
    }
    return std::nullopt;
}

void InterruptController::force_disconnect(const MiniportAdapter& adapter)
{
    for (auto& o : objects_) {
        if (o->connected && o->adapter == &adapter) {
            o->connected = false;
            o->deferred = false;
            o->unmasked = false;
            lines_.touch();
        }
    }
}

} // namespace vornix::ndis
