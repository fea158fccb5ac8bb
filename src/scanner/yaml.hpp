#pragma once
// YAML 1.1 loading on libyaml's event API with our own composer and resolver.
#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace talvor::scanner {

// The document's top-level map; an empty map for a parse error, more than
// one document, a non-standard tag, a non-scalar key, an alias budget
// overrun, or a top level that is not a map.
core::Json load_yaml_text(std::string_view text);
core::Json load_yaml(const std::filesystem::path& path);

}  // namespace talvor::scanner
