// The real time a case takes, for its result.
#pragma once

#include <chrono>

namespace vornix::conform {

class CaseClock {
public:
    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace vornix::conform
