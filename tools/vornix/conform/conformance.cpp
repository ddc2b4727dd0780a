/*
 * Holds the table of case groups, runs the chosen ones and writes their results as text rows or as
 * JSON. run_groups keeps no results itself: each one goes to the sink as its case ends, and the
 * caller collects them for print_summary and results_json. The plan passes unchanged to each group
 * that runs, and the heading and the JSON record its form, seed and processor so that a run can be
 * told from another.
 */
#include "tools/vornix/conform/conformance.h"

#include <algorithm>
#include "tools/vornix/conform/groups.h"
#include "tools/vornix/report/json_report.h"

namespace vornix::conform {

// The table is built on the first call and lives until the program ends, so references to it stay
// valid. Its order is the order of the run.
const std::vector<Group>& groups()
{
    static const std::vector<Group> all = {
        {"send_recv", "packet counts, buffers per packet, frame sizes, receive chains, destinations",
         send_recv_cases},
        {"send_recv_reply", "both stations send and answer each other for a fixed time", send_recv_reply_cases},
        {"stress", "random sizes, chains and bursts both ways, with resets", stress_cases},
        {"oids", "every query and set with buffers of 0, short, exact and long", oid_cases},
        {"reset_halt", "resets and halts at points across a burst", reset_halt_cases},
    };
    return all;
}

void run_groups(const Plan& plan, const std::vector<std::string>& only, const CaseSink& sink,
                const std::function<bool()>& stop)
{
    for (const Group& g : groups()) {
        // Names are matched exactly, and a name that fits no group simply selects nothing.
        if (!only.empty() && std::find(only.begin(), only.end(), g.name) == only.end()) {
            continue;
        }
        for (const CaseMaker& run_case : g.cases(plan)) {
            // Asked only between cases, so a case under way finishes and reaches the sink. An
            // empty `stop` means run to the end.
            if (stop && stop()) {
                return;
            }
            sink(run_case());
        }
    }
}

namespace {
constexpr int kNameWidth = 44;
}

void print_heading(FILE* out, const Plan& plan)
{
    std::fprintf(out, "Vornix conformance run, %s form, seed %u: every case on a fresh simulated PC, processor %s\n",
                 plan.quick ? "quick" : "full", plan.seed, plan.processor->name.c_str());
    // The time column is 7 wide here and 6 plus the letter s in print_row, which keeps the two in
    // line. A name longer than kNameWidth is not cut but pushes its row to the right.
    std::fprintf(out, "  %-*s %-6s %7s  %s\n", kNameWidth, "case", "result", "time", "reason");
    std::fflush(out);
}

void print_row(FILE* out, const CaseResult& r)
{
    std::fprintf(out, "  %-*s %-6s %6.2fs  %s\n", kNameWidth, r.name.c_str(), r.passed ? "pass" : "FAIL",
                 r.real_seconds, r.reason.c_str());
    // Flushed row by row, so that progress shows at once even when the output goes to a pipe or a
    // file.
    std::fflush(out);
}

void print_summary(FILE* out, const std::vector<CaseResult>& results, double real_seconds)
{
    size_t passed = size_t(std::count_if(results.begin(), results.end(), [](const CaseResult& r) { return r.passed; }));
    std::fprintf(out, "conformance: %zu of %zu cases passed, %zu failed, in %.1f s\n", passed, results.size(),
                 results.size() - passed, real_seconds);
}

std::string results_json(const Plan& plan, const std::vector<CaseResult>& results, double real_seconds,
                         const std::string& stopped_by)
{
    report::Json root = report::document("conform");
    root["form"] = plan.quick ? "quick" : "full";
    root["seed"] = plan.seed;
    root["processor"] = plan.processor->name;
    report::Json cases = report::Json::array();
    int64_t passed = 0;
    for (const CaseResult& r : results) {
        report::Json t;
        t["name"] = r.name;
        t["group"] = r.group;
        t["passed"] = r.passed;
        t["reason"] = r.reason;
        t["real_seconds"] = r.real_seconds;
        // Figures share one flat object with the fixed fields, so a figure's key must differ from
        // name, group, passed, reason and real_seconds.
        for (const auto& [key, value] : r.figures) {
            t[key] = report::number(value);
        }
        cases.push_back(std::move(t));
        passed += r.passed ? 1 : 0;
    }
    root["cases"] = std::move(cases);
    root["passed"] = passed;
    root["failed"] = int64_t(results.size()) - passed;
    root["real_seconds"] = real_seconds;
    // The key is present only when the run was cut short, so a script can test for it.
    if (!stopped_by.empty()) {
        root["stopped_by"] = stopped_by;
    }
    return report::json_text(root);
}

} // namespace vornix::conform
