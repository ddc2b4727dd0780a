#include "tools/vornix/scenario/scenario_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "driver/platform/ndis.h"

namespace vornix::scenario {

namespace {

struct LoadError {
    toml::source_position where;
    std::string key;
    std::string message;
};

std::string join(const std::vector<std::string>& words, const char* separator = ", ")
{
    std::string out;
    for (const auto& w : words) {
        out += (out.empty() ? "" : separator) + w;
    }
    return out;
}

// One table of the file: typed lookups that remember which keys were used,
// so that whatever is left over is reported as unknown.
class Fields {
public:
    Fields(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

    std::string key_path(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
    const std::string& path() const { return path_; }
    toml::source_position where() const { return table_.source().begin; }

    const toml::node* node(const std::string& key)
    {
        used_.insert(key);
        return table_.get(key);
    }
    [[noreturn]] void fail(const toml::node& n, const std::string& key, const std::string& message) const
    {
        throw LoadError{n.source().begin, key_path(key), message};
    }
    [[noreturn]] void fail_here(const std::string& key, const std::string& message) const
    {
        throw LoadError{where(), key_path(key), message};
    }

    std::optional<int64_t> integer(const std::string& key, int64_t min, int64_t max)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        if (!n->is_integer()) {
            fail(*n, key, "must be an integer");
        }
        int64_t v = n->as_integer()->get();
        if (v < min || v > max) {
            char range[96];
            std::snprintf(range, sizeof range, "%lld is out of range (%lld to %lld)", (long long)v, (long long)min,
                          (long long)max);
            fail(*n, key, range);
        }
        return v;
    }
    std::optional<double> number(const std::string& key, double min, double max)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        double v = 0;
        if (n->is_integer()) {
            v = double(n->as_integer()->get());
        } else if (n->is_floating_point()) {
            v = n->as_floating_point()->get();
        } else {
            fail(*n, key, "must be a number");
        }
        if (!(v >= min && v <= max)) {
            fail(*n, key, "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
        }
        return v;
    }
    std::optional<std::string> string(const std::string& key)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        if (!n->is_string()) {
            fail(*n, key, "must be a string");
        }
        return n->as_string()->get();
    }
    std::optional<bool> boolean(const std::string& key)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        if (!n->is_boolean()) {
            fail(*n, key, "must be true or false");
        }
        return n->as_boolean()->get();
    }
    std::optional<Nanoseconds> duration(const std::string& key)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        if (n->is_integer() && n->as_integer()->get() == 0) {
            return Nanoseconds(0);
        }
        if (!n->is_string()) {
            fail(*n, key, "must be a time with its unit, e.g. \"20ms\", \"1.5s\", \"250us\"");
        }
        auto t = parse_duration(n->as_string()->get());
        if (!t) {
            fail(*n, key, "\"" + n->as_string()->get() + "\" is not a time (e.g. \"20ms\", \"1.5s\", \"250us\", \"40ns\")");
        }
        return t;
    }
    std::optional<MacAddress> mac(const std::string& key)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return std::nullopt;
        }
        return mac_of(*n, key);
    }
    MacAddress mac_of(const toml::node& n, const std::string& key) const
    {
        if (!n.is_string()) {
            fail(n, key, "must be an address such as \"02:00:00:00:00:01\"");
        }
        auto m = parse_mac(n.as_string()->get());
        if (!m) {
            fail(n, key, "\"" + n.as_string()->get() + "\" is not an address such as \"02:00:00:00:00:01\"");
        }
        return *m;
    }
    template <class E>
    std::optional<E> choice(const std::string& key, const std::vector<std::pair<std::string, E>>& names)
    {
        auto text = string(key);
        if (!text) {
            return std::nullopt;
        }
        for (const auto& [name, value] : names) {
            if (name == *text) {
                return value;
            }
        }
        std::vector<std::string> known;
        for (const auto& p : names) {
            known.push_back(p.first);
        }
        fail(*table_.get(key), key, "\"" + *text + "\" is not one of: " + join(known));
    }
    const toml::table* table(const std::string& key)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return nullptr;
        }
        if (!n->is_table()) {
            fail(*n, key, "must be a table");
        }
        return n->as_table();
    }
    const toml::array* array(const std::string& key)
    {
        const toml::node* n = node(key);
        if (n == nullptr) {
            return nullptr;
        }
        if (!n->is_array()) {
            fail(*n, key, "must be an array");
        }
        return n->as_array();
    }
    // Array of tables ([[key]]); each element must be a table.
    std::vector<const toml::table*> tables(const std::string& key)
    {
        std::vector<const toml::table*> out;
        const toml::node* n = node(key);
        if (n == nullptr) {
            return out;
        }
        if (!n->is_array_of_tables()) {
            fail(*n, key, "must be written as [[" + key_path(key) + "]] tables");
        }
        for (const toml::node& e : *n->as_array()) {
            out.push_back(e.as_table());
        }
        return out;
    }
    // Every key of the table must have been looked up.
    void done(const std::vector<std::string>& known) const
    {
        for (auto&& [k, v] : table_) {
            std::string key(k.str());
            if (!used_.count(key)) {
                throw LoadError{k.source().begin, key_path(key), "unknown key (known here: " + join(known) + ")"};
            }
        }
    }
    void done() const
    {
        std::vector<std::string> known(used_.begin(), used_.end());
        done(known);
    }

