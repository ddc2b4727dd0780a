/*
 * Turns a RunSummary into one JSON document and writes it to a file. stats_json() fills the root
 * object and takes the nested parts from adapter_json(), check_json() and figures();
 * write_stats_json() passes the finished text on to write_text_file(). Nothing is kept between
 * calls.
 */
#include "tools/vornix/scenario/stats_json.h"

#include "tools/vornix/report/json_report.h"
#include "tools/vornix/scenario/output_file.h"

namespace vornix::scenario {

namespace {

using report::Json;

// Makes an object keyed by figure name. Starting from Json::object() gives an empty object, not
// null, when there are no figures; a repeated name keeps its last value.
Json figures(const Figures& f)
{
    Json t = Json::object();
    for (const auto& [name, v] : f) {
        t[name] = report::number(v);
    }
    return t;
}

Json adapter_json(const AdapterSummary& a)
{
    Json t;
    t["name"] = a.name;
    t["state"] = a.state;
    t["initialize_status"] = a.initialize_status;
    t["address"] = a.address;
    t["driver"] = figures(a.driver);
    Json log = Json::array();
    for (const auto& e : a.error_log) {
        log.push_back({{"code", ndis::error_code_name(e.code)}, {"value", e.code}, {"values", e.values}});
    }
    t["error_log"] = std::move(log);
    t["losses"] = report::losses_json(a.losses);
    t["sends"] = figures(a.sends);
    t["figures"] = figures(a.figures);
    Json bindings = Json::array();
    for (const BindingSummary& b : a.bindings) {
        bindings.push_back({{"name", b.name}, {"kind", b.kind}, {"figures", figures(b.figures)}});
    }
    t["bindings"] = std::move(bindings);
    return t;
}

// Numbers as numbers; a figure that could not be read is null.
Json check_json(const CheckOutcome& c)
{
    Json t;
    t["scope"] = c.scope;
    t["key"] = c.key;
    t["compare"] = c.compare;
    // The kind of check decides the type of both fields: error log entries, numbers when
    // expected_value is set, and otherwise the plain expected and actual members. A script has to
    // look at compare before it reads them.
    if (c.compare == "error_log") {
        t["expected"] = c.expected_entries;
        t["actual"] = c.actual_entries;
    } else if (c.expected_value) {
        t["expected"] = report::number(*c.expected_value);
        t["actual"] = c.actual_value ? report::number(*c.actual_value) : Json(nullptr);
    } else {
        t["expected"] = c.expected;
        t["actual"] = c.actual;
    }
    t["passed"] = c.passed;
    return t;
}

} // namespace

std::string stats_json(const RunSummary& s)
{
    Json root = report::document("run");
    root["scenario"] = s.scenario;
    root["description"] = s.description;
    root["duration_seconds"] = s.duration_seconds;
    root["virtual_seconds"] = s.virtual_seconds;
    root["real_seconds"] = s.real_seconds;
    root["start_unix_ns"] = s.start_unix_ns;
    root["wire"] = figures(s.wire);
    root["cpu"] = figures(s.cpu);
    // The array is created before the loop, so a run without adapters gives an empty list instead
    // of lacking the key. Peers and expectations follow the same rule.
    root["adapters"] = Json::array();
    for (const AdapterSummary& a : s.adapters) {
        root["adapters"].push_back(adapter_json(a));
    }
    root["peers"] = Json::array();
    for (const PeerSummary& p : s.peers) {
        root["peers"].push_back(
            {{"name", p.name}, {"kind", p.kind}, {"address", p.address}, {"figures", figures(p.figures)}});
    }
    root["problems"] = report::lines_json(s.problems);
    root["expectations"] = Json::array();
    for (const CheckOutcome& c : s.checks) {
        root["expectations"].push_back(check_json(c));
    }
    root["passed"] = s.passed;
    // verdict appears only when it has text, so a reader must cope with the key being absent.
    if (!s.verdict.empty()) {
        root["verdict"] = s.verdict;
    }
    return report::json_text(root);
}

bool write_stats_json(const RunSummary& summary, const std::string& path, std::string& error)
{
    return write_text_file(path, stats_json(summary), error);
}

} // namespace vornix::scenario
