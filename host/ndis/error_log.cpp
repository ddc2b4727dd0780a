/*
 * Turns error log entries into text and counts them by code. ErrorLog::format() builds a line per
 * entry through format_entry(), which takes the name from error_code_name() and appends the values
 * in order.
 */
#include "host/ndis/error_log.h"

#include <cstdio>

namespace vornix::ndis {

std::string error_code_name(NDIS_ERROR_CODE code)
{
    switch (code) {
    case NDIS_ERROR_CODE_HARDWARE_FAILURE: return "NDIS_ERROR_CODE_HARDWARE_FAILURE";
    case NDIS_ERROR_CODE_ADAPTER_NOT_FOUND: return "NDIS_ERROR_CODE_ADAPTER_NOT_FOUND";
    case NDIS_ERROR_CODE_INTERRUPT_CONNECT: return "NDIS_ERROR_CODE_INTERRUPT_CONNECT";
    case NDIS_ERROR_CODE_DRIVER_FAILURE: return "NDIS_ERROR_CODE_DRIVER_FAILURE";
    case NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION: return "NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION";
    default: break;
    }
    // Ten characters and the terminator fit: "0x" and eight digits.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string format_entry(const ErrorLogEntry& entry)
{
    std::string out = error_code_name(entry.code);
    for (ULONG v : entry.values) {
        // One character more than above, for the leading space that separates the values.
        char text[16];
        std::snprintf(text, sizeof text, " 0x%08X", static_cast<unsigned>(v));
        out += text;
    }
    return out;
}

size_t ErrorLog::count(NDIS_ERROR_CODE code) const
{
    size_t n = 0;
    for (const ErrorLogEntry& e : entries_) {
        // Repeated entries with the same code each count.
        n += e.code == code ? 1 : 0;
    }
    return n;
}

std::string ErrorLog::format() const
{
    std::string out;
    for (const ErrorLogEntry& e : entries_) {
        out += format_entry(e) + "\n";
    }
    return out;
}

} // namespace vornix::ndis