private:
    const toml::table& table_;
    std::string path_;
    std::set<std::string> used_;
};

template <class T>
T need(const Fields& f, const std::string& key, const std::string& message, std::optional<T> value)
{
    if (!value) {
        f.fail_here(key, message);
    }
    return *value;
}

std::string indexed(const std::string& key, size_t i) { return key + "[" + std::to_string(i) + "]"; }

// ---- expectations ----------------------------------------------------------

Expectations read_expect(Fields& parent, const std::vector<std::string>& metrics, bool adapter_scope)
{
    Expectations e;
    const toml::table* t = parent.table("expect");
    if (t == nullptr) {
        return e;
    }
    Fields f(*t, parent.key_path("expect"));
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
                if (entry.rfind("NDIS_ERROR_CODE_", 0) != 0) {
                    f.fail(n, key, "\"" + entry + "\" does not name an error code (NDIS_ERROR_CODE_...)");
                }
                entries.push_back(entry);
            }
            e.error_log = entries;
            continue;
        }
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
            return key.size() > n && key.compare(key.size() - n, n, suffix) == 0;
        };
        if (std::find(metrics.begin(), metrics.end(), key) == metrics.end()) {
            if (ends_with("_min")) {
                c.metric = key.substr(0, key.size() - 4);
                c.compare = Compare::AtLeast;
            } else if (ends_with("_max")) {
                c.metric = key.substr(0, key.size() - 4);
                c.compare = Compare::AtMost;
            }
        }
        if (std::find(metrics.begin(), metrics.end(), c.metric) == metrics.end()) {
            throw LoadError{k.source().begin, f.key_path(key), "unknown key (known here: " + join(known) + ")"};
        }
        c.value = *f.number(key, 0, 1e18);
        e.checks.push_back(c);
    }
    return e;
}

// ---- adapters ----------------------------------------------------------------

struct KeywordInfo {
    const char* name;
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
        if (info == nullptr) {
            throw LoadError{k.source().begin, f.key_path(key),
                            "not a keyword the driver reads (keywords: " + join(known) + ")"};
        }
        Keyword w;
        w.name = key;
        if (key == "NetworkAddress") {
            auto text = f.string(key);
            if (!text) {
                f.fail(v, key, "must be a string of hex byte pairs, e.g. \"02-00-00-00-00-01\"");
            }
            w.type = Keyword::Type::String;
            w.text = *text;
        } else if (v.is_string()) {
            w.type = Keyword::Type::String;
            w.text = *f.string(key);
        } else {
            w.type = info->type;
            w.integer = uint32_t(*f.integer(key, 0, 0xFFFFFFFFLL));
        }
        out.push_back(w);
    }
    return out;
}

