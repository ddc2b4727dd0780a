// A station's 48-bit Ethernet address, and its one written form: six
// two-digit hex groups separated by ':' ("02:00:00:00:00:10"). '-' is read
// as the separator too ("02-00-00-00-00-10", the form other tools print),
// but one separator throughout; nothing else is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornix::wire {

using MacAddress = std::array<uint8_t, 6>;

// Nothing when the text is not an address in the form above.
std::optional<MacAddress> parse_mac(std::string_view text);
// Lower-case, ':' between the groups.
std::string format_mac(const MacAddress& address);

} // namespace vornix::wire
