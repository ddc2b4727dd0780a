// The adapter sections of a scenario file: keywords, board, bindings, and
// the expect tables every scope shares.
#include "tools/vornix/scenario/scenario_fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "driver/platform/ndis.h"

namespace vornix::scenario {

namespace {

// ---- adapters ----------------------------------------------------------------

struct KeywordInfo {
    // Compared by content with the key as written in the file, so upper and lower case matter.
    const char* name;
    // Given to a value written as a number. A value written in quotes becomes a String whatever
    // stands here.
    Keyword::Type type;
};
// The keywords the driver reads, with the type it asks for.
constexpr KeywordInfo kKeywords[] = {
    {"CardType", Keyword::Type::Hex},
    {"NetworkAddress", Keyword::Type::String},
    {"BusType", Keyword::Type::Hex},
    {"IoBaseAddress", Keyword::Type::Hex},
    {"InterruptNumber", Keyword::Type::Hex},
    {"PCCARDAttributeMemoryAddress", Keyword::Type::Hex},
    {"PCCARDAttributeMemorySize", Keyword::Type::Hex},
    {"MaximumMulticastList", Keyword::Type::Decimal},
};

// Turns the "config" table into a list of keywords, one per key, and returns an empty list when
// the table is absent. read_board later searches the same list for the board's starting values.
std::vector<Keyword> read_keywords(Fields& parent)
{
    std::vector<Keyword> out;
    const toml::table* t = parent.table("config");
    if (t == nullptr) {
        return out;
    }
    Fields f(*t, parent.key_path("config"));
    std::vector<std::string> known;
    for (const auto& k : kKeywords) {
        known.push_back(k.name);
    }
    for (auto&& [k, v] : *t) {
        std::string key(k.str());
        const KeywordInfo* info = nullptr;
        for (const auto& candidate : kKeywords) {
            if (candidate.name == key) {
                info = &candidate;
            }
        }
        // Each key of the table passes this test, so a misspelt keyword stops the load at its own
        // position instead of being dropped without a word.
        if (info == nullptr) {
            throw LoadError{k.source().begin, f.key_path(key),
                            "not a keyword the driver reads (keywords: " + join(known) + ")"};
        }
        Keyword w;
        w.name = key;
        // Handled ahead of the general cases because this keyword has to be text: written as a
        // number, it would otherwise be taken by the integer branch below.
        if (key == "NetworkAddress") {
            auto text = f.string(key);
            if (!text) {
                f.fail(v, key, "must be a string of hex byte pairs, e.g. \"02-00-00-00-00-01\"");
            }
            w.type = Keyword::Type::String;
            w.text = *text;
        } else if (v.is_string()) {
            // Quotes win over the table's type: IoBaseAddress = "0x300" is kept as text, and
            // find_keyword then passes over it, so the board does not take its port from it.
            w.type = Keyword::Type::String;
            w.text = *f.string(key);
        } else {
            w.type = info->type;
            // The bounds are those of a uint32_t, so the cast drops no bits.
            w.integer = uint32_t(*f.integer(key, 0, 0xFFFFFFFFLL));
        }
        out.push_back(w);
    }
    return out;
}

// Finds a keyword whose integer may be used. One stored as text counts as not found, so callers
// can read integer without looking at the type. The result points into the given vector and is
// good only while that vector is left unchanged.
const Keyword* find_keyword(const std::vector<Keyword>& keywords, const char* name)
{
    for (const auto& k : keywords) {
        if (k.name == name && k.type != Keyword::Type::String) {
            return &k;
        }
    }
    return nullptr;
}

// Builds the packet filter by joining one bit per listed name. The caller must have made sure that
// the "filter" array exists, because it is dereferenced here untested. An empty array gives 0, and
// a repeated name changes nothing.
uint32_t read_filter(Fields& f)
{
    static const std::vector<std::pair<std::string, uint32_t>> names{
        {"directed", NDIS_PACKET_TYPE_DIRECTED},       {"multicast", NDIS_PACKET_TYPE_MULTICAST},
        {"all_multicast", NDIS_PACKET_TYPE_ALL_MULTICAST}, {"broadcast", NDIS_PACKET_TYPE_BROADCAST},
        {"promiscuous", NDIS_PACKET_TYPE_PROMISCUOUS},
    };
    const toml::array* a = f.array("filter");
    uint32_t filter = 0;
    for (const toml::node& n : *a) {
        bool found = false;
        if (n.is_string()) {
            for (const auto& [name, bit] : names) {
                if (name == n.as_string()->get()) {
                    filter |= bit;
                    found = true;
                }
            }
        }
        // An entry that is not a string also ends up here, since found can only be set inside the
        // string test.
        if (!found) {
            f.fail(n, "filter", "packet types are: directed, multicast, all_multicast, broadcast, promiscuous");
        }
    }
    return filter;
}

// "10.0.0.2" or, with a prefix, "10.0.0.2/24".
bool valid_ip(const std::string& text, bool with_prefix)
{
    unsigned a, b, c, d, prefix;
    char end;
    if (with_prefix) {
        // The count is compared first: when fewer items were converted, the rest of the variables
        // are unset and must not be read.
        return std::sscanf(text.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &prefix, &end) == 5 && a < 256 &&
               b < 256 && c < 256 && d < 256 && prefix >= 1 && prefix <= 32;
    }
    return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a < 256 && b < 256 && c < 256 &&
           d < 256;
}

// Reads the keys every binding shares, then those of its own kind, and last its expect table,
// whose permitted metrics also depend on the kind. Problems are raised through Fields, with the
// path passed in here.
BindingSpec read_binding(const toml::table& t, const std::string& path)
{
    Fields f(t, path);
    BindingSpec b;
    b.line = int(t.source().begin.line);
    b.kind = need(f, "kind", "is missing (traffic, recording or lwip)",
                  f.choice<BindingKind>("kind", {{"traffic", BindingKind::Traffic},
                                                 {"recording", BindingKind::Recording},
                                                 {"lwip", BindingKind::Lwip}}));
    b.name = f.string("name").value_or("");
    // An absent filter leaves the default of BindingSpec in place. A filter that is given replaces
    // that default and is not added to it.
    if (f.array("filter") != nullptr) {
        b.filter = read_filter(f);
    }
    if (const toml::array* a = f.array("multicast")) {
        for (const toml::node& n : *a) {
            MacAddress m = f.mac_of(n, "multicast");
            // The lowest bit of the first byte marks a group address: 01-00-5E-00-00-01 passes,
            // 02-00-00-00-00-01 does not. kind_of tests the same bit on frames.
            if ((m[0] & 1) == 0) {
                f.fail(n, "multicast", "\"" + format_mac(m) + "\" is not a group address");
            }
            b.multicast.push_back(m);
        }
    }
    if (b.kind == BindingKind::Traffic) {
        b.destination = f.string("destination").value_or("");
        if (b.destination.empty()) {
            f.fail_here("destination", "is missing: a traffic binding sends to \"broadcast\", a name or an address");
        }
        b.frames = uint64_t(f.integer("frames", 0, 100000000).value_or(0));
        b.min_length = size_t(f.integer("min_length", 14 + 8, 1514).value_or(60));
        b.max_length = size_t(f.integer("max_length", 14 + 8, 1514).value_or(1514));
        // The defaults take part in this test: max_length = 50 alone fails, because min_length is
        // then 60, while min_length = 1000 alone passes against 1514.
        if (b.min_length > b.max_length) {
            f.fail_here("min_length", "is larger than max_length");
        }
        b.window = size_t(f.integer("window", 1, 64).value_or(8));
        b.seed = uint32_t(f.integer("seed", 0, 0xFFFFFFFFLL).value_or(1));
        b.start = f.duration("start").value_or(0);
    } else if (b.kind == BindingKind::Recording) {
        b.transfer = f.boolean("transfer").value_or(false);
    } else {
        b.ip = f.string("ip").value_or("");
        // A missing key has become an empty string, which converts no items in valid_ip, so this
        // one test covers both an absent and a malformed address.
        if (!valid_ip(b.ip, true)) {
            f.fail_here("ip", "is missing or not an address with its prefix length, e.g. \"10.0.0.2/24\"");
        }
        b.services = f.boolean("services").value_or(true);
        b.ping = f.string("ping").value_or("");
        if (!b.ping.empty() && !valid_ip(b.ping, false)) {
            f.fail(*t.get("ping"), "ping", "\"" + b.ping + "\" is not an IPv4 address");
        }
        // The default follows the target: 3 with a ping address, 0 without one. A count given in
        // the file is kept in either case.
        b.ping_count = unsigned(f.integer("ping_count", 1, 10000).value_or(b.ping.empty() ? 0 : 3));
        b.start = f.duration("start").value_or(0);
    }
    b.expect = read_expect(f, b.kind == BindingKind::Lwip ? lwip_binding_metrics() : binding_metrics(), false);
    f.done();
    return b;
}

// Settles the board in two passes. The driver's keywords come first, so the board sits where the
// driver is told to look; the "board" table then overrides them. With IoBaseAddress = 0x320 the
// board is at 0x320, but io_base = 0x340 moves it there while the keyword keeps 0x320, which makes
// a mismatch between driver and board possible.
BoardSpec read_board(Fields& parent, const std::vector<Keyword>& keywords)
{
    BoardSpec b;
    if (const Keyword* k = find_keyword(keywords, "IoBaseAddress")) {
        b.io_base = k->integer;
    }
    // Only the low byte counts, and a value above 15 leaves the default: 0x305 gives 5, while
    // 0x1FF gives 0xFF and is passed over.
    if (const Keyword* k = find_keyword(keywords, "InterruptNumber"); k && (k->integer & 0xFF) <= 15) {
        b.irq = k->integer & 0xFF;
    }
    if (const Keyword* k = find_keyword(keywords, "PCCARDAttributeMemoryAddress")) {
        b.attribute_window = k->integer;
    }
    if (const Keyword* k = find_keyword(keywords, "PCCARDAttributeMemorySize")) {
        b.attribute_size = k->integer;
    }
    const toml::table* t = parent.table("board");
    // Without a "board" table the values taken from the keywords still hold, and the rest stays at
    // the defaults of BoardSpec.
    if (t == nullptr) {
        return b;
    }
    Fields f(*t, parent.key_path("board"));
    b.form = f.choice<BoardForm>("form", {{"isa", BoardForm::Isa},
                                          {"micro_channel", BoardForm::MicroChannel},
                                          {"pc_card", BoardForm::PcCard}})
                 .value_or(BoardForm::Isa);
    if (auto slot = f.integer("slot", 8, 16)) {
        // The range above also lets 9 to 15 through, so the two real widths are tested here.
        if (*slot != 8 && *slot != 16) {
            f.fail(*t->get("slot"), "slot", "must be 8 or 16");
        }
        b.slot_16bit = *slot == 16;
    }
    if (auto v = f.integer("io_base", 0, 0xFFFF)) {
        b.io_base = uint32_t(*v);
    }
    if (auto v = f.integer("irq", 0, 15)) {
        b.irq = unsigned(*v);
    }
    if (auto m = f.mac("station_address")) {
        b.station_address = *m;
        // Records that the address came from the file, which the address bytes alone could not
        // tell from a default.
        b.station_address_given = true;
    }
    if (const toml::array* a = f.array("prom")) {
        for (const toml::node& n : *a) {
            if (!n.is_integer() || n.as_integer()->get() < 0 || n.as_integer()->get() > 255) {
                f.fail(n, "prom", "must hold bytes (0 to 255)");
            }
            b.prom.push_back(uint8_t(n.as_integer()->get()));
        }
        // Tested after the loop, so a bad byte is reported ahead of a wrong length. An array that
        // is present but too short is an error, not a partial fill.
        if (b.prom.size() != 32) {
            f.fail(*a, "prom", "must hold exactly 32 bytes, not " + std::to_string(b.prom.size()));
        }
    }
    if (const toml::array* a = f.array("memory")) {
        size_t i = 0;
        for (const toml::node& n : *a) {
            if (!n.is_table()) {
                f.fail(n, "memory", "must list regions as { start = 0x4000, size = 0x4000 }");
            }
            // Each region gets its own Fields, with its index in the path, so a message points at
            // the entry at fault.
            Fields r(*n.as_table(), f.key_path(indexed("memory", i++)));
            MemoryRegionSpec region;
            region.start = uint32_t(r.integer("start", 0, 0xFFFF).value_or(0));
            region.size = uint32_t(r.integer("size", 1, 0x10000).value_or(0));
            // A size of 0 can only mean a missing key here, as the range starts at 1. A region may
            // end exactly at the top: 0xC000 + 0x4000 = 0x10000 passes, 0xC000 + 0x8000 = 0x14000
            // does not. The largest sum, 0x1FFFF, fits in 32 bits.
            if (region.size == 0 || region.start + region.size > 0x10000) {
                r.fail_here("size", "is missing or the region passes the 64 KB of card addresses");
            }
            r.done({"start", "size"});
            b.memory.push_back(region);
        }
    }
    if (auto v = f.integer("pos_adapter_id", 0, 0xFFFF)) {
        b.pos_adapter_id = uint16_t(*v);
    }
    if (const toml::array* a = f.array("pos_data")) {
        // Must come before the loop, which writes pos_data[i++] with no bound of its own. Fewer
        // than four bytes leave the remaining ones at their defaults.
        if (a->size() > 4) {
            f.fail(*a, "pos_data", "holds at most four bytes (PosData1 to PosData4)");
        }
        size_t i = 0;
        for (const toml::node& n : *a) {
            if (!n.is_integer() || n.as_integer()->get() < 0 || n.as_integer()->get() > 255) {
                f.fail(n, "pos_data", "must hold bytes (0 to 255)");
            }
            b.pos_data[i++] = uint8_t(n.as_integer()->get());
        }
    }
    if (auto v = f.integer("attribute_window", 0, 0xFFFFFFFFLL)) {
        b.attribute_window = uint32_t(*v);
    }
    // These limits apply to the board's own key; a size taken from the keyword above does not pass
    // through them.
    if (auto v = f.integer("attribute_size", 0x400, 0x100000)) {
        b.attribute_size = uint32_t(*v);
    }
    b.present = f.boolean("present").value_or(true);
    b.cabled = f.boolean("cabled").value_or(true);
    // The names repeat the keys read above, so a key added to this function belongs in this list
    // too.
    f.done({"form", "slot", "io_base", "irq", "station_address", "prom", "memory", "pos_adapter_id", "pos_data",
            "attribute_window", "attribute_size", "present", "cabled"});
    return b;
}

} // namespace

// ---- expectations ----------------------------------------------------------

Expectations read_expect(Fields& parent, const std::vector<std::string>& metrics, bool adapter_scope)
{
    // Stays without checks when the table is absent. Otherwise each key becomes an error log list,
    // the refused flag or one entry in checks.
    Expectations e;
    const toml::table* t = parent.table("expect");
    if (t == nullptr) {
        return e;
    }
    Fields f(*t, parent.key_path("expect"));
    // Used only for the text of the unknown key message. What is accepted is decided by metrics
    // and the tests below, so a name added here alone would still be refused.
    std::vector<std::string> known{"error_log"};
    if (adapter_scope) {
        known.push_back("refused");
    }
    for (const auto& m : metrics) {
        known.push_back(m);
        known.push_back(m + "_min");
        known.push_back(m + "_max");
    }
    for (auto&& [k, v] : *t) {
        std::string key(k.str());
        if (key == "error_log") {
            const toml::array* a = f.array(key);
            std::vector<std::string> entries;
            for (const toml::node& n : *a) {
                if (!n.is_string()) {
                    f.fail(n, key, "must list error-log entries as strings, e.g. \"NDIS_ERROR_CODE_ADAPTER_NOT_FOUND\"");
                }
                std::string entry = n.as_string()->get();
                // rfind with position 0 can match only at the start, which makes this a prefix
                // test; the rest of the name is not looked at here.
                if (entry.rfind("NDIS_ERROR_CODE_", 0) != 0) {
                    f.fail(n, key, "\"" + entry + "\" does not name an error code (NDIS_ERROR_CODE_...)");
                }
                entries.push_back(entry);
            }
            e.error_log = entries;
            continue;
        }
        // In a binding's table this key gets no special treatment and goes on to the metric lookup
        // like the others.
        if (key == "refused" && adapter_scope) {
            e.refused = f.boolean(key);
            continue;
        }
        Check c;
        c.key = key;
        c.metric = key;
        c.compare = Compare::Equal;
        auto ends_with = [&](const char* suffix) {
            size_t n = std::char_traits<char>::length(suffix);
            // The key must be longer than the suffix, so a bare "_min" is not split into an empty
            // metric name.
            return key.size() > n && key.compare(key.size() - n, n, suffix) == 0;
        };
        // The whole key is looked up first, so a metric whose own name ended in "_min" or "_max"
        // would be compared for equality. Otherwise the suffix picks the comparison: if metrics
        // holds "frames", "frames_min" becomes "frames" with AtLeast.
        if (std::find(metrics.begin(), metrics.end(), key) == metrics.end()) {
            if (ends_with("_min")) {
                c.metric = key.substr(0, key.size() - 4);
                c.compare = Compare::AtLeast;
            } else if (ends_with("_max")) {
                c.metric = key.substr(0, key.size() - 4);
                c.compare = Compare::AtMost;
            }
        }
        // Looks up the name left after the suffix was cut, so "nonsense_max" is refused just as
        // "nonsense" is. The message quotes the key as written.
        if (std::find(metrics.begin(), metrics.end(), c.metric) == metrics.end()) {
            throw LoadError{k.source().begin, f.key_path(key), unknown_key_message(key, known)};
        }
        c.value = *f.number(key, 0, 1e18);
        // Every metric but a percentage counts something.
        bool count = c.metric.find("_percent") == std::string::npos;
        // A count of 12.5 could never be met exactly, so it is refused, while 99.5 is fine for a
        // metric with "_percent" in its name.
        if (count && c.value != std::floor(c.value)) {
            char text[48];
            std::snprintf(text, sizeof text, "%g", c.value);
            f.fail(v, key, std::string(text) + " is not a whole number: " + c.metric + " is a count");
        }
        // One metric may be added more than once: its "_min" and "_max" keys together give two
        // checks that form a range.
        e.checks.push_back(c);
    }
    return e;
}

// Assembles one adapter from its parts. Only the adapter's name is required here; bindings without
// one are given theirs from their position.
AdapterSpec read_adapter(const toml::table& t, const std::string& path)
{
    Fields f(t, path);
    AdapterSpec a;
    a.line = int(t.source().begin.line);
    a.name = f.string("name").value_or("");
    if (a.name.empty()) {
        f.fail_here("name", "is missing: every adapter needs a name");
    }
    a.keywords = read_keywords(f);
    // Has to follow read_keywords, whose result supplies the board's port, interrupt and attribute
    // window.
    a.board = read_board(f, a.keywords);
    size_t i = 0;
    for (const toml::table* b : f.tables("binding")) {
        a.bindings.push_back(read_binding(*b, f.key_path(indexed("binding", i))));
        if (a.bindings.back().name.empty()) {
            // The number is the place among all bindings, named ones included: an unnamed binding
            // after a named one becomes "binding1", not "binding0".
            a.bindings.back().name = "binding" + std::to_string(i);
        }
        i++;
    }
    // The true admits the "refused" key, which read_binding leaves out for its own expect table.
    a.expect = read_expect(f, adapter_metrics(), true);
    f.done({"name", "config", "board", "binding", "expect"});
    return a;
}

} // namespace vornix::scenario