const Keyword* find_keyword(const std::vector<Keyword>& keywords, const char* name)
{
    for (const auto& k : keywords) {
        if (k.name == name && k.type != Keyword::Type::String) {
            return &k;
        }
    }
    return nullptr;
}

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
        return std::sscanf(text.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &prefix, &end) == 5 && a < 256 &&
               b < 256 && c < 256 && d < 256 && prefix >= 1 && prefix <= 32;
    }
    return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a < 256 && b < 256 && c < 256 &&
           d < 256;
}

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
    if (f.array("filter") != nullptr) {
        b.filter = read_filter(f);
    }
    if (const toml::array* a = f.array("multicast")) {
        for (const toml::node& n : *a) {
            MacAddress m = f.mac_of(n, "multicast");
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
        if (!valid_ip(b.ip, true)) {
            f.fail_here("ip", "is missing or not an address with its prefix length, e.g. \"10.0.0.2/24\"");
        }
        b.services = f.boolean("services").value_or(true);
        b.ping = f.string("ping").value_or("");
        if (!b.ping.empty() && !valid_ip(b.ping, false)) {
            f.fail(*t.get("ping"), "ping", "\"" + b.ping + "\" is not an IPv4 address");
        }
        b.ping_count = unsigned(f.integer("ping_count", 1, 10000).value_or(b.ping.empty() ? 0 : 3));
        b.start = f.duration("start").value_or(0);
    }
    b.expect = read_expect(f, b.kind == BindingKind::Lwip ? lwip_binding_metrics() : binding_metrics(), false);
    f.done();
    return b;
}

BoardSpec read_board(Fields& parent, const std::vector<Keyword>& keywords)
{
    BoardSpec b;
    if (const Keyword* k = find_keyword(keywords, "IoBaseAddress")) {
        b.io_base = k->integer;
    }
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
    if (t == nullptr) {
        return b;
    }
    Fields f(*t, parent.key_path("board"));
    b.form = f.choice<BoardForm>("form", {{"isa", BoardForm::Isa},
                                          {"micro_channel", BoardForm::MicroChannel},
                                          {"pc_card", BoardForm::PcCard}})
                 .value_or(BoardForm::Isa);
    if (auto slot = f.integer("slot", 8, 16)) {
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
        b.station_address_given = true;
    }
    if (const toml::array* a = f.array("prom")) {
        for (const toml::node& n : *a) {
            if (!n.is_integer() || n.as_integer()->get() < 0 || n.as_integer()->get() > 255) {
                f.fail(n, "prom", "must hold bytes (0 to 255)");
            }
            b.prom.push_back(uint8_t(n.as_integer()->get()));
        }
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
            Fields r(*n.as_table(), f.key_path(indexed("memory", i++)));
            MemoryRegionSpec region;
            region.start = uint32_t(r.integer("start", 0, 0xFFFF).value_or(0));
            region.size = uint32_t(r.integer("size", 1, 0x10000).value_or(0));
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
    if (auto v = f.integer("attribute_size", 0x400, 0x100000)) {
        b.attribute_size = uint32_t(*v);
    }
    b.present = f.boolean("present").value_or(true);
    b.cabled = f.boolean("cabled").value_or(true);
    f.done({"form", "slot", "io_base", "irq", "station_address", "prom", "memory", "pos_adapter_id", "pos_data",
            "attribute_window", "attribute_size", "present", "cabled"});
    return b;
}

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
    a.board = read_board(f, a.keywords);
    size_t i = 0;
    for (const toml::table* b : f.tables("binding")) {
        a.bindings.push_back(read_binding(*b, f.key_path(indexed("binding", i))));
        if (a.bindings.back().name.empty()) {
            a.bindings.back().name = "binding" + std::to_string(i);
        }
        i++;
    }
    a.expect = read_expect(f, adapter_metrics(), true);
    f.done({"name", "config", "board", "binding", "expect"});
    return a;
}

// ---- peers ---------------------------------------------------------------------

