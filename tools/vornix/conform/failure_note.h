// Collects what went wrong in a case: the first few faults in full, and how
// many there were in all, so that a reason names the fault precisely
// without running on for a thousand lines.
#pragma once

#include <cstdint>
#include <string>

namespace vornix::conform {

class FailureNote {
public:
    static constexpr unsigned kShown = 3;

    void add(const std::string& what)
    {
        if (count_ < kShown) {
            text_ += (count_ == 0 ? "" : "; ") + what;
        }
        count_++;
    }
    bool empty() const { return count_ == 0; }
    uint64_t count() const { return count_; }
    // The faults shown, and how many more there were.
    std::string text() const
    {
        if (count_ <= kShown) {
            return text_;
        }
        return text_ + "; and " + std::to_string(count_ - kShown) + " more";
    }

private:
    std::string text_;
    uint64_t count_ = 0;
};

} // namespace vornix::conform
