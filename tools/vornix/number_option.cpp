/*
 * Turns decimal text into a 64-bit number within given bounds. Sign, digits, length and range are
 * tested in that order, so each kind of mistake gets its own message, and each message ends with
 * the permitted range.
 */
#include "tools/vornix/number_option.h"

#include <algorithm>
#include <cctype>

namespace vornix::tool {

namespace {

constexpr size_t kMaxDigits = 20;  // 18446744073709551615

bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

uint64_t parse_number(const std::string& text, uint64_t min, uint64_t max)
{
    std::string range = "give a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (text.size() > 1 && text[0] == '-' && all_digits(text.substr(1))) {
        throw CLI::ValidationError(text + " is negative; " + range);
    }
    if (!all_digits(text)) {
        throw CLI::ValidationError("\"" + text + "\" is not a number; " + range);
    }
    // Leading zeros do not count toward the length. For "000" the search returns npos, and the min
    // keeps the last zero, so there is still a digit to read.
    std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
    if (digits.size() > kMaxDigits) {
        throw CLI::ValidationError(text + " is too long for a number (" + std::to_string(text.size()) +
                                             " digits); " + range);
    }
    uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        unsigned d = unsigned(c - '0');
        // Tested before the multiplication can wrap: at 1844674407370955161 a further digit 5
        // still fits, a 6 does not.
        overflow = overflow || value > (UINT64_MAX - d) / 10;
        value = value * 10 + d;
    }
    if (overflow || value < min || value > max) {
        throw CLI::ValidationError(text + " is out of range; " + range);
    }
    return value;
}

} // namespace vornix::tool
