#include "scanner/sbom.hpp"

namespace talvor::scanner {

// Not implemented yet: reports the tool as missing.
ToolStepResult run_syft_scans(const std::filesystem::path&, const std::filesystem::path&, const core::Json&,
                              const std::vector<std::string>&) {
  return {"missing", std::nullopt, core::Json::object()};
}

}  // namespace talvor::scanner
