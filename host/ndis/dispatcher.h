// Every call into the miniport goes through here: the handler table kept
// from NdisMRegisterMiniport, one handler call at a time per adapter (calls
// that a protocol makes from inside a callback nest at once, as NDIS 3.0
// serialised miniports expect), and counts of calls and of what ran inside
// what ("ISR inside send handler"). When the outermost call returns the
// wrapper has regained control, and deferred work may run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"

namespace vornix::ndis {

class MiniportAdapter;

enum class Handler {
    Initialize,
    Halt,
    Reset,
    Send,
    QueryInformation,
    SetInformation,
    TransferData,
    Isr,
    HandleInterrupt,
    EnableInterrupt,
    DisableInterrupt,
    Synchronized,  // a routine run through NdisMSynchronizeWithInterrupt
};
constexpr size_t kHandlerKinds = 12;

// "send handler", "ISR", "deferred handler", ...
const char* handler_name(Handler handler);

class Dispatcher {
public:
    // Handlers nest (a send completes, the protocol sends again from inside
    // the send handler, an ISR cuts in): room for more than they ever reach
    // in steady state, so that a new deepest nesting costs no allocation.
    Dispatcher() { stack_.reserve(kNestingRoom); }
    void set_table(const NDIS_MINIPORT_CHARACTERISTICS& table);
    bool registered() const { return registered_; }
    const NDIS_MINIPORT_CHARACTERISTICS& table() const { return table_; }
    // Called each time the outermost handler call (other than the ISR) returns.
    void on_regained_control(std::function<void()> hook) { regained_ = std::move(hook); }
    // Told of every handler call as it begins (entering) and as it returns,
    // for traces and timelines; it must not call into the miniport.
    using HandlerObserver = std::function<void(MiniportAdapter&, Handler, bool entering)>;
    void observe_handlers(HandlerObserver observer) { observer_ = std::move(observer); }

    NDIS_STATUS initialize(MiniportAdapter& a, PNDIS_STATUS open_error, PUINT selected_medium,
                           std::span<NDIS_MEDIUM> media, NDIS_HANDLE configuration_context);
    void halt(MiniportAdapter& a);
    NDIS_STATUS reset(MiniportAdapter& a, PBOOLEAN addressing_reset);
    NDIS_STATUS send(MiniportAdapter& a, PNDIS_PACKET packet, UINT flags);
    NDIS_STATUS query(MiniportAdapter& a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written, PULONG needed);
    NDIS_STATUS set(MiniportAdapter& a, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed);
    NDIS_STATUS transfer(MiniportAdapter& a, PNDIS_PACKET packet, PUINT transferred, NDIS_HANDLE receive_context,
                         UINT offset, UINT count);
    void isr(MiniportAdapter& a, PBOOLEAN recognized, PBOOLEAN queue_deferred);
    void handle_interrupt(MiniportAdapter& a);
    void enable_interrupt(MiniportAdapter& a);
    void disable_interrupt(MiniportAdapter& a);
    BOOLEAN synchronized(MiniportAdapter& a, W_SYNCHRONIZE_FUNCTION routine, PVOID context);

    // ---- inspection ----
    size_t depth() const { return stack_.size(); }
    std::optional<Handler> running() const;
    uint64_t calls(Handler h) const { return calls_[index(h)]; }
    // Calls of inner made while outer was the innermost running handler.
    uint64_t nested(Handler outer, Handler inner) const { return nested_[index(outer)][index(inner)]; }
    size_t max_depth() const { return max_depth_; }
    // One line per pair seen: "ISR inside send handler: 3".
    std::string format_nesting() const;

private:
    struct Frame {
        MiniportAdapter* adapter;
        Handler handler;
    };
    static constexpr size_t kNestingRoom = 32;
    static size_t index(Handler h) { return static_cast<size_t>(h); }
    void enter(MiniportAdapter& a, Handler h);
    void leave(MiniportAdapter& a, Handler h);
    template <class Fn>
    auto call(MiniportAdapter& a, Handler h, Fn&& fn);

    NDIS_MINIPORT_CHARACTERISTICS table_{};
    bool registered_ = false;
    std::function<void()> regained_;
    HandlerObserver observer_;
    std::vector<Frame> stack_;
    size_t max_depth_ = 0;
    std::array<uint64_t, kHandlerKinds> calls_{};
    std::array<std::array<uint64_t, kHandlerKinds>, kHandlerKinds> nested_{};
};

} // namespace vornix::ndis
