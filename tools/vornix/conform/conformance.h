// The conformance run as a whole: its groups in order, the table a person
// reads and the JSON a script reads.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/vornix/conform/case_result.h"

namespace vornix::conform {

struct Group {
    const char* name;
    const char* description;
    std::vector<CaseMaker> (*cases)(const Plan&);
};
const std::vector<Group>& groups();

// Runs the cases of the named groups (all when `only` is empty) in order,
// until `stop` (asked before each case) holds.
void run_groups(const Plan& plan, const std::vector<std::string>& only, const CaseSink& sink,
                const std::function<bool()>& stop);

// The table, printed a row at a time as the cases end.
void print_heading(FILE* out, const Plan& plan);
void print_row(FILE* out, const CaseResult& result);
void print_summary(FILE* out, const std::vector<CaseResult>& results, double real_seconds);

// The results as a report document (tools/vornix/report/json_report.h).
// `stopped_by` names the signal that ended the run early, empty when none did.
std::string results_json(const Plan& plan, const std::vector<CaseResult>& results, double real_seconds,
                         const std::string& stopped_by = {});

} // namespace vornix::conform
