// How much soak the suite runs: the full share in an optimised build, a
// small one under the sanitizers, whose unoptimised build is some thirty
// times slower, so that every build of the suite stays short. The long
// soak (bench/long_soak.cpp) is where runs are counted in thousands.
#pragma once

#include <cstdint>

namespace vornix::soak {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Frames per direction, and runs, at the suite's share.
inline constexpr uint64_t scaled(uint64_t full, uint64_t sanitized) { return kSanitized ? sanitized : full; }

} // namespace vornix::soak
