#pragma once
// The pack as a SARIF 2.1.0 log for code-scanning dashboards: one result per
// vulnerability match and one per policy blocker or warning.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>

#include "core/json.hpp"
#include "evidence/model.hpp"

namespace talvor::evidence {

// GitHub code scanning refuses a run with more results than this.
inline constexpr std::size_t SARIF_MAX_RESULTS = 25000;

struct SarifInput {
  const core::Json* report = nullptr;       // grype's JSON report (any value; none or non-objects give no matches)
  const core::Json* policy = nullptr;       // policy-results.json when the pack holds one
  std::string scan_status = "ok";           // the vulnerability summary's status
  std::optional<std::string> report_error;  // why the report could not be read, if it could not
  // Position in the report's matches -> the summary's VEX entry of a match
  // that a statement suppressed: such results carry an external suppression.
  std::map<std::size_t, core::Json> suppressed;
  // The manifest's provenance (tool versions, database date), when recorded.
  core::Json provenance;
};

// The log: policy results first, then the matches, most severe first (stable
// within a severity), so a cut at max_results drops the least severe. A cut
// is told in the run's properties and in a warning notification.
core::Json sarif_log(const SarifInput& input, std::size_t max_results = SARIF_MAX_RESULTS);

// Writes the log of the view's pack to output: all matches of its
// vulnerability report, its summary's status and VEX entries, its policy
// results and the manifest's provenance.
void write_sarif(const EvidenceView& view, const std::filesystem::path& output);

}  // namespace talvor::evidence
