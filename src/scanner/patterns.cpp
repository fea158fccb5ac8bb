#include "scanner/patterns.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"

namespace talvor::scanner {

// Not implemented yet.
void detect_var_patterns_in(std::string_view, const std::string&, core::Json&) {}
void detect_endpoints_in(std::string_view, const std::string&, core::Json&) {}
std::string redact_sensitive_context(std::string_view text) { return std::string(text); }
bool line_looks_endpoint_related(std::string_view) { return false; }

core::Json detect_var_patterns(const std::filesystem::path& path, const std::filesystem::path& root) {
  core::Json out = core::Json::array();
  detect_var_patterns_in(core::read_text(path), core::relative(path, root), out);
  return out;
}
core::Json detect_endpoints(const std::filesystem::path& path, const std::filesystem::path& root) {
  core::Json out = core::Json::array();
  detect_endpoints_in(core::read_text(path), core::relative(path, root), out);
  return out;
}

}  // namespace talvor::scanner
