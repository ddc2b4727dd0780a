// The count of the driver's basic blocks. The simulation build compiles the
// driver, and only the driver, with -fsanitize-coverage=trace-pc: the
// compiler calls this at the head of every basic block the driver enters.
// This file itself must not be so compiled (it would call itself).
#include <cstdint>

#include "host/cpu/processor.h"

namespace vornix::cpu::detail {
uint64_t g_driver_blocks = 0;
} // namespace vornix::cpu::detail

extern "C" void __sanitizer_cov_trace_pc() { vornix::cpu::detail::g_driver_blocks++; }
