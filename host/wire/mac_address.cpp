#include "host/wire/mac_address.h"

#include <cstdio>

namespace vornix::wire {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<MacAddress> parse_mac(std::string_view text)
{
    constexpr size_t kLength = 6 * 2 + 5;
    if (text.size() != kLength) {
        return std::nullopt;
    }
    const char separator = text[2];
    if (separator != ':' && separator != '-') {
        return std::nullopt;
    }
    MacAddress address{};
    for (size_t i = 0; i < address.size(); i++) {
        int high = hex_digit(text[3 * i]);
        int low = hex_digit(text[3 * i + 1]);
        if (high < 0 || low < 0 || (i + 1 < address.size() && text[3 * i + 2] != separator)) {
            return std::nullopt;
        }
        address[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return address;
}

std::string format_mac(const MacAddress& address)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3],
                  address[4], address[5]);
    return text;
}

} // namespace vornix::wire
