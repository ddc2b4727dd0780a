// One case of the conformance run: what it is called, the group it belongs
// to, whether it passed and why (the first thing that went wrong, or what
// it covered when all went well), and a few figures for scripts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/cpu/profile.h"

namespace vornix::conform {

struct CaseResult {
    std::string group;   // "send_recv", "send_recv_reply", "stress", "oids", "reset_halt"
    std::string name;    // "send_recv/16-bit/packet_counts"
    bool passed = false;
    std::string reason;
    std::vector<std::pair<std::string, double>> figures;  // snake_case names: packets, virtual_ms, ...
    double real_seconds = 0;

    void figure(std::string key, double value) { figures.emplace_back(std::move(key), value); }
};

// How much of each matrix a run covers: the quick form samples every
// dimension at its edges and a few points between; the full form takes
// every point.
struct Plan {
    bool quick = false;
    uint32_t seed = 1;
    // The processor of every case's PC: ideal unless asked, so that the
    // run's figures are the bus's and the driver's alone.
    const cpu::Profile* processor = &cpu::ideal_profile();
};

// One case, run when called.
using CaseMaker = std::function<CaseResult()>;
// Told of each case as it ends.
using CaseSink = std::function<void(CaseResult)>;

} // namespace vornix::conform
