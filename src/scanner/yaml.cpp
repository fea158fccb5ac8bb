#include "scanner/yaml.hpp"

#include "core/text.hpp"

namespace talvor::scanner {

// Not implemented yet: every file loads as an empty map.
core::Json load_yaml_text(std::string_view) { return core::Json::object(); }
core::Json load_yaml(const std::filesystem::path& path) { return load_yaml_text(core::read_text(path)); }

}  // namespace talvor::scanner