PeerSpec read_peer(const toml::table& t, const std::string& path)
{
    Fields f(t, path);
    PeerSpec p;
    p.line = int(t.source().begin.line);
    p.name = f.string("name").value_or("");
    if (p.name.empty()) {
        f.fail_here("name", "is missing: every peer needs a name");
    }
    auto kind = f.choice<PeerKind>("kind", {{"source", PeerKind::Source},
                                            {"sink", PeerKind::Sink},
                                            {"reflector", PeerKind::Reflector},
                                            {"pcap", PeerKind::PcapReplay}});
    if (!kind) {
        f.fail_here("kind", "is missing (source, sink, reflector or pcap)");
    }
    p.kind = *kind;
    if (auto m = f.mac("address")) {
        p.address = *m;
        p.address_given = true;
    }
    std::vector<std::string> known{"name", "kind", "address", "expect"};
    if (p.kind == PeerKind::Source) {
        if (const toml::node* n = f.node("rate")) {
            if (n->is_string() && n->as_string()->get() == "line") {
                p.rate_fps = 0;
            } else if (n->is_string()) {
                f.fail(*n, "rate", "is \"line\" or frames per second of virtual time");
            } else {
                p.rate_fps = *f.number("rate", 1, 1e6);
            }
        }
        p.destination = f.string("destination").value_or("");
        if (const toml::array* a = f.array("groups")) {
            for (const toml::node& n : *a) {
                MacAddress m = f.mac_of(n, "groups");
                if ((m[0] & 1) == 0 || m == MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) {
                    f.fail(n, "groups", "\"" + format_mac(m) + "\" is not a multicast group address");
                }
                p.groups.push_back(m);
            }
        }
        if (p.destination.empty() == p.groups.empty()) {
            f.fail_here("destination", "a source sends either to one destination or to multicast groups");
        }
        p.frames = uint64_t(f.integer("frames", 0, 100000000).value_or(0));
        p.length = size_t(f.integer("length", 22, 1514).value_or(60));
        p.min_length = f.integer("min_length", 22, 1514);
        p.max_length = f.integer("max_length", 22, 1514);
        if (p.min_length.has_value() != p.max_length.has_value() ||
            (p.min_length && *p.min_length > *p.max_length)) {
            f.fail_here("min_length", "min_length and max_length go together, min_length the smaller");
        }
        if (const toml::array* a = f.array("sizes")) {
            for (const toml::node& n : *a) {
                if (!n.is_table()) {
                    f.fail(n, "sizes", "lists { size = 60, weight = 3 } tables");
                }
                Fields w(*n.as_table(), f.key_path("sizes"));
                SizeWeight sw;
                sw.size = size_t(w.integer("size", 22, 1514).value_or(0));
                sw.weight = uint32_t(w.integer("weight", 1, 1000000).value_or(1));
                if (sw.size == 0) {
                    w.fail_here("size", "is missing");
                }
                w.done({"size", "weight"});
                p.sizes.push_back(sw);
            }
        }
        p.stream = uint32_t(f.integer("stream", 0, 0xFFFFFFFFLL).value_or(100));
        p.seed = uint32_t(f.integer("seed", 0, 0xFFFFFFFFLL).value_or(1));
        p.start = f.duration("start").value_or(0);
        p.stop = f.duration("stop");
        known.insert(known.end(), {"rate", "destination", "groups", "frames", "length", "min_length", "max_length",
                                   "sizes", "stream", "seed", "start", "stop"});
    } else if (p.kind == PeerKind::Sink) {
        p.check_traffic = f.boolean("check_traffic").value_or(true);
        known.push_back("check_traffic");
    } else if (p.kind == PeerKind::Reflector) {
        p.any_destination = f.boolean("any_destination").value_or(false);
        p.turnaround = f.duration("turnaround").value_or(0);
        p.queue = size_t(f.integer("queue", 1, 4096).value_or(16));
        known.insert(known.end(), {"any_destination", "turnaround", "queue"});
    } else if (p.kind == PeerKind::PcapReplay) {
        p.file = f.string("file").value_or("");
        if (p.file.empty()) {
            f.fail_here("file", "is missing: the pcap file to replay");
        }
        p.start = f.duration("start").value_or(0);
        known.insert(known.end(), {"file", "start"});
    }
    p.expect = read_expect(f, peer_metrics(), false);
    f.done(known);
    return p;
}

// ---- faults and events ---------------------------------------------------------

const std::vector<std::pair<std::string, FaultKind>>& fault_names()
{
    static const std::vector<std::pair<std::string, FaultKind>> names{
        {"freeze_crda", FaultKind::FreezeCrda},
        {"suppress_rdc", FaultKind::SuppressRdc},
        {"suppress_rst", FaultKind::SuppressRst},
        {"remove_card", FaultKind::RemoveCard},
        {"force_cr", FaultKind::ForceCr},
        {"damage_headers", FaultKind::DamageHeaders},
        {"abort_transmits", FaultKind::AbortTransmits},
        {"clear_tsr_ptx", FaultKind::ClearTsrPtx},
        {"force_overwrite", FaultKind::ForceOverwrite},
        {"crc_errors", FaultKind::CrcErrors},
        {"alignment_errors", FaultKind::AlignmentErrors},
        {"overflow_tally", FaultKind::OverflowTally},
        {"fail_allocation", FaultKind::FailAllocation},
        {"refuse_registration", FaultKind::RefuseRegistration},
        {"refuse_configuration", FaultKind::RefuseConfiguration},
        {"refuse_ports", FaultKind::RefusePorts},
        {"refuse_interrupt", FaultKind::RefuseInterrupt},
        {"refuse_mapping", FaultKind::RefuseMapping},
    };
    return names;
}

