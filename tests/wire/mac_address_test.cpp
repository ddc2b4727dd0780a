// The one written form of a station address, as every command reads it:
// six two-digit hex groups, ':' or '-' between them, one separator
// throughout; and the one form every command prints.
#include <gtest/gtest.h>

#include "host/wire/mac_address.h"

namespace vornix::wire {
namespace {

TEST(MacAddress, ReadsSixTwoDigitGroupsWithOneSeparator)
{
    EXPECT_EQ(parse_mac("02:00:00:00:00:10"), (MacAddress{0x02, 0, 0, 0, 0, 0x10}));
    EXPECT_EQ(parse_mac("02-00-5E-10-20-30"), (MacAddress{0x02, 0, 0x5E, 0x10, 0x20, 0x30}));
    EXPECT_EQ(parse_mac("fF:Ff:ab:CD:09:a0"), (MacAddress{0xFF, 0xFF, 0xAB, 0xCD, 0x09, 0xA0}));
}

TEST(MacAddress, RefusesEveryOtherForm)
{
    for (const char* text : {
             "",
             "2:0:0:0:0:10",          // one-digit groups
             "02:00:00:00:00",        // five groups
             "02:00:00:00:00:10:",    // a separator after the last
             "02:00:00:00:00:100",    // a three-digit group
             "02:00:00:00:00:0g",     // not a hex digit
             "02:00-00:00:00:10",     // two separators
             "02.00.00.00.00.10",     // another separator
             "020000000010",          // none
             " 02:00:00:00:00:10",    // blank before
             "02:00:00:00:00:10 ",    // or after
             "0x2:00:00:00:00:10",
             "+2:00:00:00:00:10",
         }) {
        EXPECT_EQ(parse_mac(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(MacAddress, PrintsLowerCaseWithColonsAndReadsBackWhatItPrints)
{
    const MacAddress a{0x02, 0x00, 0x5E, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(format_mac(a), "02:00:5e:ab:cd:ef");
    EXPECT_EQ(parse_mac(format_mac(a)), a);
    EXPECT_EQ(format_mac(MacAddress{}), "00:00:00:00:00:00");
}

} // namespace
} // namespace vornix::wire
