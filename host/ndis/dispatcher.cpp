/*
 * Calls the miniport's handlers for the wrapper and keeps account of them. Each method that runs a
 * handler passes a lambda to call, which brackets it with enter and leave and puts its time on the
 * bound processor, if there is one. enter and leave maintain a stack of running handlers, from
 * which the call counts, the nesting table and the greatest depth are drawn. When the outermost
 * handler returns, leave can hand control to the wrapper through regained_. set_table has to come
 * before any call that uses the table; synchronized gets its routine from the caller instead.
 */
#include "host/ndis/dispatcher.h"

#include "host/cpu/processor.h"
#include "host/ndis/miniport_adapter.h"

namespace vornix::ndis {

const char* handler_name(Handler handler)
{
    // There is no default case, so a compiler can warn about an enumerator left out; the "?" below
    // serves values outside the enumeration.
    switch (handler) {
    case Handler::Initialize: return "initialize handler";
    case Handler::Halt: return "halt handler";
    case Handler::Reset: return "reset handler";
    case Handler::Send: return "send handler";
    case Handler::QueryInformation: return "query handler";
    case Handler::SetInformation: return "set handler";
    case Handler::TransferData: return "transfer handler";
    case Handler::Isr: return "ISR";
    case Handler::HandleInterrupt: return "deferred handler";
    case Handler::EnableInterrupt: return "enable handler";
    case Handler::DisableInterrupt: return "disable handler";
    case Handler::Synchronized: return "synchronised routine";
    }
    return "?";
}

void Dispatcher::set_table(const NDIS_MINIPORT_CHARACTERISTICS& table)
{
    // The table is copied, so the caller's structure need not outlive this call.
    table_ = table;
    registered_ = true;
}

std::optional<Handler> Dispatcher::running() const
{
    // Gives the innermost handler: with an ISR entered during a send, the answer is Isr until it
    // returns.
    if (stack_.empty()) {
        return std::nullopt;
    }
    return stack_.back().handler;
}

void Dispatcher::enter(MiniportAdapter& a, Handler h)
{
    calls_[index(h)]++;
    // Must precede the push, while the top of the stack is still the caller. An ISR entered during
    // a send adds one to nested_[Send][Isr]; an outermost call adds nothing.
    if (!stack_.empty()) {
        nested_[index(stack_.back().handler)][index(h)]++;
    }
    stack_.push_back({&a, h});
    max_depth_ = std::max(max_depth_, stack_.size());
    if (observer_) {
        observer_(a, h, true);
    }
}

void Dispatcher::leave(MiniportAdapter& a, Handler h)
{
    // The observer runs before the pop, so on leaving, as on entering, it finds this handler on
    // top of the stack.
    if (observer_) {
        observer_(a, h, false);
    }
    // Popped before regained_ runs, so handlers started from there count as outermost. Their own
    // leave can reach regained_ again, so that callback has to cope with being re-entered.
    stack_.pop_back();
    // An ISR or a synchronised routine returns to whoever ran it; the
    // deferred handler waits for the wrapper's own turn.
    if (stack_.empty() && h != Handler::Isr && h != Handler::Synchronized && regained_) {
        regained_();
    }
}

namespace {

// What a handler call costs the processor: the wrapper's call into it (the
// ISR's is part of the interrupt entry, a synchronised routine's part of
// NdisMSynchronizeWithInterrupt), then the handler's code as its kind of
// work, up to its return (end()).
class HandlerTime {
public:
    explicit HandlerTime(Handler h) : p_(cpu::bound_processor())
    {
        // With no bound processor no time is accounted, and end() does nothing either.
        if (p_ == nullptr) {
            return;
        }
        pushed_ = h != Handler::Synchronized;  // runs as whatever called it
        // The kind is entered before the charge below, so the cost of the call is charged with the
        // handler's kind current.
        if (pushed_) {
            p_->enter(kind_of(h));
        }
        if (h != Handler::Isr && h != Handler::Synchronized) {
            p_->charge(p_->profile().handler_call);
        }
    }
    // An explicit call and not a destructor, because it has to happen before Dispatcher::leave,
    // while the object is still in scope. The driver's work is settled first, with its kind still
    // current, and only then is the kind left.
    void end()
    {
        if (p_ != nullptr) {
            p_->settle_driver();
            if (pushed_) {
                p_->leave();
            }
        }
    }

private:
    // Synchronized never gets here, since the constructor pushes no kind for it. The default takes
    // Initialize, Halt, Reset, Send and the query and set handlers.
    static cpu::Kind kind_of(Handler h)
    {
        switch (h) {
        case Handler::Isr: return cpu::Kind::Interrupt;
        case Handler::HandleInterrupt:
        case Handler::EnableInterrupt:
        case Handler::DisableInterrupt:
        case Handler::TransferData: return cpu::Kind::Deferred;
        default: return cpu::Kind::Handlers;
        }
    }
    cpu::Processor* p_;
    bool pushed_ = false;
};

} // namespace

// The handler's time ends before the wrapper regains control (leave), where
// deferred work may run as its own kind.
template <class Fn>
auto Dispatcher::call(MiniportAdapter& a, Handler h, Fn&& fn)
{
    // Made before enter, so the observer's entry call already runs under the handler's kind.
    HandlerTime time(h);
    enter(a, h);
    // A void handler has no result to hold. Otherwise the result is kept until the time is closed
    // and leave has run, so deferred work started by leave is done before the caller sees the
    // status. The decltype does not call fn.
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        time.end();
        leave(a, h);
    } else {
        auto result = fn();
        time.end();
        leave(a, h);
        return result;
    }
}

