#pragma once
// Vulnerability step: the grype run, its summary and the --fail-on threshold.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "scanner/tool_step.hpp"
#include "scanner/vex.hpp"

namespace talvor::scanner {

// Severity scale, most severe first; the threshold accepts the first four.
inline constexpr std::array<const char*, 6> SEVERITIES = {"critical", "high", "medium", "low", "negligible", "unknown"};
inline constexpr std::array<const char*, 4> FAIL_ON_ORDER = {"critical", "high", "medium", "low"};

inline constexpr const char* GRYPE_MISSING_ERROR = "Grype is not installed.";
inline constexpr const char* GRYPE_NOT_JSON_ERROR = "Grype output is not a JSON report.";

// Runs grype on the project SBOM (or on the directory when the SBOM step
// did not succeed or left no file) and writes security/ under output: the
// report, the summary JSON and its Markdown. A run that exits 0 without a
// JSON object on standard output is a failed run.
// With VEX statements that apply to matches, the summary gains `vex` (see
// pack::vex_entries) and security/vex.openvex.json holds the statements
// that applied; without, an earlier scan's VEX document is removed.
ToolStepResult run_grype_scan(const std::filesystem::path& root, const std::filesystem::path& output,
                              const std::string& sbom_status, const std::vector<std::string>& exclude_patterns,
                              const VexStatements& vex = {});

// Summary of a grype JSON report: six counts, findings sorted by severity
// then id (stable), the first 20 of them. A missing, empty or unparsable
// report, or one whose top level is not an object, has no findings.
core::Json summarize_grype_report(const std::filesystem::path& path, const std::string& status,
                                  const std::optional<std::string>& error = std::nullopt);

// The same summary of a report already parsed (any JSON value).
// The findings that VEX statements apply to are listed under `vex`, with
// the counts without the suppressed ones; the counts and findings above it
// stay as grype found them.
core::Json summarize_grype_document(const core::Json& report, const std::string& status,
                                    const std::optional<std::string>& error = std::nullopt,
                                    const VexStatements& vex = {}, std::vector<const VexStatement*>* applied = nullptr);

// Fix versions of one grype match, each as text.
std::vector<std::string> fixed_versions(const core::Json& match);

std::string render_vulnerability_markdown(const core::Json& summary);

// Throws core::ValueError "Unsupported severity threshold ..." for a
// --fail-on word (any letter case) that is not one of FAIL_ON_ORDER; absent
// and empty pass. Checked before a scan writes anything.
void check_fail_on(const std::optional<std::string>& fail_on);

// (failed, message). Throws core::ValueError for an unsupported severity,
// and for a summary whose counts are not numbers (a gate must not pass on
// data it cannot read). A requested gate fails when the summary's scan
// status is not "ok" (pack::vulnerability_scan_status).
std::pair<bool, std::string> threshold_failed(const core::Json& vulnerability_summary,
                                              const std::optional<std::string>& fail_on);

}  // namespace talvor::scanner