FaultSpec read_fault(const toml::table& t, const std::string& path)
{
    Fields f(t, path);
    FaultSpec s;
    s.line = int(t.source().begin.line);
    auto kind = f.choice<FaultKind>("kind", fault_names());
    if (!kind) {
        f.fail_here("kind", "is missing");
    }
    s.kind = *kind;
    s.at = f.duration("at").value_or(0);
    std::vector<std::string> known{"kind", "at"};
    if (!fault_is_wrapper(s.kind)) {
        s.adapter = f.string("adapter").value_or("");
        if (s.adapter.empty()) {
            f.fail_here("adapter", "is missing: the adapter whose board takes the fault");
        }
        known.push_back("adapter");
    }
    switch (s.kind) {
    case FaultKind::FreezeCrda:
    case FaultKind::SuppressRdc:
    case FaultKind::SuppressRst:
    case FaultKind::RemoveCard:
        s.on = f.boolean("on").value_or(true);
        known.push_back("on");
        break;
    case FaultKind::ForceCr:
        s.on = f.boolean("on").value_or(true);
        s.value = uint8_t(f.integer("value", 0, 255).value_or(0));
        known.insert(known.end(), {"on", "value"});
        break;
    case FaultKind::DamageHeaders:
        s.damage = f.choice<int>("damage", {{"equal_length_bytes", 0}, {"shifted_late", 1}, {"random_bytes", 2}})
                       .value_or(0);
        [[fallthrough]];
    case FaultKind::AbortTransmits:
    case FaultKind::ClearTsrPtx:
    case FaultKind::CrcErrors:
    case FaultKind::AlignmentErrors:
    case FaultKind::FailAllocation:
        s.count = unsigned(f.integer("count", 1, 1000000).value_or(1));
        known.insert(known.end(), {"count", "damage"});
        break;
    case FaultKind::OverflowTally:
        s.tally = f.choice<int>("tally", {{"alignment", 0}, {"crc", 1}, {"missed", 2}}).value_or(2);
        known.push_back("tally");
        break;
    case FaultKind::ForceOverwrite:
        break;
    case FaultKind::RefuseRegistration:
    case FaultKind::RefuseConfiguration:
    case FaultKind::RefusePorts:
    case FaultKind::RefuseInterrupt:
    case FaultKind::RefuseMapping:
        s.on = f.boolean("on").value_or(true);
        s.status = uint32_t(f.integer("status", 0, 0xFFFFFFFFLL).value_or(0xC000009A));
        known.insert(known.end(), {"on", "status"});
        break;
    }
    f.done(known);
    return s;
}

RandomFaultsSpec read_random_faults(const toml::table& t, const std::string& path)
{
    Fields f(t, path);
    RandomFaultsSpec r;
    r.seed = uint64_t(f.integer("seed", 0, INT64_MAX).value_or(1));
    r.rate_per_second = need(f, "rate", "is missing: faults per second of virtual time", f.number("rate", 0, 1e6));
    if (const toml::array* a = f.array("kinds")) {
        for (const toml::node& n : *a) {
            bool found = false;
            for (const auto& [name, kind] : fault_names()) {
                if (n.is_string() && n.as_string()->get() == name && !fault_is_wrapper(kind) &&
                    kind != FaultKind::RemoveCard && kind != FaultKind::ForceCr) {
                    r.kinds.push_back(kind);
                    found = true;
                }
            }
            if (!found) {
                f.fail(n, "kinds", "random faults are board faults that pass: damage_headers, abort_transmits, "
                                   "clear_tsr_ptx, force_overwrite, crc_errors, alignment_errors, overflow_tally, "
                                   "freeze_crda, suppress_rdc, suppress_rst");
            }
        }
    }
    if (r.kinds.empty()) {
        f.fail_here("kinds", "is missing: which faults to draw from");
    }
    if (const toml::array* a = f.array("adapters")) {
        for (const toml::node& n : *a) {
            if (!n.is_string()) {
                f.fail(n, "adapters", "must list adapter names");
            }
            r.adapters.push_back(n.as_string()->get());
        }
    }
    r.from = f.duration("from").value_or(0);
    r.to = f.duration("to");
    f.done({"seed", "rate", "kinds", "adapters", "from", "to"});
    return r;
}

