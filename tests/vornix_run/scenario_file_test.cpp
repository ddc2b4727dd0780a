// Scenario files as the loader reads them: every mistake is reported with
// the file, the line and the key; good files come through with the values
// and defaults they declare.
#include <gtest/gtest.h>

#include "tools/vornix/scenario/scenario_file.h"

namespace vornix::scenario {
namespace {

constexpr const char* kMinimal = R"(duration = "10ms"
[[adapter]]
name = "a"
)";

// Parses a text that has to be refused and returns the message. The check is not fatal, so a text
// accepted by mistake is printed and the caller goes on with its remaining cases; an empty message
// then fails the caller's comparison too.
std::string error_of(const std::string& text)
{
    std::string error;
    auto s = parse_scenario(text, "t.toml", error);
    EXPECT_FALSE(s.has_value()) << text;
    return error;
}

// One text with a single mistake in it; the first member only labels the case in a failure.
struct BadFile {
    const char* what;
    std::string text;
    std::string message;   // the whole start of the message: file, line, column, key
};

TEST(ScenarioFile, EveryMistakeNamesTheFileTheLineAndTheKey)
{
    const BadFile cases[] = {
        {"unknown top-level key", std::string("duratoin = \"1ms\"\n") + kMinimal, "t.toml:1:1: duratoin: unknown key"},
        {"unknown board key", std::string(kMinimal) + "[adapter.board]\nslot = 8\nfrm = \"isa\"\n",
         "t.toml:6:1: adapter[0].board.frm: unknown key"},
        {"wrong type", std::string(kMinimal) + "board = { slot = \"8\" }\n",
         "t.toml:4:18: adapter[0].board.slot: must be an integer"},
        {"slot neither 8 nor 16", std::string(kMinimal) + "board = { slot = 12 }\n",
         "t.toml:4:18: adapter[0].board.slot: must be 8 or 16"},
        {"keyword the driver does not read", std::string(kMinimal) + "config = { IoBase = 0x300 }\n",
         "t.toml:4:12: adapter[0].config.IoBase: not a keyword the driver reads"},
        {"time without a unit", "duration = \"20 parsecs\"\n[[adapter]]\nname = \"a\"\n",
         "t.toml:1:12: duration: \"20 parsecs\" is not a time"},
        {"no duration", "[[adapter]]\nname = \"a\"\n", "t.toml:1:1: duration: is missing"},
        {"no adapter", "duration = \"1ms\"\n", "t.toml:1:1: adapter: is missing"},
        {"syntax error", "duration = \"1ms\"\n[[adapter]\n", "t.toml:2:"},
        {"unknown destination", std::string(kMinimal) + "[[adapter.binding]]\nkind = \"traffic\"\ndestination = \"nobody\"\n",
         "t.toml:4:1: adapter[0].binding[0].destination: \"nobody\" is neither"},
        {"unknown figure in expect", std::string(kMinimal) + "expect = { delivred_min = 3 }\n",
         "t.toml:4:12: adapter[0].expect.delivred_min: unknown key"},
        {"two boards on one line", std::string(kMinimal) + "[[adapter]]\nname = \"b\"\nconfig = { IoBaseAddress = 0x320 }\n",
         "t.toml:4:1: adapter[1].board.irq: interrupt line 3 is taken by adapter \"a\""},
        {"overlapping ports", std::string(kMinimal) + "[[adapter]]\nname = \"b\"\nboard = { io_base = 0x310, irq = 5 }\n",
         "t.toml:4:1: adapter[1].board.io_base: ports 0x310-0x32f overlap those of adapter \"a\""},
        {"name used twice", std::string(kMinimal) + "[[peer]]\nname = \"a\"\nkind = \"sink\"\n",
         "t.toml:4:1: peer[0].name: \"a\" is used twice"},
        {"fault on no adapter", std::string(kMinimal) + "[[fault]]\nkind = \"abort_transmits\"\nadapter = \"z\"\n",
         "t.toml:4:1: fault[0].adapter: no adapter is named \"z\""},
        {"source with two kinds of destination",
         std::string(kMinimal) + "[[peer]]\nname = \"s\"\nkind = \"source\"\ndestination = \"a\"\ngroups = [\"01:00:5e:00:00:01\"]\n",
         "t.toml:4:1: peer[0].destination: a source sends either"},
        {"lwip host without a prefix", std::string(kMinimal) + "[[adapter.binding]]\nkind = \"lwip\"\nip = \"10.0.0.2\"\n",
         "t.toml:4:1: adapter[0].binding[0].ip: is missing or not an address with its prefix length"},
        {"error log entry that is no code", std::string(kMinimal) + "expect = { error_log = [\"oops\"] }\n",
         "t.toml:4:25: adapter[0].expect.error_log: \"oops\" does not name an error code"},
        // Impossible times.
        {"source stopping before it starts",
         std::string(kMinimal) + "[[peer]]\nname = \"s\"\nkind = \"source\"\ndestination = \"a\"\nstart = \"5ms\"\n"
                                 "stop = \"2ms\"\n",
         "t.toml:9:8: peer[0].stop: 2ms is not after start (5ms): the source would send nothing"},
        {"event after the end", std::string(kMinimal) + "[[event]]\nat = \"12ms\"\naction = \"reset\"\nadapter = \"a\"\n",
         "t.toml:5:6: event[0].at: 12ms is after the run's end (duration 10ms)"},
        {"event at the end", std::string(kMinimal) + "[[event]]\nat = \"10ms\"\naction = \"reset\"\nadapter = \"a\"\n",
         "t.toml:5:6: event[0].at: 10ms is the run's end (duration 10ms)"},
        {"fault after the end", std::string(kMinimal) + "[[fault]]\nkind = \"crc_errors\"\nadapter = \"a\"\nat = \"1s\"\n",
         "t.toml:7:6: fault[0].at: 1s is after the run's end (duration 10ms)"},
        // Repeated events.
        {"repeats running past the end",
         std::string(kMinimal) + "[[event]]\nat = \"1ms\"\naction = \"reset\"\nadapter = \"a\"\nevery = \"2ms\"\ncount = 6\n",
         "t.toml:9:9: event[0].count: 11ms is after the run's end (duration 10ms)"},
        {"count without every", std::string(kMinimal) + "[[event]]\nat = \"1ms\"\naction = \"reset\"\nadapter = \"a\"\ncount = 2\n",
         "t.toml:8:9: event[0].count: repeats an event: it goes with every"},
        {"count and until", std::string(kMinimal) + "[[event]]\nat = \"1ms\"\naction = \"reset\"\nadapter = \"a\"\n"
                                                 "every = \"1ms\"\ncount = 2\nuntil = \"5ms\"\n",
         "t.toml:10:9: event[0].until: an event repeats either count times or until a time, not both"},
        {"a repeat every nanosecond", "duration = \"1s\"\n[[adapter]]\nname = \"a\"\n[[event]]\nat = 0\naction = \"reset\"\n"
                                      "adapter = \"a\"\nevery = \"1ns\"\n",
         "t.toml:8:9: event[0].every: repeats the event 1000000000 times; at most 100000"},
        // An unknown key: the nearest known one, or the list when it is short.
        {"misspelt figure among sixty", std::string(kMinimal) + "expect = { deliverd_min = 3 }\n",
         "t.toml:4:12: adapter[0].expect.deliverd_min: unknown key; did you mean \"delivered_min\"?"},
        {"far from every figure", std::string(kMinimal) + "expect = { colour = 3 }\n",
         "t.toml:4:12: adapter[0].expect.colour: unknown key (none of the 65 keys here is near it; "
         "scenarios/README.md lists them)"},
        {"misspelt board key", std::string(kMinimal) + "board = { solt = 8 }\n",
         "t.toml:4:11: adapter[0].board.solt: unknown key; did you mean \"slot\"?"},
    };
    for (const BadFile& c : cases) {
        std::string error = error_of(c.text);
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // A case may therefore leave the tail of the message open, as the syntax error does by
        // stopping after the line number.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << "\n  got: " << error << "\n  want: " << c.message;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
    }
}

// every = period repeats an event, count times or up to until (the
// run's end when neither is given); each copy keeps the file's line.
TEST(ScenarioFile, ARepeatedEventStandsForEachOfItsTimes)
{
    // The lines that follow the event's own keys, and the times the event must then have. The
    // times are in milliseconds in spite of their type; the loop below divides before it compares.
    struct Case {
        const char* repeat;
        std::vector<Nanoseconds> at_ms;
    };
    // The first time is 2ms throughout. With every 3ms, a count of 3 includes that first time: 2,
    // 5, 8. A time equal to until is kept, so until 8ms gives the same three and until 7ms drops
    // the last. The run's end is exclusive instead: every 4ms gives 2 and 6, but not 10.
    const Case cases[] = {
        {"", {2}},
        {"every = \"3ms\"\ncount = 3\n", {2, 5, 8}},
        {"every = \"3ms\"\nuntil = \"8ms\"\n", {2, 5, 8}},
        {"every = \"3ms\"\nuntil = \"7ms\"\n", {2, 5}},
        {"every = \"4ms\"\n", {2, 6}},   // up to the end (10ms), not at it
    };
    for (const Case& c : cases) {
        std::string error;
        auto s = parse_scenario(std::string(kMinimal) + "[[event]]\nat = \"2ms\"\naction = \"reset\"\nadapter = \"a\"\n" +
                                    c.repeat,
                                "t.toml", error);
        // Fatal, since the loop below dereferences the result.
        ASSERT_TRUE(s) << error;
        std::vector<Nanoseconds> at;
        for (const EventSpec& e : s->events) {
            // Whole division, exact here because the times in the table are whole milliseconds; a
            // stray fraction of a millisecond would be dropped unseen.
            at.push_back(e.at / hal::kMillisecond);
            // The [[event]] header's line, the first after the three of kMinimal. The later copies
            // have no line of their own and report this one as well.
            EXPECT_EQ(e.line, 4);
            EXPECT_EQ(e.adapter, "a");
        }
        // Comparing whole vectors checks the number of copies and their order along with the
        // times.
        EXPECT_EQ(at, c.at_ms) << c.repeat;
    }
}

// With no text to point into, the message has the path but neither line nor column. The whole
// message is compared here, not just its start.
TEST(ScenarioFile, AFileThatCannotBeReadSaysSo)
{
    std::string error;
    EXPECT_FALSE(load_scenario("/nonexistent/x.toml", error));
    EXPECT_EQ(error, "/nonexistent/x.toml: cannot be read");
}

TEST(ScenarioFile, KeywordsBoardsBindingsAndExpectationsComeThroughAsWritten)
{
    const char* text = R"(description = "d"
duration = "1.5ms"
[machine]
processors = 2
bus_cycle_8bit = "1us"
[[adapter]]
name = "mca"
config = { BusType = 3, MaximumMulticastList = 4, NetworkAddress = "02-00-00-00-00-07" }
board = { form = "micro_channel", pos_adapter_id = 0x7154, pos_data = [0xE9], io_base = 0xA0A0, irq = 9, slot = 8 }
[[adapter.binding]]
kind = "recording"
filter = ["multicast", "broadcast"]
multicast = ["01:00:5e:00:00:01"]
expect = { multicast_min = 2, delivered_max = 9, broadcast = 1 }
[adapter.expect]
refused = false
error_log = ["NDIS_ERROR_CODE_HARDWARE_FAILURE 0x00000001 0x00004000"]
[[adapter]]
name = "isa"
config = { IoBaseAddress = 0x340, InterruptNumber = 0x0A }
[[event]]
at = "1ms"
action = "halt"
adapter = "isa"
)";
    std::string error;
    auto s = parse_scenario(text, "t.toml", error);
    // Stops the test here on a refusal, because everything below reads through s.
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->duration, 1500 * hal::kMicrosecond);
    EXPECT_EQ(s->processors, 2);
    EXPECT_EQ(s->bus_cycle_8bit, hal::kMicrosecond);
    ASSERT_EQ(s->adapters.size(), 2u);
    const AdapterSpec& mca = s->adapters[0];
    // The keywords keep the order of the file, so they can be checked by index.
    ASSERT_EQ(mca.keywords.size(), 3u);
    EXPECT_EQ(mca.keywords[0].name, "BusType");
    // BusType and MaximumMulticastList are both written as plain numbers, 3 and 4, yet come out as
    // Hex and Decimal: the type goes with the keyword, not with the way its value is written.
    EXPECT_EQ(mca.keywords[0].type, Keyword::Type::Hex);
    EXPECT_EQ(mca.keywords[1].type, Keyword::Type::Decimal);
    EXPECT_EQ(mca.keywords[2].type, Keyword::Type::String);
    EXPECT_EQ(mca.keywords[2].text, "02-00-00-00-00-07");
    EXPECT_EQ(mca.board.form, BoardForm::MicroChannel);
    EXPECT_EQ(mca.board.pos_adapter_id, 0x7154);
    EXPECT_EQ(mca.board.pos_data[0], 0xE9);
    EXPECT_EQ(mca.board.io_base, 0xA0A0u);
    // The file's slot = 8 or 16 is held as a flag, false for 8.
    EXPECT_FALSE(mca.board.slot_16bit);
    ASSERT_EQ(mca.bindings.size(), 1u);
    // The list of names becomes one mask with a bit for each name: 0x2 | 0x8 is 0xA.
    EXPECT_EQ(mca.bindings[0].filter, 0x2u | 0x8u);
    ASSERT_EQ(mca.bindings[0].expect.checks.size(), 3u);
    // Looked up by key, so the test does not depend on the order of the checks. The size was
    // checked first because a missing entry would otherwise go unnoticed in this loop.
    for (const Check& c : mca.bindings[0].expect.checks) {
        // The suffix chooses the comparison and is cut from the metric: multicast_min = 2 means
        // multicast >= 2. With _max the figure is an upper bound, and a bare name, here broadcast
        // = 1, must match exactly.
        if (c.key == "multicast_min") {
            EXPECT_EQ(c.metric, "multicast");
            EXPECT_EQ(c.compare, Compare::AtLeast);
            EXPECT_EQ(c.value, 2);
        } else if (c.key == "delivered_max") {
            EXPECT_EQ(c.compare, Compare::AtMost);
        } else {
            EXPECT_EQ(c.compare, Compare::Equal);
        }
    }
    EXPECT_EQ(mca.expect.refused, false);
    // Must hold before the next line looks inside the list.
    ASSERT_TRUE(mca.expect.error_log);
    EXPECT_EQ(mca.expect.error_log->size(), 1u);
    // The board follows the keywords unless it says otherwise.
    EXPECT_EQ(s->adapters[1].board.io_base, 0x340u);
    EXPECT_EQ(s->adapters[1].board.irq, 10u);
    ASSERT_EQ(s->events.size(), 1u);
    EXPECT_EQ(s->events[0].action, EventAction::Halt);
}

