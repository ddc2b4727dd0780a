// Reading a scenario file: the top level, the cross-checks between its
// sections, and the plain parsers of times and addresses.
#include "tools/vornix/scenario/scenario_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/cpu/profile.h"
#include "tools/vornix/one_line.h"
#include "tools/vornix/scenario/scenario_fields.h"

namespace vornix::scenario {

namespace {

// ---- cross-checks ------------------------------------------------------------

void check_names(const Scenario& s, const toml::table& root)
{
    // Adapters and peers share this one set, so a peer may not repeat an adapter's name either.
    // Adapters go in first, so such a clash is reported at the peer.
    std::set<std::string> names;
    // The specs keep a line number but no TOML node, so errors found here point at column 1 of
    // that line.
    auto where = [&](int line) { return toml::source_position{toml::source_index(line), 1}; };
    for (size_t i = 0; i < s.adapters.size(); i++) {
        if (!names.insert(s.adapters[i].name).second) {
            throw LoadError{where(s.adapters[i].line), indexed("adapter", i) + ".name",
                            "\"" + s.adapters[i].name + "\" is used twice"};
        }
    }
    for (size_t i = 0; i < s.peers.size(); i++) {
        if (!names.insert(s.peers[i].name).second) {
            throw LoadError{where(s.peers[i].line), indexed("peer", i) + ".name",
                            "\"" + s.peers[i].name + "\" is used twice"};
        }
    }
    // This looks through the adapters alone, because `names` holds peers too and a fault or event
    // aimed at a peer must be refused.
    auto is_adapter = [&](const std::string& n) {
        return std::any_of(s.adapters.begin(), s.adapters.end(), [&](const AdapterSpec& a) { return a.name == n; });
    };
    // Usable only once both loops above have filled `names`: a destination may name a station that
    // appears later in the file.
    auto known_destination = [&](const std::string& d) {
        return d == "broadcast" || names.count(d) || parse_mac(d).has_value();
    };
    for (size_t i = 0; i < s.adapters.size(); i++) {
        for (size_t j = 0; j < s.adapters[i].bindings.size(); j++) {
            const BindingSpec& b = s.adapters[i].bindings[j];
            if (b.kind == BindingKind::Traffic && !known_destination(b.destination)) {
                throw LoadError{where(b.line), indexed("adapter", i) + "." + indexed("binding", j) + ".destination",
                                "\"" + b.destination + "\" is neither \"broadcast\", a station's name nor an address"};
            }
        }
    }
    // A peer without a destination passes; only a destination that was written has to resolve.
    for (size_t i = 0; i < s.peers.size(); i++) {
        const std::string& d = s.peers[i].destination;
        if (!d.empty() && !known_destination(d)) {
            throw LoadError{where(s.peers[i].line), indexed("peer", i) + ".destination",
                            "\"" + d + "\" is neither \"broadcast\", a station's name nor an address"};
        }
    }
    // One device per interrupt line and no two boards on the same ports:
    // the machine wires each board alone.
    for (size_t i = 0; i < s.adapters.size(); i++) {
        // With j below i each pair is compared once, and the error falls on the later adapter
        // while its text names the earlier one.
        for (size_t j = 0; j < i; j++) {
            const BoardSpec& a = s.adapters[i].board;
            const BoardSpec& b = s.adapters[j].board;
            // An unset line counts as 3, so two adapters that both leave it out clash here.
            if (a.irq.value_or(3) == b.irq.value_or(3)) {
                throw LoadError{where(s.adapters[i].line), indexed("adapter", i) + ".board.irq",
                                "interrupt line " + std::to_string(a.irq.value_or(3)) + " is taken by adapter \"" +
                                    s.adapters[j].name + "\" (give board.irq or InterruptNumber)"};
            }
            // Each board takes 32 ports from its base, and the test treats the ranges as
            // half-open. Bases 0x300 and 0x310 overlap, while 0x300 and 0x320 do not, since 0x320
            // < 0x300 + 32 is false. A board that is not present takes no ports.
            uint32_t pa = a.io_base.value_or(0x300), pb = b.io_base.value_or(0x300);
            if (a.present && b.present && pa < pb + 32 && pb < pa + 32) {
                char text[160];
                std::snprintf(text, sizeof text, "ports 0x%x-0x%x overlap those of adapter \"%s\" (give board.io_base "
                              "or IoBaseAddress)", pa, pa + 31, s.adapters[j].name.c_str());
                throw LoadError{where(s.adapters[i].line), indexed("adapter", i) + ".board.io_base", text};
            }
        }
    }
    // A fault that names no adapter is let through here; an event, below, must name one.
    for (size_t i = 0; i < s.faults.size(); i++) {
        if (!s.faults[i].adapter.empty() && !is_adapter(s.faults[i].adapter)) {
            throw LoadError{where(s.faults[i].line), indexed("fault", i) + ".adapter",
                            "no adapter is named \"" + s.faults[i].adapter + "\""};
        }
    }
    // The message uses `entry` and not i, because a repeated event fills several places in this
    // list and i would no longer match the [[event]] in the file.
    for (size_t i = 0; i < s.events.size(); i++) {
        if (!is_adapter(s.events[i].adapter)) {
            throw LoadError{where(s.events[i].line), indexed("event", s.events[i].entry) + ".adapter",
                            "no adapter is named \"" + s.events[i].adapter + "\""};
        }
    }
    if (s.random_faults) {
        // `random_faults` is set only when the root table has that key, so the root.get below
        // cannot return null.
        for (const auto& a : s.random_faults->adapters) {
            if (!is_adapter(a)) {
                throw LoadError{root.get("random_faults")->source().begin, "random_faults.adapters",
                                "no adapter is named \"" + a + "\""};
            }
        }
    }
}

// Throws LoadError at the first fault found. The duration is read before faults and events because
// their readers take it as a limit.
Scenario read_root(const toml::table& root, const std::string& path)
{
    // With an empty path the top-level keys appear in messages as they are, with no leading dot.
    Fields f(root, "");
    Scenario s;
    s.path = path;
    s.directory = std::filesystem::path(path).parent_path().string();
    s.description = f.string("description").value_or("");
    s.duration = need(f, "duration", "is missing: how long the run lasts in virtual time, e.g. \"200ms\"",
                      f.duration("duration"));
    // A duration of zero parses without error, so it is refused here; exactly one hour is still
    // accepted. The key is known to exist by now, since `need` has thrown otherwise.
    if (s.duration == 0 || s.duration > 3600 * hal::kSecond) {
        f.fail(*root.get("duration"), "duration", "must lie between 1ns and 1h");
    }
    if (const toml::table* m = f.table("machine")) {
        Fields mf(*m, "machine");
        s.processors = int(mf.integer("processors", 1, 32).value_or(1));
        s.bus_cycle_8bit = mf.duration("bus_cycle_8bit");
        s.bus_cycle_16bit = mf.duration("bus_cycle_16bit");
        // The profile's name is both the text to match and the value returned, so a wrong name is
        // answered with the list of available profiles.
        std::vector<std::pair<std::string, std::string>> cpus;
        for (const cpu::Profile& p : cpu::profiles()) {
            cpus.emplace_back(p.name, p.name);
        }
        s.cpu = mf.choice("cpu", cpus).value_or("");
        // The list only feeds the hint for a misspelt key. What makes a key accepted is having
        // been looked up, so a new key needs its lookup above as well as its place here.
        mf.done({"processors", "cpu", "bus_cycle_8bit", "bus_cycle_16bit"});
    }
    size_t i = 0;
    for (const toml::table* a : f.tables("adapter")) {
        s.adapters.push_back(read_adapter(*a, indexed("adapter", i++)));
    }
    // An absent key and an empty list both end up here, as `tables` returns an empty vector when
    // the key is missing.
    if (s.adapters.empty()) {
        f.fail_here("adapter", "is missing: a scenario has at least one [[adapter]]");
    }
    i = 0;
    for (const toml::table* p : f.tables("peer")) {
        s.peers.push_back(read_peer(*p, indexed("peer", i++)));
    }
    i = 0;
    for (const toml::table* t : f.tables("fault")) {
        s.faults.push_back(read_fault(*t, indexed("fault", i++), s.duration));
    }
    if (const toml::table* r = f.table("random_faults")) {
        s.random_faults = read_random_faults(*r, "random_faults");
    }
    i = 0;
    for (const toml::table* t : f.tables("event")) {
        // One table may yield several events. If event[0] repeats five times, the event of the
        // next table sits at index 5 of `s.events` but carries entry 1.
        std::vector<EventSpec> repeated = read_event(*t, indexed("event", i), s.duration);
        for (EventSpec& e : repeated) {
            e.entry = i;
        }
        i++;
        s.events.insert(s.events.end(), repeated.begin(), repeated.end());
    }
    if (const toml::table* o = f.table("output")) {
        // Both "json" and "stats" are looked up even when the first is present, so a file may hold
        // both; "json" then wins.
        Fields of(*o, "output");
        s.output.pcap = of.string("pcap").value_or("");
        // "json", as the command line names it; "stats" is its older name.
        s.output.stats = of.string("json").value_or(of.string("stats").value_or(""));
        s.output.trace = of.string("trace").value_or("");
        s.output.timeline = of.string("timeline").value_or("");
        s.output.perfetto = of.string("perfetto").value_or("");
        of.done({"pcap", "json", "stats", "trace", "timeline", "perfetto"});
    }
    s.expect = read_expect(f, run_metrics(), false);
    // Must follow the last lookup on the root, or a valid key not yet read would be reported as
    // unknown.
    f.done({"description", "duration", "machine", "adapter", "peer", "fault", "random_faults", "event", "output",
            "expect"});
    // Names are checked last because an adapter's binding may refer to a peer, which is read after
    // it.
    check_names(s, root);
    return s;
}

// Syntax errors carry no key, and the key part is then left out.
std::string format_error(const std::string& path, const LoadError& e)
{
    std::ostringstream out;
    out << path << ":" << e.where.line << ":" << e.where.column << ": ";
    if (!e.key.empty()) {
        out << e.key << ": ";
    }
    out << e.message;
    // What the file says is echoed in the message; a multi-line string
    // must not split it.
    return tool::one_line(out.str());
}

} // namespace


// Turns both the TOML parser's exceptions and LoadError into the text in `error`, which is left
// untouched on success.
std::optional<Scenario> parse_scenario(const std::string& text, const std::string& path, std::string& error)
{
    try {
        toml::table root = toml::parse(text, path);
        return read_root(root, path);
    } catch (const toml::parse_error& e) {
        error = format_error(path, LoadError{e.source().begin, "", std::string(e.description())});
    } catch (const LoadError& e) {
        error = format_error(path, e);
    }
    return std::nullopt;
}

std::optional<Scenario> load_scenario(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_scenario(text.str(), path, error);
}

// Works in integers throughout, so no decimal is rounded. For "1.5ms" the whole part is 1 and the
// decimals "5" are padded to "500000", which gives 1500000 ns.
std::optional<Nanoseconds> parse_duration(const std::string& text, std::string* why)
{
    auto refuse = [why](const char* reason) -> std::optional<Nanoseconds> {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    constexpr Nanoseconds kMost = 1000000000000000000ull;  // 1e18 ns, some 31 years
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0, end = text.size();
    while (i < end && blank(text[i])) {
        i++;
    }
    // The test against i comes first, so text made only of blanks stops with i == end and is
    // refused below as not a time.
    while (end > i && blank(text[end - 1])) {
        end--;
    }
    auto digit = [&](size_t at) { return at < end && std::isdigit(static_cast<unsigned char>(text[at])); };
    // The number, exactly: whole part, then the decimals.
    unsigned __int128 whole = 0;
    size_t start = i;
    for (; digit(i); i++) {
        // The cap keeps a long row of digits from wrapping around. It lies at ten times the limit,
        // so a capped value is still refused at the end even in ns, and in seconds it grows to
        // 1e28, well within 128 bits.
        whole = std::min<unsigned __int128>(whole * 10 + unsigned(text[i] - '0'), kMost * 10);
    }
    std::string decimals;
    if (i < end && text[i] == '.') {
        for (i++; digit(i); i++) {
            decimals += text[i];
        }
    }
    // At least one digit is required: "5." and ".5" pass, while ".", a sign or empty text do not.
    if (i == start || (i == start + 1 && text[start] == '.')) {
        return refuse("is not a time");
    }
    if (i == end && whole == 0 && decimals.find_first_not_of('0') == std::string::npos) {
        return Nanoseconds(0);  // "0" needs no unit
    }
    while (i < end && blank(text[i])) {
        i++;
    }
    std::string unit = text.substr(i, end - i);
    // The number of decimals that reach down to 1 ns in each unit; 99 marks a unit that is not
    // known. Units are matched exactly, case included.
    size_t places = unit == "s" ? 9 : unit == "ms" ? 6 : unit == "us" ? 3 : unit == "ns" ? 0 : 99;
    if (places == 99) {
        return refuse("is not a time");
    }
    // Surplus decimals are refused only when one is not zero: "1.0ns" passes, "0.0005us" does not.
    if (decimals.size() > places && decimals.find_first_not_of('0', places) != std::string::npos) {
        return refuse("is finer than the clock's 1 ns");
    }
    // Pads with zeros up to the unit's places, or cuts surplus digits, which the check above has
    // shown to be zeros.
    decimals.resize(places, '0');
    unsigned __int128 ns = whole;
    for (size_t k = 0; k < places; k++) {
        ns = ns * 10 + unsigned(decimals[k] - '0');
    }
    // Compared while still in 128 bits, before the cast could drop high bits. The limit itself is
    // refused too.
    if (ns >= kMost) {
        return refuse("is too long (31 years at most)");
    }
    return Nanoseconds(ns);
}

// Picks the largest unit that t fills at least once, so 1500000 becomes "1.5ms". Nine significant
// digits are kept, so a long time with a fine remainder is rounded; below 1 us the count is
// printed exactly, and zero gives "0ns".
std::string format_duration(Nanoseconds t)
{
    struct Unit {
        Nanoseconds size;
        const char* name;
    };
    for (Unit u : {Unit{hal::kSecond, "s"}, Unit{hal::kMillisecond, "ms"}, Unit{hal::kMicrosecond, "us"}}) {
        if (t >= u.size) {
            char text[48];
            std::snprintf(text, sizeof text, "%.9g%s", double(t) / double(u.size), u.name);
            return text;
        }
    }
    return std::to_string(t) + "ns";
}

const char* injected_fault_key(InjectedFault kind)
{
    // The loop must bind by reference: the returned pointer leads into the strings held by
    // `fault_names()`, and a copy would be gone on return.
    for (const auto& [name, k] : fault_names()) {
        if (k == kind) {
            return name.c_str();
        }
    }
    return "?";
}

// Depends on the order of the enum: FailAllocation must stay the first wrapper fault, with board
// faults before it and wrapper faults after it.
bool fault_is_wrapper(InjectedFault kind) { return kind >= InjectedFault::FailAllocation; }

// The static list is built on the first call, and the reference stays valid afterwards. These
// strings are the words a file's expect table uses, so renaming one breaks files that check it.
const std::vector<std::string>& run_metrics()
{
    static const std::vector<std::string> m{"delivered",      "wire_frames",     "wire_utilisation_percent",
                                            "wire_aborted",   "corrupt",         "rule_violations",
                                            "cpu_busy_percent", "interrupt_latency_max_us"};
    return m;
}
const std::vector<std::string>& adapter_metrics()
{
    static const std::vector<std::string> m{
        "delivered", "overwrites", "delivered_after_overwrite", "resets", "xmit_ok", "rcv_ok", "xmit_error",
        "rcv_error", "rcv_no_buffer", "rcv_error_alignment", "xmit_one_collision", "xmit_more_collisions",
        "board_missed", "board_lost", "board_filtered", "board_errored", "board_received", "board_transmitted",
        "xmit_dropped_by_reset", "xmit_dropped_by_halt", "xmit_in_card_at_end"};
    return m;
}
const std::vector<std::string>& binding_metrics()
{
    static const std::vector<std::string> m{"delivered", "sent", "send_ok", "send_failed", "lost", "corrupt",
                                            "out_of_order", "foreign", "directed", "multicast", "broadcast"};
    return m;
}
// Spelling differs from the other bindings' list: "sent_ok" here, "send_ok" there. Only
// "delivered" and "corrupt" are in both, so a check may not carry over when a binding changes its
// kind.
const std::vector<std::string>& lwip_binding_metrics()
{
    static const std::vector<std::string> m{"delivered", "frames_in", "frames_out", "sent_ok", "sent_failed",
                                            "rx_dropped", "tx_dropped", "ping_sent", "ping_received",
                                            "connections", "corrupt"};
    return m;
}
const std::vector<std::string>& peer_metrics()
{
    static const std::vector<std::string> m{"sent", "received", "verified", "corrupt", "lost", "reflected",
                                            "dropped", "behind"};
    return m;
}

} // namespace vornix::scenario
