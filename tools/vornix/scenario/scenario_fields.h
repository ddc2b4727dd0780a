// The reader behind scenario files: typed lookups in one TOML table that
// remember the keys used, so that what is left over is an unknown key, and
// errors that carry the file position and the key's path. Private to the
// scenario file reader; each section of a file has its reader in
// scenario_sections.cpp or scenario_peers.cpp.
#pragma once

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

    // An absent key gives an empty result, so the caller chooses the default; a present key of the
    // wrong type or outside the inclusive bounds throws. A float such as 1.0 is not taken as an
    // integer.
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
            // Three 64-bit values of at most 20 characters each and 23 characters of fixed text
            // make 83, which fits with the terminator.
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
        // Whole numbers are accepted as well, so a file may say 5 instead of 5.0.
        if (n->is_integer()) {
            v = double(n->as_integer()->get());
        } else if (n->is_floating_point()) {
            v = n->as_floating_point()->get();
        } else {
            fail(*n, key, "must be a number");
        }
        // Written as a negated range test because TOML allows nan: every comparison with it is
        // false, so v < min || v > max would let it through.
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
        // Zero is the same in every unit, so a bare 0 is allowed; any other bare number falls
        // through to the error that asks for a unit.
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
    // Works on a node the caller already holds, such as an array element; the key serves only the
    // message and is not marked as used.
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
        // The match is exact, including case.
        for (const auto& [name, value] : names) {
            if (name == *text) {
                return value;
            }
        }
        std::vector<std::string> known;
        for (const auto& p : names) {
            known.push_back(p.first);
        }
        // string() has already found the key, so this second lookup cannot be null.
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
        // Checks every element, which is why as_table() below yields no null pointers. The
        // returned pointers refer into the parsed tree.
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
        // Call this after the last lookup, since a key not yet looked up counts as unknown. The
        // decision rests on used_ alone; the list passed in only feeds the message.
        for (auto&& [k, v] : table_) {
            std::string key(k.str());
            if (!used_.count(key)) {
                throw LoadError{k.source().begin, key_path(key), "unknown key (known here: " + join(known) + ")"};
            }
        }
    }
    // Offers the keys looked up so far as the known ones, in sorted order.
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
FaultSpec read_fault(const toml::table& t, const std::string& path);
RandomFaultsSpec read_random_faults(const toml::table& t, const std::string& path);
EventSpec read_event(const toml::table& t, const std::string& path);
// Must stay alive for the whole run, because fault_kind_key returns pointers into these strings.
const std::vector<std::pair<std::string, FaultKind>>& fault_names();

} // namespace vornix::scenario
