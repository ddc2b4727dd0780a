/*
 * Divides the bus's running counters among the driver's paths by charging differences. Each
 * wrapped routine opens a Scope, which calls settle on entry and exit to give everything counted
 * since the last switch to the path on top of g_stack. The state is shared by the whole file, so
 * one bus is metered at a time, and it must outlive its metering.
 */
#include "bench/figures/path_meter.h"

#include <vector>

#include "driver/lifecycle/adapter.h"
#include "driver/platform/ndis.h"

namespace vornix::bench {

namespace {

hal::PortBus* g_bus = nullptr;
PathCosts g_costs;
// The path being charged, innermost last; below it the bus belongs to Other.
std::vector<Path> g_stack;
hal::PortBus::Counts g_last;

// Charges what the bus counted since the last switch to the current path.
void settle()
{
    if (g_bus == nullptr) {
        return;
    }
    const hal::PortBus::Counts& now = g_bus->counts();
    PathCost& c = g_costs[size_t(g_stack.empty() ? Path::Other : g_stack.back())];
    c.accesses8 += now.accesses8 - g_last.accesses8;
    c.accesses16 += now.accesses16 - g_last.accesses16;
    c.stalls += now.stalls - g_last.stalls;
    c.stall_ns += now.stall_ns - g_last.stall_ns;
    g_last = now;
}

// Settling before the push and before the pop keeps nested paths apart. If Receive starts at 100
// accesses, Transfer runs from 130 to 180 and Receive ends at 190, Receive is charged 30 + 10 and
// Transfer 50.
struct Scope {
    explicit Scope(Path p)
    {
        settle();
        g_stack.push_back(p);
        g_costs[size_t(p)].entries++;
    }
    ~Scope()
    {
        settle();
        g_stack.pop_back();
    }
};

} // namespace

const char* path_name(Path p)
{
    switch (p) {
    case Path::Send: return "send";
    case Path::TxComplete: return "transmit completion";
    case Path::Receive: return "receive";
    case Path::Transfer: return "transfer";
    case Path::Interrupt: return "interrupt";
    case Path::Other: return "other";
    }
    return "?";
}

void meter_bus(hal::PortBus* bus)
{
    g_bus = bus;
    g_costs = {};
    // No metered routine may be active here, because an open Scope pops the stack when it ends.
    g_stack.clear();
    if (bus != nullptr) {
        // Starts from the present counts, so accesses made before metering are not charged.
        g_last = bus->counts();
    }
}

PathCosts path_costs()
{
    // Brings in accesses since the last switch, so totals are current even when read from inside a
    // metered routine.
    settle();
    return g_costs;
}

PathCost operator-(const PathCost& a, const PathCost& b)
{
    return {a.accesses8 - b.accesses8, a.accesses16 - b.accesses16, a.stalls - b.stalls, a.stall_ns - b.stall_ns,
            a.entries - b.entries};
}

} // namespace vornix::bench

// The metered driver routines. The linker sends every call made from
// another file of the driver here (--wrap); __real_ is the routine itself.
using vornix::bench::Path;
using vornix::bench::Scope;

extern "C" {
// The names encode the C++ parameter types, so a changed signature means changing the declaration,
// the wrapper and the link option together.
NDIS_STATUS __real__Z10VornixSendPvP12_NDIS_PACKETj(PVOID, PNDIS_PACKET, UINT);
VOID __real__Z16VornixDoNextSendP8_ADAPTER(PADAPTER);
VOID __real__Z13VornixXmitDpcP8_ADAPTER(PADAPTER);
BOOLEAN __real__Z12VornixRcvDpcP8_ADAPTER(PADAPTER);
NDIS_STATUS __real__Z18VornixTransferDataP12_NDIS_PACKETPjPvS2_jj(PNDIS_PACKET, PUINT, PVOID, NDIS_HANDLE, UINT,
                                                                  UINT);
VOID __real__Z9VornixIsrPhS_Pv(PBOOLEAN, PBOOLEAN, PVOID);
VOID __real__Z21VornixHandleInterruptPv(PVOID);
VOID __real__Z21VornixEnableInterruptPv(PVOID);

NDIS_STATUS __wrap__Z10VornixSendPvP12_NDIS_PACKETj(PVOID a, PNDIS_PACKET p, UINT f)
{
    Scope s(Path::Send);
    return __real__Z10VornixSendPvP12_NDIS_PACKETj(a, p, f);
}
VOID __wrap__Z16VornixDoNextSendP8_ADAPTER(PADAPTER a)
{
    // Charged to Send whoever the caller is, so these accesses leave the share of any path it is
    // nested in.
    Scope s(Path::Send);
    __real__Z16VornixDoNextSendP8_ADAPTER(a);
}
VOID __wrap__Z13VornixXmitDpcP8_ADAPTER(PADAPTER a)
{
    Scope s(Path::TxComplete);
    __real__Z13VornixXmitDpcP8_ADAPTER(a);
}
BOOLEAN __wrap__Z12VornixRcvDpcP8_ADAPTER(PADAPTER a)
{
    Scope s(Path::Receive);
    return __real__Z12VornixRcvDpcP8_ADAPTER(a);
}
NDIS_STATUS __wrap__Z18VornixTransferDataP12_NDIS_PACKETPjPvS2_jj(PNDIS_PACKET p, PUINT n, PVOID a, NDIS_HANDLE r,
                                                                  UINT o, UINT c)
{
    Scope s(Path::Transfer);
    return __real__Z18VornixTransferDataP12_NDIS_PACKETPjPvS2_jj(p, n, a, r, o, c);
}
VOID __wrap__Z9VornixIsrPhS_Pv(PBOOLEAN r, PBOOLEAN q, PVOID a)
{
    Scope s(Path::Interrupt);
    __real__Z9VornixIsrPhS_Pv(r, q, a);
}
VOID __wrap__Z21VornixHandleInterruptPv(PVOID a)
{
    // Keeps only accesses made outside nested scopes, since metered routines entered from here are
    // charged to their own paths.
    Scope s(Path::Interrupt);
    __real__Z21VornixHandleInterruptPv(a);
}
VOID __wrap__Z21VornixEnableInterruptPv(PVOID a)
{
    Scope s(Path::Interrupt);
    __real__Z21VornixEnableInterruptPv(a);
}
}
