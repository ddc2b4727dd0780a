// An expected port access, for comparing the bus trace with a table.
#pragma once

#include <cstdint>

namespace vornix::test {

// One access as a test expects it; value -1 accepts any value.
struct Expected {
    bool write;
    int width;
    uint32_t offset;
    int value;
};

// Shorthands for expected accesses.
inline Expected W8(uint32_t offset, int value) { return {true, 8, offset, value}; }
inline Expected R8(uint32_t offset) { return {false, 8, offset, -1}; }
inline Expected W16(uint32_t offset, int value) { return {true, 16, offset, value}; }
inline Expected R16(uint32_t offset) { return {false, 16, offset, -1}; }

} // namespace vornix::test