EventSpec read_event(const toml::table& t, const std::string& path)
{
    Fields f(t, path);
    EventSpec e;
    e.line = int(t.source().begin.line);
    e.at = need(f, "at", "is missing", f.duration("at"));
    e.action = need(f, "action", "is missing (reset or halt)",
                    f.choice<EventAction>("action", {{"reset", EventAction::Reset}, {"halt", EventAction::Halt}}));
    e.adapter = f.string("adapter").value_or("");
    if (e.adapter.empty()) {
        f.fail_here("adapter", "is missing");
    }
    f.done({"at", "action", "adapter"});
    return e;
}

// ---- cross-checks ------------------------------------------------------------

void check_names(const Scenario& s, const toml::table& root)
{
    std::set<std::string> names;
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
    auto is_adapter = [&](const std::string& n) {
        return std::any_of(s.adapters.begin(), s.adapters.end(), [&](const AdapterSpec& a) { return a.name == n; });
    };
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
        for (size_t j = 0; j < i; j++) {
            const BoardSpec& a = s.adapters[i].board;
            const BoardSpec& b = s.adapters[j].board;
            if (a.irq.value_or(3) == b.irq.value_or(3)) {
                throw LoadError{where(s.adapters[i].line), indexed("adapter", i) + ".board.irq",
                                "interrupt line " + std::to_string(a.irq.value_or(3)) + " is taken by adapter \"" +
                                    s.adapters[j].name + "\" (give board.irq or InterruptNumber)"};
            }
            uint32_t pa = a.io_base.value_or(0x300), pb = b.io_base.value_or(0x300);
            if (a.present && b.present && pa < pb + 32 && pb < pa + 32) {
                char text[160];
                std::snprintf(text, sizeof text, "ports 0x%x-0x%x overlap those of adapter \"%s\" (give board.io_base "
                              "or IoBaseAddress)", pa, pa + 31, s.adapters[j].name.c_str());
                throw LoadError{where(s.adapters[i].line), indexed("adapter", i) + ".board.io_base", text};
            }
        }
    }
    for (size_t i = 0; i < s.faults.size(); i++) {
        if (!s.faults[i].adapter.empty() && !is_adapter(s.faults[i].adapter)) {
            throw LoadError{where(s.faults[i].line), indexed("fault", i) + ".adapter",
                            "no adapter is named \"" + s.faults[i].adapter + "\""};
        }
    }
    for (size_t i = 0; i < s.events.size(); i++) {
        if (!is_adapter(s.events[i].adapter)) {
            throw LoadError{where(s.events[i].line), indexed("event", i) + ".adapter",
                            "no adapter is named \"" + s.events[i].adapter + "\""};
        }
    }
    if (s.random_faults) {
        for (const auto& a : s.random_faults->adapters) {
            if (!is_adapter(a)) {
                throw LoadError{root.get("random_faults")->source().begin, "random_faults.adapters",
                                "no adapter is named \"" + a + "\""};
            }
        }
    }
}

