// The configuration store: each adapter's named keywords with their type,
// looked up as the registry does (case-insensitively, from a counted UTF-16
// name), and the configuration handles that NdisOpenConfiguration gives out.
// A parameter returned by a read lives in its handle until the close.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/ndis.h"
#include "host/ndis/fault_plan.h"
#include "host/ndis/faults.h"

namespace vornix::ndis {

struct ConfigValue {
    NDIS_PARAMETER_TYPE type = NdisParameterInteger;  // Integer, HexInteger or String
    uint32_t integer = 0;
    std::u16string text;
};

class ConfigStore {
public:
    // Keywords are plain ASCII here; a later setting of the same keyword
    // (in any case) replaces the earlier one.
    void set_integer(std::string_view keyword, uint32_t value);
    void set_hex(std::string_view keyword, uint32_t value);
    void set_string(std::string_view keyword, std::string_view text);
    bool erase(std::string_view keyword);
    void clear() { entries_.clear(); }
    const ConfigValue* find(std::u16string_view keyword) const;
    size_t size() const { return entries_.size(); }

private:
    void set(std::string_view keyword, ConfigValue value);
    std::vector<std::pair<std::u16string, ConfigValue>> entries_;
};

// The keyword under which the network-address override is kept.
constexpr std::string_view kNetworkAddressKeyword = "NetworkAddress";

// A registry string read as a number: decimal digits (base 10) or hex digits
// with an optional 0x (base 16), nothing else, at most 32 bits.
std::optional<uint32_t> parse_integer(std::u16string_view text, unsigned base);
// Hex digit pairs, each pair one byte, with '-' or ':' allowed between bytes.
// However many bytes it holds; nothing for an empty or malformed text.
std::optional<std::vector<uint8_t>> parse_network_address(std::u16string_view text);

class ConfigurationService {
public:
    ConfigurationService(FaultLog& faults, WrapperFaultPlan& plan) : faults_(faults), plan_(plan) {}

    NDIS_STATUS open(const ConfigStore& store, const std::string& adapter, NDIS_HANDLE* handle);
    NDIS_STATUS read(NDIS_HANDLE handle, const NDIS_STRING* keyword, NDIS_PARAMETER_TYPE type,
                     PNDIS_CONFIGURATION_PARAMETER* parameter);
    NDIS_STATUS read_network_address(NDIS_HANDLE handle, PVOID* address, UINT* length);
    void close(NDIS_HANDLE handle);

    uint64_t opens() const { return opens_; }
    uint64_t closes() const { return closes_; }
    size_t still_open(const ConfigStore& store) const;
    // A fault for every handle on this store that is still open; closes them.
    void report_unclosed(const ConfigStore& store, const std::string& adapter);

private:
    struct Handle {
        const ConfigStore* store;
        std::string adapter;
        bool open = true;
        std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;
        std::deque<std::u16string> strings;
        std::deque<std::vector<uint8_t>> addresses;
    };
    Handle* usable(NDIS_HANDLE handle, const char* call);
    PNDIS_CONFIGURATION_PARAMETER keep(Handle& h, NDIS_CONFIGURATION_PARAMETER p);

    FaultLog& faults_;
    WrapperFaultPlan& plan_;
    // Never shrinks, so a stale handle is still recognised as closed.
    std::vector<std::unique_ptr<Handle>> handles_;
    uint64_t opens_ = 0;
    uint64_t closes_ = 0;
};

} // namespace vornix::ndis
