// An expected port access, for comparing the bus trace with a table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/hal/port_bus.h"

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

// The trace, access by access, against the table; the whole trace is
// printed with the first difference.
inline void expect_trace(const std::vector<hal::TraceRecord>& trace, const std::vector<Expected>& expected)
{
    std::string text;
    for (const hal::TraceRecord& r : trace) {
        text += hal::format_trace_record(r) + "\n";
    }
    ASSERT_EQ(trace.size(), expected.size()) << text;
    for (size_t i = 0; i < expected.size(); i++) {
        const hal::TraceRecord& r = trace[i];
        const Expected& e = expected[i];
        bool same = r.write == e.write && r.width == e.width && r.offset == e.offset &&
                    (e.value < 0 || r.value == e.value);
        ASSERT_TRUE(same) << "access " << i << ": " << hal::format_trace_record(r) << "\n" << text;
    }
}

} // namespace vornix::test
