#include "scanner/compose.hpp"

namespace talvor::scanner {

// Not implemented yet.
ComposeResult parse_compose(const std::filesystem::path&, const std::filesystem::path&) { return {}; }
core::Json env_from_compose_environment(const core::Json&, const std::string&, const std::string&) {
  return core::Json::array();
}

}  // namespace talvor::scanner