TEST(ScenarioFile, TimesAndAddresses)
{
    EXPECT_EQ(parse_duration("20ms"), 20 * hal::kMillisecond);
    EXPECT_EQ(parse_duration("1.5 s"), 1500 * hal::kMillisecond);
    EXPECT_EQ(parse_duration("250us"), 250 * hal::kMicrosecond);
    // Results are counts of nanoseconds, so 40ns is plain 40.
    EXPECT_EQ(parse_duration("40ns"), 40u);
    // Zero is the one number here accepted without a unit; the bare 20 below is refused.
    EXPECT_EQ(parse_duration("0"), 0u);
    EXPECT_FALSE(parse_duration("20"));
    EXPECT_FALSE(parse_duration("ms"));
    EXPECT_FALSE(parse_duration("-1ms"));
    EXPECT_FALSE(parse_duration("1.2.3ms"));
    // Exact decimals, spaces around the parts, nothing finer than 1 ns.
    EXPECT_EQ(parse_duration("  5ms "), 5 * hal::kMillisecond);
    EXPECT_EQ(parse_duration("0.000000001s"), 1u);
    // Digits below a nanosecond are allowed as long as they are zeros; 1.5ns below is not.
    EXPECT_EQ(parse_duration("2.000ns"), 2u);
    EXPECT_EQ(parse_duration("1.1us"), 1100u);
    EXPECT_FALSE(parse_duration("1.5ns"));
    // Refused, not rounded down to 0.
    EXPECT_FALSE(parse_duration("0.0000001ns"));
    // Spaces may stand around the number and the unit, but not within the unit.
    EXPECT_FALSE(parse_duration("5 m s"));
    // 4e19 ns, more than an unsigned 64-bit count can hold (about 1.8e19).
    EXPECT_FALSE(parse_duration("40000000000s"));
    // The last group is hex, so 0A is 10. Dashes are read here; the two refusals below are five
    // groups and a digit that is not hex.
    EXPECT_EQ(parse_mac("02-00-00-00-00-0A"), (MacAddress{2, 0, 0, 0, 0, 10}));
    EXPECT_FALSE(parse_mac("02:00:00:00:00"));
    EXPECT_FALSE(parse_mac("02:00:00:00:00:0g"));
}

} // namespace
} // namespace vornix::scenario
