// What the three fuzz targets share: a reader that turns the fuzzer's bytes
// into values (running dry yields zeros, so every input is a valid one),
// and the check that stops the run when an invariant breaks. A failed check
// aborts, which libFuzzer and the smoke driver both report as a crash with
// the input that caused it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace vornix::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : bytes_(data, size) {}

    bool empty() const { return at_ >= bytes_.size(); }
    size_t left() const { return empty() ? 0 : bytes_.size() - at_; }

    uint8_t u8() { return empty() ? 0 : bytes_[at_++]; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    bool flag() { return (u8() & 1) != 0; }
    // A value in [0, n); n must not be 0.
    uint32_t below(uint32_t n) { return (n <= 256 ? u8() : n <= 65536 ? u16() : u32()) % n; }
    // Up to n bytes, fewer when the input runs out.
    std::span<const uint8_t> take(size_t n)
    {
        size_t k = n < left() ? n : left();
        std::span<const uint8_t> out = bytes_.subspan(at_, k);
        at_ += k;
        return out;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

[[noreturn]] inline void fail(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("fuzz invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::fflush(stderr);
    std::abort();
}

// Known bugs (known-bugs/<target>/) are stepped around, so that a run goes
// on to find new ones; with VORNIX_FUZZ_STRICT set in the environment they
// fail like any other, which is how their reproducers are replayed.
inline bool strict()
{
    static const bool on = std::getenv("VORNIX_FUZZ_STRICT") != nullptr;
    return on;
}

// Says once per run that a known bug was met and stepped around.
inline void note_known_bug(bool& noted, const char* what)
{
    if (!noted) {
        std::fprintf(stderr, "fuzz: known bug met and stepped around (VORNIX_FUZZ_STRICT=1 stops on it): %s\n",
                     what);
        noted = true;
    }
}

// The machine's own findings (board rule violations, wrapper faults).
inline void require_clean(const std::string& problems, const char* when)
{
    if (!problems.empty()) {
        fail("%s:\n%s", when, problems.c_str());
    }
}

} // namespace vornix::fuzz

// The format names what went wrong; the condition is printed with it.
#define FUZZ_CHECK(condition, format, ...)                                                      \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            ::vornix::fuzz::fail("%s:%d: %s: " format, __FILE__, __LINE__,                      \
                                 #condition __VA_OPT__(, ) __VA_ARGS__);                        \
        }                                                                                       \
    } while (0)