NDIS_STATUS Dispatcher::initialize(MiniportAdapter& a, PNDIS_STATUS open_error, PUINT selected_medium,
                                   std::span<NDIS_MEDIUM> media, NDIS_HANDLE configuration_context)
{
    // Initialize gets the adapter's handle where the table's other handlers get a.context(): the
    // miniport supplies its context during this call, through NdisMSetAttributes.
    return call(a, Handler::Initialize, [&] {
        return table_.InitializeHandler(open_error, selected_medium, media.data(), static_cast<UINT>(media.size()),
                                        a.handle(), configuration_context);
    });
}

void Dispatcher::halt(MiniportAdapter& a)
{
    call(a, Handler::Halt, [&] { table_.HaltHandler(a.context()); });
}

NDIS_STATUS Dispatcher::reset(MiniportAdapter& a, PBOOLEAN addressing_reset)
{
    return call(a, Handler::Reset, [&] { return table_.ResetHandler(addressing_reset, a.context()); });
}

NDIS_STATUS Dispatcher::send(MiniportAdapter& a, PNDIS_PACKET packet, UINT flags)
{
    return call(a, Handler::Send, [&] { return table_.SendHandler(a.context(), packet, flags); });
}

NDIS_STATUS Dispatcher::query(MiniportAdapter& a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                              PULONG needed)
{
    return call(a, Handler::QueryInformation,
                [&] { return table_.QueryInformationHandler(a.context(), oid, buffer, length, written, needed); });
}

NDIS_STATUS Dispatcher::set(MiniportAdapter& a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                            PULONG needed)
{
    return call(a, Handler::SetInformation,
                [&] { return table_.SetInformationHandler(a.context(), oid, buffer, length, read, needed); });
}

NDIS_STATUS Dispatcher::transfer(MiniportAdapter& a, PNDIS_PACKET packet, PUINT transferred,
                                 NDIS_HANDLE receive_context, UINT offset, UINT count)
{
    // Two contexts are passed: the miniport's own from the adapter, and receive_context, handed on
    // unchanged, which tells the miniport which received frame is meant.
    return call(a, Handler::TransferData, [&] {
        return table_.TransferDataHandler(packet, transferred, a.context(), receive_context, offset, count);
    });
}

void Dispatcher::isr(MiniportAdapter& a, PBOOLEAN recognized, PBOOLEAN queue_deferred)
{
    // Both answers come back through the caller's flags. leave does not call regained_ after an
    // ISR, so acting on queue_deferred is up to the caller.
    call(a, Handler::Isr, [&] { table_.ISRHandler(recognized, queue_deferred, a.context()); });
}

void Dispatcher::handle_interrupt(MiniportAdapter& a)
{
    call(a, Handler::HandleInterrupt, [&] { table_.HandleInterruptHandler(a.context()); });
}

void Dispatcher::enable_interrupt(MiniportAdapter& a)
{
    call(a, Handler::EnableInterrupt, [&] { table_.EnableInterruptHandler(a.context()); });
}

void Dispatcher::disable_interrupt(MiniportAdapter& a)
{
    call(a, Handler::DisableInterrupt, [&] { table_.DisableInterruptHandler(a.context()); });
}

BOOLEAN Dispatcher::synchronized(MiniportAdapter& a, W_SYNCHRONIZE_FUNCTION routine, PVOID context)
{
    // Running the routine through call puts it on the stack and in the counts, although it is not
    // in the table. The routine's BOOLEAN is returned as it is.
    return call(a, Handler::Synchronized, [&] { return routine(context); });
}

std::string Dispatcher::format_nesting() const
{
    std::string out;
    for (size_t outer = 0; outer < kHandlerKinds; outer++) {
        for (size_t inner = 0; inner < kHandlerKinds; inner++) {
            // A count of 3 in nested_[Send][Isr] gives the line "ISR inside send handler: 3", and
            // pairs that never occurred are left out. Only the direct caller counts, so three
            // handlers deep makes two pairs. The casts need the Handler values to match the
            // positions that index() gives.
            if (nested_[outer][inner] != 0) {
                out += std::string(handler_name(static_cast<Handler>(inner))) + " inside " +
                       handler_name(static_cast<Handler>(outer)) + ": " + std::to_string(nested_[outer][inner]) +
                       "\n";
            }
        }
    }
    return out;
}

} // namespace vornix::ndis
