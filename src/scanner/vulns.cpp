#include "scanner/vulns.hpp"

namespace talvor::scanner {

// Not implemented yet: reports the tool as missing and never fails.
ToolStepResult run_grype_scan(const std::filesystem::path&, const std::filesystem::path&, const std::string&,
                              const std::vector<std::string>&) {
  return {"missing", std::nullopt, core::Json::object()};
}
std::pair<bool, std::string> threshold_failed(const core::Json&, const std::optional<std::string>&) {
  return {false, ""};
}

}  // namespace talvor::scanner
