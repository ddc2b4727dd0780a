// The HAL routines the driver calls, dispatched to the bound port bus, each
// after the processor's time for the code that leads to it (code_hook.h).
#include <cstdint>

#include "driver/platform/hal.h"
#include "host/hal/code_hook.h"
#include "host/hal/port_bus.h"

namespace {

using vornix::hal::HalRoutine;

// Never null: with no machine bound, a bus that stops the program.
vornix::hal::PortBus& bus() { return vornix::hal::hal_bus(); }

uint32_t port_number(const void* port) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(port)); }

void code(HalRoutine routine)
{
    if (vornix::hal::CodeHook hook = vornix::hal::code_hook()) {
        hook(routine, 0);
    }
}

// A string read with code time passes a chunk of elements at a time, as a
// REP INS runs element by element: an interrupt raised in the middle is
// taken in the middle, not after the whole run.
constexpr uint32_t kStringChunk = 16;

// unit: the bytes of one element.
template <typename Read>
void read_string(vornix::hal::CodeHook hook, uint8_t* buffer, uint32_t unit, uint32_t count, Read read)
{
    HalRoutine routine = HalRoutine::StringRead;
    do {
        uint32_t n = count < kStringChunk ? count : kStringChunk;
        hook(routine, n);
        read(buffer, n);
        buffer += n * unit;
        count -= n;
        routine = HalRoutine::StringMore;
    } while (count != 0);
}

} // namespace

extern "C" {

UCHAR READ_PORT_UCHAR(PUCHAR Port)
{
    code(HalRoutine::PortRead);
    return bus().read8(port_number(Port));
}
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value)
{
    code(HalRoutine::PortWrite);
    bus().write8(port_number(Port), Value);
}
USHORT READ_PORT_USHORT(PUSHORT Port)
{
    code(HalRoutine::PortRead);
    return bus().read16(port_number(Port));
}
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value)
{
    code(HalRoutine::PortWrite);
    bus().write16(port_number(Port), Value);
}
VOID READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count)
{
    uint32_t port = port_number(Port);
    vornix::hal::CodeHook hook = vornix::hal::code_hook();
    if (hook == nullptr || Count == 0) {
        bus().read_string8(port, Buffer, Count);
        return;
    }
    read_string(hook, Buffer, 1, Count, [port](uint8_t* b, uint32_t n) { bus().read_string8(port, b, n); });
}
VOID READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count)
{
    uint32_t port = port_number(Port);
    vornix::hal::CodeHook hook = vornix::hal::code_hook();
    if (hook == nullptr || Count == 0) {
        bus().read_string16(port, Buffer, Count);
        return;
    }
    // The buffer may be odd-aligned: advanced by bytes.
    auto* bytes = reinterpret_cast<uint8_t*>(Buffer);
    read_string(hook, bytes, 2, Count, [port](uint8_t* b, uint32_t n) { bus().read_string16(port, b, n); });
}
VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    code(HalRoutine::Stall);
    bus().stall(MicroSeconds);
}

} // extern "C"
