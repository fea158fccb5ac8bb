#pragma once
// Compose files: service, port and environment records, env file references.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "scanner/records.hpp"

namespace talvor::scanner {

struct ComposeResult {
  core::Json services = core::Json::array();
  Records records;                         // ports and environment variables
  std::vector<std::string> env_file_refs;  // unique, sorted by code point
};

// Records of one compose file; a file that cannot be read or is not valid
// YAML gives no records.
ComposeResult parse_compose(const std::filesystem::path& path, const std::filesystem::path& root);

// Records of one service's `environment` value (a map or a list of
// "KEY=value" strings; anything else gives none), appended to out. `file`
// and `service` must live as long as out (out.text holds them).
void env_from_compose_environment(const core::Json& environment, std::string_view file, std::string_view service,
                                  Records& out);

// Whole-text match of the variable name pattern [A-Za-z_][A-Za-z0-9_]*.
bool is_variable_name(std::string_view text);

}  // namespace talvor::scanner
