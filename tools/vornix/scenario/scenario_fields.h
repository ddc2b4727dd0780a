// The reader behind scenario files: typed lookups in one TOML table that
// remember the keys used, so that what is left over is an unknown key, and
// errors that carry the file position and the key's path. Private to the
// scenario file reader; each section of a file has its reader in
// scenario_sections.cpp or scenario_peers.cpp.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "tools/vornix/scenario/scenario_file.h"

namespace vornix::scenario {

// Thrown by value as soon as a key is found wrong, so loading stops at the first error;
// parse_scenario catches it and turns it into the one-line message. An empty key means the error
// belongs to no particular key.
struct LoadError {
    toml::source_position where;
    std::string key;
    std::string message;
};

// The separator goes in front of a word once the output holds something, so {"a", "b"} gives "a,
// b" and an empty list gives an empty string.
inline std::string join(const std::vector<std::string>& words, const char* separator = ", ")
{
    std::string out;
    for (const auto& w : words) {
        out += (out.empty() ? "" : separator) + w;
    }
    return out;
}

// How many single-letter edits (a letter added, dropped, changed, or two
// neighbours swapped) turn one key into the other, case aside.
inline size_t edit_distance(const std::string& a, const std::string& b)
{
    auto same = [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) {
        for (size_t j = 0; j <= b.size(); j++) {
            if (i == 0 || j == 0) {
                d[i][j] = i + j;
                continue;
            }
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// What is said of a key the table does not have: the nearest known key
// when the key looks like a slip (at most a third of its letters wrong),
// else the known keys when they are few enough to read.
inline std::string unknown_key_message(const std::string& key, const std::vector<std::string>& known)
{
    constexpr size_t kListedAtMost = 16;
    const std::string* nearest = nullptr;
    size_t best = SIZE_MAX;
    for (const std::string& k : known) {
        size_t d = edit_distance(key, k);
        if (d < best) {
            best = d;
            nearest = &k;
        }
    }
    if (nearest != nullptr && best <= std::max<size_t>(1, key.size() / 3)) {
        return "unknown key; did you mean \"" + *nearest + "\"?";
    }
    if (known.size() <= kListedAtMost) {
        return "unknown key (known here: " + join(known) + ")";
    }
    return "unknown key (none of the " + std::to_string(known.size()) +
           " keys here is near it; scenarios/README.md lists them)";
}

// One table of the file: typed lookups that remember which keys were used,
// so that whatever is left over is reported as unknown.
class Fields {
public:
    // The table is held by reference, so the parsed tree must outlive this object. The path is
    // empty for the root table.
    Fields(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

    // With the path "adapter[0]" the key "name" becomes "adapter[0].name"; in the root table the
    // key stands alone, without a leading dot.
    std::string key_path(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
    const std::string& path() const { return path_; }
    toml::source_position where() const { return table_.source().begin; }

    // The typed lookups reach the table through here. The key is recorded even when it is absent,
    // so optional keys also show up in the list that done() prints.
    const toml::node* node(const std::string& key)
    {
        used_.insert(key);
        return table_.get(key);
    }
    // Points at the offending value itself, so it needs a node that exists.
    [[noreturn]] void fail(const toml::node& n, const std::string& key, const std::string& message) const
    {
        throw LoadError{n.source().begin, key_path(key), message};
    }
    // For a key that is absent: there is no node to point at, so the position is the start of the
    // table.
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
        std::string why;
        auto t = parse_duration(n->as_string()->get(), &why);
        if (!t) {
            fail(*n, key, "\"" + n->as_string()->get() + "\" " + why + " (e.g. \"20ms\", \"1.5s\", \"250us\", \"40ns\")");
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
                throw LoadError{k.source().begin, key_path(key), unknown_key_message(key, known)};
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

// Turns an optional lookup into a required one. The lookup runs first, as an argument, so a wrong
// type is reported there and only a missing key ends up here.
template <class T>
T need(const Fields& f, const std::string& key, const std::string& message, std::optional<T> value)
{
    if (!value) {
        f.fail_here(key, message);
    }
    return *value;
}

// Counts from zero: the first [[adapter]] is "adapter[0]".
inline std::string indexed(const std::string& key, size_t i) { return key + "[" + std::to_string(i) + "]"; }

// ---- the sections' readers ----
Expectations read_expect(Fields& parent, const std::vector<std::string>& metrics, bool adapter_scope);
AdapterSpec read_adapter(const toml::table& t, const std::string& path);
PeerSpec read_peer(const toml::table& t, const std::string& path);
// Faults and events are checked against the run's duration: none may come after its end.
FaultSpec read_fault(const toml::table& t, const std::string& path, Nanoseconds duration);
RandomFaultsSpec read_random_faults(const toml::table& t, const std::string& path);
// One event, or with `every` the events it repeats into.
std::vector<EventSpec> read_event(const toml::table& t, const std::string& path, Nanoseconds duration);
const std::vector<std::pair<std::string, InjectedFault>>& fault_names();

} // namespace vornix::scenario
