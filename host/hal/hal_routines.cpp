// The HAL routines the driver calls, dispatched to the bound port bus.
#include <cstdint>

#include "driver/platform/hal.h"
#include "host/hal/port_bus.h"

namespace {

// Never null: with no machine bound, a bus that stops the program.
vornix::hal::PortBus& bus() { return vornix::hal::hal_bus(); }

uint32_t port_number(const void* port) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(port)); }

} // namespace

extern "C" {

UCHAR READ_PORT_UCHAR(PUCHAR Port) { return bus().read8(port_number(Port)); }
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { bus().write8(port_number(Port), Value); }
USHORT READ_PORT_USHORT(PUSHORT Port) { return bus().read16(port_number(Port)); }
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { bus().write16(port_number(Port), Value); }
VOID READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count)
{
    bus().read_string8(port_number(Port), Buffer, Count);
}
VOID READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count)
{
    bus().read_string16(port_number(Port), Buffer, Count);
}
VOID KeStallExecutionProcessor(ULONG MicroSeconds) { bus().stall(MicroSeconds); }

} // extern "C"
