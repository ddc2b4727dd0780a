// The profiles. Each figure is built from the sourced clock counts and the
// stated assumptions of host/cpu/README.md, where every one is tabled with
// its source; nothing here is fitted to a throughput or load anchor.
#include <cstdint>
#include <cstdlib>

#include "host/cpu/profile.h"

namespace vornix::cpu {

namespace {

// Kernel code's average clocks per instruction: assumed for the 486 (one
// clock for simple instructions, more for taken branches, memory operands
// and the 5% of accesses that miss the cache); the Pentium's follows from
// the 486's by the ratio of their Dhrystone ratings per MHz (0.75 : 1.65).
constexpr double kCpi486 = 2.0;
constexpr double kCpiPentium = kCpi486 * 0.75 / 1.65;

// Instructions in one basic block of the driver, measured on our own build
// (host/cpu/README.md: the driver's instructions over its blocks).
constexpr double kInstructionsPerBlock = 6.6;

// The parts of the interrupt path that are instruction counts, assumed.
constexpr double kKernelEntryInstructions = 80;  // trap frame, IRQL raise, the wrapper's ISR dispatch
constexpr double kKernelExitInstructions = 40;   // IRQL lower, registers restored
constexpr double kDeferredInstructions = 100;    // software interrupt, DPC queue, the wrapper's DPC
constexpr double kHandlerCallInstructions = 40;  // the wrapper's checks and lock around a handler
constexpr double kPortRoutineInstructions = 3;   // HAL port routine: argument load, return
constexpr double kStringRoutineInstructions = 6;
constexpr double kStallRoutineInstructions = 10;
constexpr double kChecksumInstructionsPerByte = 0.5;  // an unrolled 32-bit add-with-carry loop

struct Timing {
    const char* name;
    const char* description;
    double mhz;
    double cpi;
    double gate_entry;     // interrupt gate, same privilege
    double iret;
    double eoi_out;        // OUT 20h,AL
    double in;             // IN acc,DX at ring 0
    double out;            // OUT DX,acc at ring 0
    double ins_element;    // one INSW of a REP INS
    double copy_byte;      // memory to memory, per byte
    // The zero-wait bus cycle inside each I/O instruction's count, in core
    // clocks: the ISA cycle the bus charges for the access takes its place
    // (the counts are for no wait states; the ISA cycle is the rest).
    double io_bus_cycle;
};

Profile build(const Timing& t)
{
    auto code = [&](double instructions) { return cycles(instructions * t.cpi); };
    Profile p;
    p.name = t.name;
    p.description = t.description;
    p.period_fs = static_cast<uint64_t>(1e9 / t.mhz + 0.5);
    p.interrupt_entry = cycles(t.gate_entry) + code(kKernelEntryInstructions);
    p.interrupt_entry_io = 3;  // two acknowledge cycles, one PIC mask write
    p.interrupt_exit = cycles(t.eoi_out - t.io_bus_cycle + t.iret) + code(kKernelExitInstructions);
    p.interrupt_exit_io = 2;   // EOI, PIC mask restored
    p.deferred_dispatch = code(kDeferredInstructions);
    p.handler_call = code(kHandlerCallInstructions);
    p.ndis_call[size_t(NdisCall::SendComplete)] = code(40);
    p.ndis_call[size_t(NdisCall::IndicateReceive)] = code(60);
    p.ndis_call[size_t(NdisCall::IndicateComplete)] = code(20);
    p.ndis_call[size_t(NdisCall::Synchronize)] = code(30);
    p.ndis_call[size_t(NdisCall::BufferQuery)] = code(5);
    p.ndis_call[size_t(NdisCall::Other)] = code(100);
    p.synchronize_io = 2;  // PIC mask raised and restored
    p.driver_block = code(kInstructionsPerBlock);
    p.port_read = cycles(t.in - t.io_bus_cycle) + code(kPortRoutineInstructions);
    p.port_write = cycles(t.out - t.io_bus_cycle) + code(kPortRoutineInstructions);
    p.string_call = code(kStringRoutineInstructions);
    p.string_element = cycles(t.ins_element - t.io_bus_cycle);
    p.stall_call = code(kStallRoutineInstructions);
    p.copy_byte = cycles(t.copy_byte);
    p.checksum_byte = code(kChecksumInstructionsPerByte);
    p.protocol_frame[size_t(ProtocolKind::Traffic)] = code(200);
    p.protocol_frame[size_t(ProtocolKind::Recording)] = code(200);
    p.protocol_frame[size_t(ProtocolKind::Lwip)] = code(400);
    return p;
}

// Clock counts from the period's instruction tables; 486 copies are bound
// by the external bus (13 bus clocks per 16 bytes), which the DX2 runs at
// half its core clock. A zero-wait bus cycle is 2 bus clocks: 2 core clocks
// on the DX, 4 on the DX2, 3 on the Pentium (90 MHz core, 60 MHz bus).
constexpr Timing k486Dx33{"486dx-33", "Intel 486DX at 33 MHz", 33.3333333, kCpi486, 44, 15, 11, 8, 10, 10, 13.0 / 16,
                          2};
constexpr Timing k486Dx2_66{"486dx2-66", "Intel 486DX2 at 66 MHz (33 MHz bus)", 66.6666667, kCpi486, 44, 15, 11,
                            8, 10, 10, 2 * 13.0 / 16, 4};
constexpr Timing kPentium90{"pentium-90", "Intel Pentium at 90 MHz (60 MHz bus)", 90, kCpiPentium, 27, 10, 9, 9,
                            9, 6, 2.5, 3};

std::vector<Profile> make_profiles()
{
    Profile ideal;
    ideal.name = "ideal";
    ideal.description = "no code cost: only port accesses and stalls take time";
    return {ideal, build(k486Dx33), build(k486Dx2_66), build(kPentium90)};
}

} // namespace

const char* ndis_call_name(NdisCall call)
{
    switch (call) {
    case NdisCall::SendComplete: return "NdisMSendComplete";
    case NdisCall::IndicateReceive: return "EthFilterDprIndicateReceive";
    case NdisCall::IndicateComplete: return "EthFilterDprIndicateReceiveComplete";
    case NdisCall::Synchronize: return "NdisMSynchronizeWithInterrupt";
    case NdisCall::BufferQuery: return "buffer and packet queries";
    case NdisCall::Other: return "configuration, registration, memory, error log";
    }
    return "?";
}

const std::vector<Profile>& profiles()
{
    static const std::vector<Profile> all = make_profiles();
    return all;
}

const Profile* find_profile(const std::string& name)
{
    for (const Profile& p : profiles()) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

const Profile& ideal_profile() { return profiles().front(); }

const Profile& default_profile() { return *find_profile("486dx2-66"); }

std::string profile_names()
{
    std::string out;
    for (const Profile& p : profiles()) {
        out += (out.empty() ? "" : ", ") + p.name;
    }
    return out;
}

const Profile* choose_profile(const std::string& name, std::string* error)
{
    std::string wanted = name;
    const char* from = "";
    if (wanted.empty()) {
        const char* env = std::getenv("VORNIX_CPU");
        if (env == nullptr || *env == '\0') {
            return &default_profile();
        }
        wanted = env;
        from = " (from VORNIX_CPU)";
    }
    const Profile* p = find_profile(wanted);
    if (p == nullptr && error != nullptr) {
        *error = "no such processor: " + wanted + std::string(from) + "; the processors are " + profile_names();
    }
    return p;
}

} // namespace vornix::cpu
