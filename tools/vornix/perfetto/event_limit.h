// How many events a Perfetto file holds at most, unless told otherwise:
// some 150 MB of JSON (about 155 bytes an event), which both the Perfetto
// UI and chrome://tracing open.
#pragma once

#include <cstdint>

namespace vornix::perfetto {

inline constexpr uint64_t kDefaultEventLimit = 1'000'000;
inline constexpr uint64_t kMostEvents = 100'000'000;

} // namespace vornix::perfetto
