#include "scanner/env_file.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"

namespace talvor::scanner {

// Not implemented yet.
core::Json parse_env_text(std::string_view, const std::string&) { return core::Json::array(); }
core::Json parse_env_file(const std::filesystem::path& path, const std::filesystem::path& root) {
  return parse_env_text(core::read_text(path), core::relative(path, root));
}

}  // namespace talvor::scanner