Scenario read_root(const toml::table& root, const std::string& path)
{
    Fields f(root, "");
    Scenario s;
    s.path = path;
    s.directory = std::filesystem::path(path).parent_path().string();
    s.description = f.string("description").value_or("");
    s.duration = need(f, "duration", "is missing: how long the run lasts in virtual time, e.g. \"200ms\"",
                      f.duration("duration"));
    if (s.duration == 0 || s.duration > 3600 * hal::kSecond) {
        f.fail(*root.get("duration"), "duration", "must lie between 1ns and 1h");
    }
    if (const toml::table* m = f.table("machine")) {
        Fields mf(*m, "machine");
        s.processors = int(mf.integer("processors", 1, 32).value_or(1));
        s.bus_cycle_8bit = mf.duration("bus_cycle_8bit");
        s.bus_cycle_16bit = mf.duration("bus_cycle_16bit");
        mf.done({"processors", "bus_cycle_8bit", "bus_cycle_16bit"});
    }
    size_t i = 0;
    for (const toml::table* a : f.tables("adapter")) {
        s.adapters.push_back(read_adapter(*a, indexed("adapter", i++)));
    }
    if (s.adapters.empty()) {
        f.fail_here("adapter", "is missing: a scenario has at least one [[adapter]]");
    }
    i = 0;
    for (const toml::table* p : f.tables("peer")) {
        s.peers.push_back(read_peer(*p, indexed("peer", i++)));
    }
    i = 0;
    for (const toml::table* t : f.tables("fault")) {
        s.faults.push_back(read_fault(*t, indexed("fault", i++)));
    }
    if (const toml::table* r = f.table("random_faults")) {
        s.random_faults = read_random_faults(*r, "random_faults");
    }
    i = 0;
    for (const toml::table* t : f.tables("event")) {
        s.events.push_back(read_event(*t, indexed("event", i++)));
    }
    if (const toml::table* o = f.table("output")) {
        Fields of(*o, "output");
        s.output.pcap = of.string("pcap").value_or("");
        s.output.stats = of.string("stats").value_or("");
        s.output.trace = of.string("trace").value_or("");
        s.output.timeline = of.string("timeline").value_or("");
        of.done({"pcap", "stats", "trace", "timeline"});
    }
    s.expect = read_expect(f, run_metrics(), false);
    f.done({"description", "duration", "machine", "adapter", "peer", "fault", "random_faults", "event", "output",
            "expect"});
    check_names(s, root);
    return s;
}

std::string format_error(const std::string& path, const LoadError& e)
{
    std::ostringstream out;
    out << path << ":" << e.where.line << ":" << e.where.column << ": ";
    if (!e.key.empty()) {
        out << e.key << ": ";
    }
    out << e.message;
    return out.str();
}

} // namespace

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

std::optional<Nanoseconds> parse_duration(const std::string& text)
{
    if (text == "0") {
        return Nanoseconds(0);
    }
    size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
        i++;
    }
    if (i == 0) {
        return std::nullopt;
    }
    double number = 0;
    try {
        size_t used = 0;
        number = std::stod(text.substr(0, i), &used);
        if (used != i) {
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
    while (i < text.size() && text[i] == ' ') {
        i++;
    }
    std::string unit = text.substr(i);
    double scale = 0;
    if (unit == "s") {
        scale = 1e9;
    } else if (unit == "ms") {
        scale = 1e6;
    } else if (unit == "us") {
        scale = 1e3;
    } else if (unit == "ns") {
        scale = 1;
    } else {
        return std::nullopt;
    }
    double ns = number * scale;
    if (!(ns >= 0 && ns < 1e18)) {
        return std::nullopt;
    }
    return Nanoseconds(std::llround(ns));
}

std::optional<MacAddress> parse_mac(const std::string& text)
{
    MacAddress m{};
    if (text.size() != 17) {
        return std::nullopt;
    }
    for (size_t i = 0; i < 6; i++) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(text[3 * i]);
        int lo = hex(text[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-')) {
            return std::nullopt;
        }
        m[i] = uint8_t(hi * 16 + lo);
    }
    return m;
}

std::string format_mac(const MacAddress& mac)
{
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

const char* fault_kind_key(FaultKind kind)
{
    for (const auto& [name, k] : fault_names()) {
        if (k == kind) {
            return name.c_str();
        }
    }
    return "?";
}

bool fault_is_wrapper(FaultKind kind) { return kind >= FaultKind::FailAllocation; }

const std::vector<std::string>& run_metrics()
{
    static const std::vector<std::string> m{"delivered", "wire_frames", "wire_utilisation_percent",
                                            "wire_aborted", "corrupt", "rule_violations"};
    return m;
}
const std::vector<std::string>& adapter_metrics()
{
    static const std::vector<std::string> m{
        "delivered", "overwrites", "delivered_after_overwrite", "resets", "xmit_ok", "rcv_ok", "xmit_error",
        "rcv_error", "rcv_no_buffer", "rcv_error_alignment", "xmit_one_collision", "xmit_more_collisions",
        "board_missed", "board_lost", "board_filtered", "board_errored", "board_received", "board_transmitted"};
    return m;
}
const std::vector<std::string>& binding_metrics()
{
    static const std::vector<std::string> m{"delivered", "sent", "send_ok", "send_failed", "lost", "corrupt",
                                            "out_of_order", "foreign", "directed", "multicast", "broadcast"};
    return m;
}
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
