// The processor's share of each HAL routine. Before a routine reaches the
// bus, the hook (set by the processor, host/cpu; none: code is free) lets
// the time pass that the driver's own code took since the machine last
// looked and that the routine's own instructions take, so that the access
// itself happens after the code that led to it.
#pragma once

#include <cstdint>

namespace vornix::hal {

enum class HalRoutine : uint8_t {
    PortRead,     // READ_PORT_UCHAR, READ_PORT_USHORT
    PortWrite,    // WRITE_PORT_UCHAR, WRITE_PORT_USHORT
    StringRead,   // READ_PORT_BUFFER_*: the call and its first elements
    StringMore,   // its further elements
    Stall,        // KeStallExecutionProcessor
};

// elements: how many units of a string read follow (0 otherwise).
using CodeHook = void (*)(HalRoutine routine, uint32_t elements);

namespace detail {
inline CodeHook g_code_hook = nullptr;
} // namespace detail
inline void set_code_hook(CodeHook hook) { detail::g_code_hook = hook; }
inline CodeHook code_hook() { return detail::g_code_hook; }

} // namespace vornix::hal
