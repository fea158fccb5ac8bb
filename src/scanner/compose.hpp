#pragma once
// Compose files: service, port and environment records, env file references.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvor::scanner {

struct ComposeResult {
  core::Json services = core::Json::array();
  core::Json ports = core::Json::array();
  core::Json env_vars = core::Json::array();
  std::vector<std::string> env_file_refs;  // unique, sorted by code point
};

ComposeResult parse_compose(const std::filesystem::path& path, const std::filesystem::path& root);

core::Json env_from_compose_environment(const core::Json& environment, const std::string& compose_rel,
                                        const std::string& service_name);

}  // namespace talvor::scanner
