#pragma once
// What the SBOM and vulnerability steps hand back to the scan.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvor::scanner {

struct ToolStepResult {
  std::string status;                // ok, failed, missing, manifest_only
  std::optional<std::string> error;  // null when absent
  core::Json summary = core::Json::object();
  std::vector<std::string> command;  // the command line run; empty when the tool is not on PATH
  core::Json database_built;         // grype: the report's database build time, else null
};

}  // namespace talvor::scanner
