// The groups of the conformance run, one file each. Every case runs on a
// fresh simulated PC and reports itself through the sink as it ends.
#pragma once

#include "tools/vornix/conform/case_result.h"

namespace vornix::conform {

// Packet counts, buffers per packet, frame sizes and receive chains, every
// packet checked byte for byte and its completion with it.
void send_recv_cases(const Plan& plan, const CaseSink& sink);
// Both stations send and answer each other's frames for a fixed time.
void send_recv_reply_cases(const Plan& plan, const CaseSink& sink);
// Random sizes, chains and bursts both ways, with resets among them.
void stress_cases(const Plan& plan, const CaseSink& sink);
// Every information request, with buffers short, exact and long.
void oid_cases(const Plan& plan, const CaseSink& sink);
// Resets and halts at points across a burst.
void reset_halt_cases(const Plan& plan, const CaseSink& sink);

// The two slot widths every group runs on.
constexpr bool kWidths[] = {false, true};  // byte_wide
inline const char* width_name(bool byte_wide) { return byte_wide ? "8-bit" : "16-bit"; }

} // namespace vornix::conform
