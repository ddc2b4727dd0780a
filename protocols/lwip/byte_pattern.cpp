/*
 * Makes and checks a stream in which each byte follows from its offset alone, so a piece can start
 * anywhere and no state is kept between calls. fill_pattern writes whole lines with one digit loop
 * and the ragged ends through line_byte, and the two must agree; pattern_mismatch compares against
 * what fill_pattern makes.
 */
#include "protocols/lwip/byte_pattern.h"

namespace vornix::lwip {

namespace {

// Byte `column` (0..15) of the line starting at `line_start`.
uint8_t line_byte(uint64_t line_start, unsigned column)
{
    if (column == kPatternLine - 1) {
        return '\n';
    }
    uint64_t value = line_start;
    for (unsigned i = column + 1; i < kPatternLine - 1; i++) {
        value /= 10;
    }
    return static_cast<uint8_t>('0' + value % 10);
}

} // namespace

uint8_t pattern_byte(uint64_t offset)
{
    return line_byte(offset - offset % kPatternLine, static_cast<unsigned>(offset % kPatternLine));
}

void fill_pattern(uint64_t offset, std::span<uint8_t> out)
{
    size_t i = 0;
    while (i < out.size()) {
        uint64_t at = offset + i;
        uint64_t line_start = at - at % kPatternLine;
        auto column = static_cast<unsigned>(at % kPatternLine);
        // From offset 10, 40 bytes are six single bytes, the lines at 16 and 32, then two single
        // bytes.
        if (column == 0 && out.size() - i >= kPatternLine) {
            // A whole line: the digits once, right to left.
            uint64_t value = line_start;
            for (int c = int(kPatternLine) - 2; c >= 0; c--) {
                out[i + size_t(c)] = static_cast<uint8_t>('0' + value % 10);
                value /= 10;
            }
            out[i + kPatternLine - 1] = '\n';
            i += kPatternLine;
        } else {
            out[i++] = line_byte(line_start, column);
        }
    }
}

std::optional<uint64_t> pattern_mismatch(uint64_t offset, std::span<const uint8_t> bytes)
{
    uint8_t expected[4096];
    for (size_t done = 0; done < bytes.size();) {
        size_t n = bytes.size() - done < sizeof expected ? bytes.size() - done : sizeof expected;
        fill_pattern(offset + done, {expected, n});
        for (size_t i = 0; i < n; i++) {
            if (bytes[done + i] != expected[i]) {
                return offset + done + i;
            }
        }
        done += n;
    }
    return std::nullopt;
}

} // namespace vornix::lwip
