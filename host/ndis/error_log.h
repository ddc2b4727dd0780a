// One adapter's system error log: what NdisWriteErrorLogEntry wrote, code
// and values, printable with the codes' names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"

namespace vornix::ndis {

struct ErrorLogEntry {
    NDIS_ERROR_CODE code;
    std::vector<ULONG> values;
};

// "NDIS_ERROR_CODE_ADAPTER_NOT_FOUND", or the code in hex when it has no name.
std::string error_code_name(NDIS_ERROR_CODE code);
// The name followed by the values in hex: "NDIS_ERROR_CODE_HARDWARE_FAILURE 0x00000001 0x00004000".
std::string format_entry(const ErrorLogEntry& entry);

class ErrorLog {
public:
    void write(NDIS_ERROR_CODE code, std::vector<ULONG> values) { entries_.push_back({code, std::move(values)}); }
    const std::vector<ErrorLogEntry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    size_t count(NDIS_ERROR_CODE code) const;
    void clear() { entries_.clear(); }
    // One line per entry.
    std::string format() const;

private:
    std::vector<ErrorLogEntry> entries_;
};

} // namespace vornix::ndis
