// The groups of the conformance run, one file each. A group lists its
// cases; each runs on a fresh simulated PC when the runner calls it.
#pragma once

#include "tools/vornix/conform/case_result.h"

namespace vornix::conform {

// Packet counts, buffers per packet, frame sizes and receive chains, every
// packet checked byte for byte and its completion with it.
std::vector<CaseMaker> send_recv_cases(const Plan& plan);
// Both stations send and answer each other's frames for a fixed time.
std::vector<CaseMaker> send_recv_reply_cases(const Plan& plan);
// Random sizes, chains and bursts both ways, with resets among them.
std::vector<CaseMaker> stress_cases(const Plan& plan);
// Every information request, with buffers short, exact and long.
std::vector<CaseMaker> oid_cases(const Plan& plan);
// Resets and halts at points across a burst.
std::vector<CaseMaker> reset_halt_cases(const Plan& plan);

// The two slot widths every group runs on.
constexpr bool kWidths[] = {false, true};  // byte_wide
inline const char* width_name(bool byte_wide) { return byte_wide ? "8-bit" : "16-bit"; }

} // namespace vornix::conform
