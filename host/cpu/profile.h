// A processor profile: the clock rate of a period PC's processor and what
// each piece of code the simulated machine runs costs it, in cycles. The
// costs and where each comes from are tabled in host/cpu/README.md; the
// "ideal" profile costs nothing, so that the machine's times are the bus's
// and the stalls' alone.
//
// Cycles are kept in hundredths (Centicycles), so that a rate per byte or
// per basic block can be fractional and all arithmetic stays exact.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vornix::cpu {

using Centicycles = uint64_t;
constexpr Centicycles cycles(double c) { return static_cast<Centicycles>(c * 100.0 + 0.5); }

// The wrapper's calls the driver makes, each with a cost of its own.
enum class NdisCall {
    SendComplete,           // NdisMSendComplete
    IndicateReceive,        // EthFilterDprIndicateReceive, before the protocols
    IndicateComplete,       // EthFilterDprIndicateReceiveComplete, before the protocols
    Synchronize,            // NdisMSynchronizeWithInterrupt, around the routine
    BufferQuery,            // NdisQueryBuffer, NdisQueryPacket, NdisGetNextBuffer, NDIS_BUFFER_TO_SPAN_PAGES
    Other,                  // configuration, registration, memory, error log (bring-up, halt, reset)
};
constexpr size_t kNdisCalls = 6;
const char* ndis_call_name(NdisCall call);

// The protocols bound on top, each with a cost per frame of its own.
enum class ProtocolKind {
    Traffic,    // the traffic endpoint: builds and checks numbered frames
    Recording,  // the recording protocol: keeps what it is indicated
    Lwip,       // the lwIP TCP/IP host
};
constexpr size_t kProtocolKinds = 3;

struct Profile {
    std::string name;         // "486dx2-66"
    std::string description;  // one line for --help and summaries
    uint64_t period_fs = 0;   // one clock period in femtoseconds; 0 with the ideal profile

    // ---- the interrupt path ----
    Centicycles interrupt_entry = 0;     // gate entry, kernel dispatch, the wrapper's ISR call
    uint32_t interrupt_entry_io = 0;     // ISA I/O cycles in it (acknowledge, PIC mask)
    Centicycles interrupt_exit = 0;      // EOI, kernel exit, IRET
    uint32_t interrupt_exit_io = 0;      // ISA I/O cycles in it (EOI, PIC mask)
    Centicycles deferred_dispatch = 0;   // a deferred call (or the wrapper's timer work) taken from the queue
    Centicycles handler_call = 0;        // the wrapper's call into a miniport handler and back
    std::array<Centicycles, kNdisCalls> ndis_call{};
    uint32_t synchronize_io = 0;         // ISA I/O cycles of NdisMSynchronizeWithInterrupt (PIC masks)

    // ---- the driver's own code and the HAL ----
    Centicycles driver_block = 0;        // one basic block of the driver
    Centicycles port_read = 0;           // READ_PORT_UCHAR/USHORT: call, IN, return
    Centicycles port_write = 0;          // WRITE_PORT_UCHAR/USHORT: call, OUT, return
    Centicycles string_call = 0;         // READ_PORT_BUFFER_*: call, setup, return
    Centicycles string_element = 0;      // one element of its REP INS
    Centicycles stall_call = 0;          // KeStallExecutionProcessor's call and return

    // ---- memory and protocols ----
    Centicycles copy_byte = 0;           // a processor copy, per byte (memory to memory)
    Centicycles checksum_byte = 0;       // the Internet checksum, per byte
    std::array<Centicycles, kProtocolKinds> protocol_frame{};  // per frame or segment

    bool ideal() const { return period_fs == 0; }
    double mhz() const { return period_fs == 0 ? 0 : 1e9 / double(period_fs); }
};

// The profiles the program knows, "ideal" first.
const std::vector<Profile>& profiles();
// Null when no profile has that name.
const Profile* find_profile(const std::string& name);
const Profile& ideal_profile();
// The program's default: a period PC.
const Profile& default_profile();
// "ideal, 486dx-33, 486dx2-66, pentium-90"
std::string profile_names();
// The profile a program runs: the one named, or with no name $VORNIX_CPU's,
// else the default. Null, and the reason, for a name that is no profile.
const Profile* choose_profile(const std::string& name, std::string* error);

} // namespace vornix::cpu
