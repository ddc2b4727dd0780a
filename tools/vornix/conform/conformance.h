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
    void (*run)(const Plan&, const CaseSink&);
};
const std::vector<Group>& groups();

// Runs the named groups (all when `only` is empty) in order.
void run_groups(const Plan& plan, const std::vector<std::string>& only, const CaseSink& sink);

// The table, printed a row at a time as the cases end.
void print_heading(FILE* out, const Plan& plan);
void print_row(FILE* out, const CaseResult& result);
void print_summary(FILE* out, const std::vector<CaseResult>& results, double real_seconds);

constexpr int kSchemaVersion = 1;
std::string results_json(const Plan& plan, const std::vector<CaseResult>& results, double real_seconds);

} // namespace vornix::conform
