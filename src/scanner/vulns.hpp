#pragma once
// Vulnerability step: the grype run, its summary and the --fail-on threshold.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "scanner/tool_step.hpp"

namespace talvor::scanner {

ToolStepResult run_grype_scan(const std::filesystem::path& root, const std::filesystem::path& output,
                              const std::string& sbom_status, const std::vector<std::string>& exclude_patterns);

// (failed, message). Throws core::ValueError for an unsupported severity.
std::pair<bool, std::string> threshold_failed(const core::Json& vulnerability_summary,
                                              const std::optional<std::string>& fail_on);

}  // namespace talvor::scanner
