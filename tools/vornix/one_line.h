// Text from outside (a command-line argument, a string in a scenario file)
// echoed in a message: control characters are written as escapes (\n, \t,
// \x1b), so that every message stays the one line it is meant to be and
// nothing echoed can move the terminal's cursor or colour its output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vornix::tool {

inline std::string one_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", c);
                out += escape;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

} // namespace vornix::tool
