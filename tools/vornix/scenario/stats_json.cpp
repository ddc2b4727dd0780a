#include "tools/vornix/scenario/stats_json.h"

#include <sstream>

#include <toml++/toml.h>

#include "tools/vornix/scenario/output_file.h"

namespace vornix::scenario {

namespace {

// Whole figures stay integers in the JSON.
void put(toml::table& t, const std::string& name, double v)
{
    if (v == double(int64_t(v))) {
        t.insert_or_assign(name, int64_t(v));
    } else {
        t.insert_or_assign(name, v);
    }
}

toml::table figures(const Figures& f)
{
    toml::table t;
    for (const auto& [name, v] : f) {
        put(t, name, v);
    }
    return t;
}

} // namespace

std::string stats_json(const RunSummary& s)
{
    toml::table root;
    root.insert("scenario", s.scenario);
    root.insert("description", s.description);
    root.insert("duration_seconds", s.duration_seconds);
    root.insert("virtual_seconds", s.virtual_seconds);
    root.insert("real_seconds", s.real_seconds);
    root.insert("wire", figures(s.wire));
    root.insert("cpu", figures(s.cpu));
    toml::array adapters;
    for (const AdapterSummary& a : s.adapters) {
        toml::table t;
        t.insert("name", a.name);
        t.insert("state", a.state);
        t.insert("initialize_status", int64_t(a.initialize_status));
        t.insert("address", a.address);
        t.insert("driver", figures(a.driver));
        toml::array log;
        for (const auto& e : a.error_log) {
            toml::table entry;
            entry.insert("code", ndis::error_code_name(e.code));
            entry.insert("value", int64_t(e.code));
            toml::array values;
            for (auto v : e.values) {
                values.push_back(int64_t(v));
            }
            entry.insert("values", values);
            log.push_back(entry);
        }
        t.insert("error_log", log);
        toml::table losses;
        for (const auto& [name, v] : a.losses) {
            put(losses, name, v);
        }
        t.insert("losses", losses);
        t.insert("figures", figures(a.figures));
        toml::array bindings;
        for (const BindingSummary& b : a.bindings) {
            toml::table bt;
            bt.insert("name", b.name);
            bt.insert("kind", b.kind);
            bt.insert("figures", figures(b.figures));
            bindings.push_back(bt);
        }
        t.insert("bindings", bindings);
        adapters.push_back(t);
    }
    root.insert("adapters", adapters);
    toml::array peers;
    for (const PeerSummary& p : s.peers) {
        toml::table t;
        t.insert("name", p.name);
        t.insert("kind", p.kind);
        t.insert("address", p.address);
        t.insert("figures", figures(p.figures));
        peers.push_back(t);
    }
    root.insert("peers", peers);
    root.insert("problems", s.problems);
    toml::array checks;
    for (const CheckOutcome& c : s.checks) {
        toml::table t;
        t.insert("scope", c.scope);
        t.insert("key", c.key);
        t.insert("expected", c.expected);
        t.insert("actual", c.actual);
        t.insert("passed", c.passed);
        checks.push_back(t);
    }
    root.insert("expectations", checks);
    root.insert("passed", s.passed);
    if (!s.verdict.empty()) {
        root.insert("verdict", s.verdict);
    }
    std::ostringstream out;
    out << toml::json_formatter{root} << "\n";
    return out.str();
}

bool write_stats_json(const RunSummary& summary, const std::string& path, std::string& error)
{
    return write_text_file(path, stats_json(summary), error);
}

} // namespace vornix::scenario
