#pragma once
// The pack's policy results as a JUnit XML report for CI test views: one
// test case per policy rule, a failure per blocker, warnings as output text
// and a property (JUnit has no warning state, and "skipped" would read as
// "not checked").
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "evidence/model.hpp"

namespace talvor::evidence {

// The report for a policy result (the content of policy-results.json).
// Throws core::ValueError when it holds no list of score components.
std::string junit_report(const core::Json& policy_results);

// Writes the report of the view's policy results to output. Throws
// core::ValueError "No policy results in {pack}; run 'talvor policy-check
// {pack}' first." when the pack has none: the report shows what the gate
// decided, so it is never scored anew here.
void write_junit(const EvidenceView& view, const std::filesystem::path& output);

}  // namespace talvor::evidence
