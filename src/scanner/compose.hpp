#pragma once
// Compose files: service, port and environment records, env file references.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace talvor::scanner {

struct ComposeResult {
  core::Json services = core::Json::array();
  core::Json ports = core::Json::array();
  core::Json env_vars = core::Json::array();
  std::vector<std::string> env_file_refs;  // unique, sorted by code point
};

// Records of one compose file; a file that cannot be read or is not valid
// YAML gives four empty lists.
ComposeResult parse_compose(const std::filesystem::path& path, const std::filesystem::path& root);

// Records of one service's `environment` value (a map or a list of
// "KEY=value" strings; anything else gives none).
core::Json env_from_compose_environment(const core::Json& environment, const std::string& compose_rel,
                                        const std::string& service_name);

// Whole-text match of the variable name pattern [A-Za-z_][A-Za-z0-9_]*.
bool is_variable_name(std::string_view text);

}  // namespace talvor::scanner
