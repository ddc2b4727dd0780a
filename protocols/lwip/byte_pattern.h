// The bytes `GET /bytes/N` returns and the echo client sends: a stream of
// 16-byte lines, line k holding its own offset (16 * k) as 15 decimal
// digits, zero-padded, and a newline. The stream is cut after N bytes, so
// the last line may be short. A client checks any byte from its offset
// alone; a reordered, lost or repeated piece shows at once, and a person
// reading `curl .../bytes/64` sees where each line belongs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vornix::lwip {

constexpr uint64_t kPatternLine = 16;
// Offsets up to 15 digits; bodies are kept below this.
constexpr uint64_t kPatternLimit = 1'000'000'000'000'000ull;

uint8_t pattern_byte(uint64_t offset);
// Fills `out` with the bytes from `offset` on.
void fill_pattern(uint64_t offset, std::span<uint8_t> out);
// The offset of the first byte that differs, or nothing when all match.
std::optional<uint64_t> pattern_mismatch(uint64_t offset, std::span<const uint8_t> bytes);

} // namespace vornix::lwip
