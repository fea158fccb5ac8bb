#pragma once
// SBOM step: syft runs, the manifest-only fallback and the SBOM summary.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "scanner/tool_step.hpp"

namespace talvor::scanner {

ToolStepResult run_syft_scans(const std::filesystem::path& root, const std::filesystem::path& output,
                              const core::Json& services, const std::vector<std::string>& exclude_patterns);

}  // namespace talvor::scanner
